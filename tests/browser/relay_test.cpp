// The console's relay of one page, driven without a browser: requests in as
// the page sends them, replies out as the page receives them, against fake
// services that record what reached them.

#include <gtest/gtest.h>
#include <json/json.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include "session.h"
#include "tests/support/grpc_test_utils.h"
#include "tovak/api/humanoid_robot_service.grpc.pb.h"
#include "tovak/api/system_service.grpc.pb.h"

namespace {

namespace api = tovak::api;

class FakeSystem : public api::SystemService::Service {
 public:
  grpc::Status GetSystemInfo(grpc::ServerContext* c, const api::GetSystemInfoCommand_Request*,
                             api::GetSystemInfoCommand_Feedback* r) override {
    record(c);
    r->mutable_header()->set_success(true);
    r->set_system_name("fake robot");
    return grpc::Status::OK;
  }
  grpc::Status StopAll(grpc::ServerContext* c, const api::StopAllCommand_Request*,
                       api::StopAllCommand_Feedback* r) override {
    record(c);
    r->mutable_header()->set_success(false);
    r->mutable_header()->set_error_message("speaker speaker: device busy");
    return grpc::Status::OK;
  }
  // Status calls wait until released, to stand for a slow robot.
  grpc::Status GetSystemStatus(grpc::ServerContext*, const api::GetSystemStatusCommand_Request*,
                               api::GetSystemStatusCommand_Feedback* r) override {
    std::unique_lock<std::mutex> l(m_);
    ++status_calls_;
    cv_.notify_all();
    cv_.wait_for(l, std::chrono::seconds(10), [&] { return released_; });
    r->mutable_header()->set_success(true);
    return grpc::Status::OK;
  }
  void waitForStatusCall() {
    std::unique_lock<std::mutex> l(m_);
    cv_.wait_for(l, std::chrono::seconds(10), [&] { return status_calls_ > 0; });
  }
  void release() {
    std::lock_guard<std::mutex> l(m_);
    released_ = true;
    cv_.notify_all();
  }
  std::vector<std::string> authorization() {
    std::lock_guard<std::mutex> l(m_);
    return auth_;
  }

 private:
  void record(grpc::ServerContext* c) {
    std::lock_guard<std::mutex> l(m_);
    auto it = c->client_metadata().find("authorization");
    auth_.push_back(it == c->client_metadata().end() ? "" : std::string(it->second.data(), it->second.size()));
  }
  std::mutex m_;
  std::condition_variable cv_;
  int status_calls_ = 0;
  bool released_ = false;
  std::vector<std::string> auth_;
};

// The robot service fails with a status and no feedback body.
class FakeRobot : public api::HumanoidRobotService::Service {
 public:
  grpc::Status torqueOn(grpc::ServerContext*, const api::CommandHeader_Request* q,
                        api::CommandHeader_Feedback*) override {
    return grpc::Status(grpc::StatusCode::INTERNAL, "no robot " + q->device_id());
  }
  grpc::Status speedJ(grpc::ServerContext*, const api::SpeedJ_Request* q, api::SpeedJ_Response* r) override {
    std::lock_guard<std::mutex> l(m);
    jogs.push_back(q->joint_name() + (q->dir() == api::BACKWARD ? " -" : " +") + std::to_string(q->vel()));
    r->mutable_header()->set_success(true);
    return grpc::Status::OK;
  }
  std::mutex m;
  std::vector<std::string> jogs;
};

// What the page receives, parsed.
class Page {
 public:
  tovak_web::Session::Sender sender() {
    return [this](bool binary, const char* data, size_t size) {
      Json::Value v;
      Json::CharReaderBuilder b;
      std::unique_ptr<Json::CharReader> r(b.newCharReader());
      EXPECT_FALSE(binary);
      EXPECT_TRUE(r->parse(data, data + size, &v, nullptr));
      {
        std::lock_guard<std::mutex> l(m_);
        got_.push_back(v);
      }
      cv_.notify_all();
      return true;
    };
  }
  // The reply to request `id`, or a null value after 10 s.
  Json::Value reply(int id) {
    std::unique_lock<std::mutex> l(m_);
    Json::Value found;
    cv_.wait_for(l, std::chrono::seconds(10), [&] {
      for (const auto& v : got_)
        if (v.isMember("re") && v["re"].asInt() == id) found = v;
      return !found.isNull();
    });
    return found;
  }
  Json::Value event(const std::string& ev) {
    std::unique_lock<std::mutex> l(m_);
    Json::Value found;
    cv_.wait_for(l, std::chrono::seconds(10), [&] {
      for (const auto& v : got_)
        if (v["ev"].asString() == ev) found = v;
      return !found.isNull();
    });
    return found;
  }

 private:
  std::mutex m_;
  std::condition_variable cv_;
  std::vector<Json::Value> got_;
};

class RelayTest : public ::testing::Test {
 protected:
  FakeSystem system_;
  FakeRobot robot_;
  tovak::test::InProcessServer server_{{&system_, &robot_}};
  tovak_web::Link link_{[this] {
    tovak_web::LinkOptions o;
    o.address = "127.0.0.1:" + std::to_string(server_.port());
    o.token = "s3cret";
    return o;
  }()};
  Page page_;
  tovak_web::Session session_{link_, page_.sender()};
};

TEST_F(RelayTest, RepliesCarryResultsOrTheServersOwnText) {
  struct Case {
    std::string request;
    bool ok;
    std::string field;  // result field checked when ok, else the error text
    std::string value;
  };
  const std::vector<Case> cases = {
      {R"({"call":"system.info"})", true, "name", "fake robot"},
      // A failed feedback header: its error_message, unchanged.
      {R"({"call":"system.stopall"})", false, "", "speaker speaker: device busy"},
      // A failed robot call: the status text.
      {R"({"call":"robot.torque","device":"humanoid","on":true})", false, "", "no robot humanoid"},
      {R"({"call":"robot.jog","device":"humanoid","dir":1,"vel":0.5})", false, "", "request misses text field 'joint'"},
      {R"({"call":"camera.teleport","device":"head_camera"})", false, "", "unknown call camera.teleport"},
      {R"({"call":"watch","stream":"audio","device":"speaker"})", false, "", "unknown stream audio"},
  };
  int id = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.request);
    ++id;
    session_.onMessage(R"({"id":)" + std::to_string(id) + "," + c.request.substr(1));
    const Json::Value r = page_.reply(id);
    ASSERT_FALSE(r.isNull()) << "no reply";
    EXPECT_EQ(r["ok"].asBool(), c.ok);
    if (c.ok) {
      EXPECT_EQ(r[c.field].asString(), c.value);
    } else {
      EXPECT_EQ(r["error"].asString(), c.value);
    }
  }
  // Every call that reached the server carried the token.
  const auto auth = system_.authorization();
  ASSERT_EQ(auth.size(), 2u);
  for (const auto& a : auth) EXPECT_EQ(a, "Bearer s3cret");
}

TEST_F(RelayTest, PollBacklogDropsTheOldestAndAnswersIt) {
  session_.onMessage(R"({"id":1,"call":"system.status","lane":"poll"})");
  system_.waitForStatusCall();
  // Nine more behind the slow one: the oldest waiting is dropped, answered as such.
  for (int id = 2; id <= 10; ++id)
    session_.onMessage(R"({"id":)" + std::to_string(id) + R"(,"call":"system.status","lane":"poll"})");
  const Json::Value dropped = page_.reply(2);
  ASSERT_FALSE(dropped.isNull());
  EXPECT_TRUE(dropped["dropped"].asBool());
  EXPECT_FALSE(dropped["ok"].asBool());
  // Operator actions do not wait behind the polls.
  session_.onMessage(R"({"id":11,"call":"system.info"})");
  const Json::Value info = page_.reply(11);
  ASSERT_FALSE(info.isNull());
  EXPECT_TRUE(info["ok"].asBool());
  system_.release();
  for (int id : {1, 3, 10}) {
    const Json::Value r = page_.reply(id);
    ASSERT_FALSE(r.isNull()) << id;
    EXPECT_TRUE(r["ok"].asBool()) << id;
  }
}

TEST_F(RelayTest, JogReachesTheRobotAsSpeedJ) {
  session_.onMessage(R"({"id":1,"call":"robot.jog","device":"humanoid","joint":"L_ELBOW_P","dir":-1,"vel":0.5})");
  const Json::Value r = page_.reply(1);
  ASSERT_FALSE(r.isNull());
  EXPECT_TRUE(r["ok"].asBool()) << r["error"].asString();
  std::lock_guard<std::mutex> l(robot_.m);
  ASSERT_EQ(robot_.jogs.size(), 1u);
  EXPECT_EQ(robot_.jogs[0], "L_ELBOW_P -0.500000");
}

TEST_F(RelayTest, MalformedRequestIsReportedNotFatal) {
  session_.onMessage("{not json");
  EXPECT_FALSE(page_.event("bad_request").isNull());
  session_.onMessage(R"({"id":7,"call":"ping"})");
  const Json::Value r = page_.reply(7);
  ASSERT_FALSE(r.isNull());
  EXPECT_TRUE(r["ok"].asBool());
}

}  // namespace

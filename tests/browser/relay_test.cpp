// The console's relay of one page, driven without a browser: requests in as
// the page sends them, replies out as the page receives them, against fake
// services that record what reached them.

#include <gtest/gtest.h>
#include <json/json.h>

#include <chrono>
#include <condition_variable>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "session.h"
#include "tests/support/grpc_test_utils.h"
#include "tovak/api/camera_service.grpc.pb.h"
#include "tovak/api/dexhand_service.grpc.pb.h"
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
  // The console's hello: the token's role, as the robot's access check answers.
  grpc::Status UpdateParams(grpc::ServerContext* c, const api::UpdateParamsCommand_Request*,
                            api::UpdateParamsCommand_Feedback* r) override {
    record(c);
    const auto it = c->client_metadata().find("authorization");
    const std::string auth = it == c->client_metadata().end() ? "" : std::string(it->second.data(), it->second.size());
    if (auth == "Bearer observer") return grpc::Status(grpc::StatusCode::PERMISSION_DENIED, "UpdateParams needs control");
    if (auth == "Bearer bad") return grpc::Status(grpc::StatusCode::UNAUTHENTICATED, "unknown token");
    r->mutable_header()->set_success(true);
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

// A tactile stream that stays open until cancelled, or ends at once for an
// unknown device; a camera that sends one frame.
class FakeHand : public api::DexHandService::Service {
 public:
  grpc::Status GetSensorDataStream(
      grpc::ServerContext* c,
      grpc::ServerReaderWriter<api::GetSensorDataStreamCommand_Feedback, api::GetSensorDataStreamCommand_Request>* rw)
      override {
    api::GetSensorDataStreamCommand_Request q;
    if (!rw->Read(&q)) return grpc::Status::OK;
    if (q.header().device_id() != "left_hand") return grpc::Status(grpc::StatusCode::NOT_FOUND, "no such hand");
    while (!c->IsCancelled()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    return grpc::Status::OK;
  }
};
class FakeCamera : public api::CameraService::Service {
 public:
  grpc::Status GetRGBImageStream(
      grpc::ServerContext* c,
      grpc::ServerReaderWriter<api::GetRGBImageStreamCommand_Feedback, api::GetRGBImageStreamCommand_Request>* rw)
      override {
    api::GetRGBImageStreamCommand_Request q;
    if (!rw->Read(&q)) return grpc::Status::OK;
    api::GetRGBImageStreamCommand_Feedback f;
    f.mutable_header()->set_success(true);
    f.mutable_color_frame()->set_is_key_frame(true);
    f.mutable_color_frame()->set_data(std::string("\0\0\0\1frame", 9));
    rw->Write(f);
    while (!c->IsCancelled()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    return grpc::Status::OK;
  }
};

int threadCount() {
  std::ifstream f("/proc/self/status");
  std::string line;
  while (std::getline(f, line))
    if (line.rfind("Threads:", 0) == 0) return std::stoi(line.substr(8));
  return -1;
}

// What the page receives, parsed.
class Page {
 public:
  tovak_web::Session::Sender sender() {
    return [this](bool binary, const char* data, size_t size) {
      if (binary) {
        std::lock_guard<std::mutex> l(m_);
        frames_.emplace_back(data, size);
        cv_.notify_all();
        return true;
      }
      Json::Value v;
      Json::CharReaderBuilder b;
      std::unique_ptr<Json::CharReader> r(b.newCharReader());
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
  // The error text of the newest failed reply or bad_request event.
  std::string lastError() {
    std::lock_guard<std::mutex> l(m_);
    for (auto it = got_.rbegin(); it != got_.rend(); ++it)
      if ((*it)["ev"].asString() == "bad_request" || (it->isMember("ok") && !(*it)["ok"].asBool()))
        return (*it)["error"].asString();
    return "";
  }
  std::string frame() {
    std::unique_lock<std::mutex> l(m_);
    cv_.wait_for(l, std::chrono::seconds(10), [&] { return !frames_.empty(); });
    return frames_.empty() ? "" : frames_.front();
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
  std::vector<std::string> frames_;
};

class RelayTest : public ::testing::Test {
 protected:
  void SetUp() override { login(""); }
  // The page's hello; its reply.
  Json::Value login(const std::string& token) {
    const int id = 1000 + logins_++;
    Json::Value q;
    q["id"] = id;
    q["call"] = "hello";
    q["token"] = token;
    session_.onMessage(Json::FastWriter().write(q));
    return page_.reply(id);
  }
  int logins_ = 0;
  FakeSystem system_;
  FakeRobot robot_;
  FakeHand hand_;
  FakeCamera camera_;
  tovak::test::InProcessServer server_{{&system_, &robot_, &hand_, &camera_}};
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
  // Every call that reached the server carried the token (the console's
  // own: this page presented none).
  const auto auth = system_.authorization();
  ASSERT_EQ(auth.size(), 3u);  // hello, system.info, system.stopall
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

namespace {

// A page must say hello first; its token then goes with every call made
// for it, and the robot's answer to that token decides the role.
TEST(RelayLogin, EachPageCallsWithItsOwnTokenAndLearnsItsRole) {
  FakeSystem system;
  tovak::test::InProcessServer server{{&system}};
  tovak_web::LinkOptions o;
  o.address = "127.0.0.1:" + std::to_string(server.port());
  tovak_web::Link link(o);  // no console token: the console holds no privilege
  struct Case {
    std::string token;
    bool ok;
    std::string role_or_error;
  };
  for (const Case& c : std::vector<Case>{{"operator", true, "control"},
                                         {"observer", true, "observe"},
                                         {"bad", false, "unknown token"}}) {
    SCOPED_TRACE(c.token);
    Page page;
    tovak_web::Session session(link, page.sender());
    session.onMessage(R"({"id":1,"call":"system.info"})");
    EXPECT_EQ(page.reply(1)["error"].asString(), "log in first: the page's hello was not accepted yet");
    session.onMessage(R"({"id":2,"call":"hello","token":")" + c.token + R"("})");
    const Json::Value r = page.reply(2);
    EXPECT_EQ(r["ok"].asBool(), c.ok);
    EXPECT_EQ(c.ok ? r["role"].asString() : r["error"].asString(), c.role_or_error);
    EXPECT_EQ(session.loggedIn(), c.ok);
    if (!c.ok) {
      EXPECT_TRUE(r["login"].asBool());
      continue;
    }
    session.onMessage(R"({"id":3,"call":"system.info"})");
    EXPECT_TRUE(page.reply(3)["ok"].asBool());
    EXPECT_EQ(system.authorization().back(), "Bearer " + c.token);
  }
}

}  // namespace

// Every malformed or out-of-range request gets an error reply naming the
// fault; none reaches the robot as a wrapped number, and the page's next
// request is served as usual.
TEST_F(RelayTest, MalformedFieldsAreAnsweredNeverCast) {
  struct Case {
    std::string request;
    std::string error;  // part of the error text
  };
  const std::vector<Case> cases = {
      {R"({"id":3,"call":[1]})", "request misses text field 'call'"},
      {R"({"id":1,"call":"ping","lane":[1]})", "field 'lane' must be"},
      {R"({"id":"x","call":"ping"})", "field 'id' must be a whole number"},
      {std::string(300, '['), "nested deeper than 16 levels"},
      {R"({"id":1,"call":"ping","a":)" + std::string(20, '[') + std::string(20, ']') + "}", "nested deeper than 16"},
      {R"({"id":1,"call":"ping","call":"ping"})", "Duplicate key"},
      {R"({"id":1,"call":"robot.jog","device":"humanoid","joint":"J","dir":1,"vel":1e20})", "value out of range"},
      {R"({"id":1,"call":"hand.angle","device":"h","dof":1e20,"value":0.5})", "field 'dof': value out of range"},
      {R"({"id":1,"call":"hand.angle","device":"h","dof":1.5,"value":0.5})", "field 'dof' must be a whole number"},
      {R"({"id":1,"call":"speaker.volume","device":"s","volume":1e30})", "field 'volume': value out of range"},
      {R"({"id":1,"call":"robot.torque","device":"humanoid","on":"yes"})", "true/false field 'on'"},
      {R"({"id":1,"call":"robot.poses","device":"humanoid","links":[1]})", "every link must be a name"},
      {R"({"id":1,"call":"robot.poses","device":"humanoid","links":)" + [] {
         std::string l = "[";
         for (int i = 0; i < 65; ++i) l += std::string(i ? "," : "") + "\"L\"";
         return l + "]}";
       }(),
       "more than 64 links"},
      {R"({"id":1,"call":"robot.movej","device":"humanoid","targets":{"J":"x"},"vel":1,"acc":1})",
       "request misses number field 'J'"},
      {R"({"id":1,"call":"head.set","device":"head","expr":[1]})", "face pose 'expr'"},
      {R"({"id":1,"call":"system.info","device":7})", "request misses text field 'device'"},
      {R"({"id":1,"call":"robot.jog","lane":"stop"})", "only the stops run on the stop lane"},
      {R"({"id":1,"call":"hello"})", "already logged in"},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.request.substr(0, 120));
    session_.onMessage(c.request);
    // Replies without an id come back with "re": null; find the newest error.
    const int id = 500 + n++;
    session_.onMessage(R"({"id":)" + std::to_string(id) + R"(,"call":"ping"})");
    ASSERT_TRUE(page_.reply(id)["ok"].asBool()) << "the page is no longer served";
    const std::string err = page_.lastError();
    EXPECT_NE(err.find(c.error), std::string::npos) << err;
  }
  // A request over the size bound is refused before it is parsed.
  session_.onMessage(R"({"id":9,"call":"ping","pad":")" + std::string(70000, 'x') + "\"}");
  EXPECT_NE(page_.lastError().find("over the limit of 65536"), std::string::npos);
  std::lock_guard<std::mutex> l(robot_.m);
  EXPECT_TRUE(robot_.jogs.empty());
}

// Two watches of one stream sent at once on the two lanes: one stream, the
// other answered "already watching" (it used to race and terminate).
TEST_F(RelayTest, DoubleWatchIsOneStreamAndEndedStreamsAreJoined) {
  for (int round = 0; round < 20; ++round) {
    const int a = 2 * round + 1, b = a + 1;
    session_.onMessage(R"({"id":)" + std::to_string(a) +
                       R"(,"call":"watch","stream":"tactile","device":"left_hand"})");
    session_.onMessage(R"({"id":)" + std::to_string(b) +
                       R"(,"call":"watch","stream":"tactile","device":"left_hand","lane":"poll"})");
    const Json::Value ra = page_.reply(a), rb = page_.reply(b);
    ASSERT_FALSE(ra.isNull());
    ASSERT_FALSE(rb.isNull());
    EXPECT_NE(ra["ok"].asBool(), rb["ok"].asBool()) << round;
    const Json::Value& refused = ra["ok"].asBool() ? rb : ra;
    EXPECT_EQ(refused["error"].asString(), "already watching tactile");
    EXPECT_EQ(session_.openStreams(), 1u);
    session_.onMessage(R"({"id":)" + std::to_string(100 + round) +
                       R"(,"call":"unwatch","stream":"tactile","device":"left_hand"})");
    ASSERT_TRUE(page_.reply(100 + round)["ok"].asBool());
    EXPECT_EQ(session_.openStreams(), 0u);
  }
  // Streams of unknown devices end at once: each is joined as it ends, so a
  // flood leaves no thread behind.
  const int before = threadCount();
  for (int i = 0; i < 300; ++i)
    session_.onMessage(R"({"id":)" + std::to_string(1000 + i) +
                       R"(,"call":"watch","stream":"tactile","device":"nobody"})");
  ASSERT_FALSE(page_.reply(1299).isNull());
  int after = 0;
  for (int i = 0; i < 200 && ((after = threadCount()) > before + 2 || session_.openStreams() > 0); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_LE(after, before + 2);
  EXPECT_EQ(session_.openStreams(), 0u);
}

// Stop all has a lane of its own: answered while an operator action and a
// poll of the same page are in flight; a jog that waited behind the slow call
// is answered as dropped.
TEST_F(RelayTest, StopAllIsAnsweredWhileAnotherCallIsInFlight) {
  session_.onMessage(R"({"id":1,"call":"system.status"})");  // control lane, held by the robot
  system_.waitForStatusCall();
  session_.onMessage(R"({"id":2,"call":"robot.jog","device":"humanoid","joint":"J","dir":1,"vel":0.5})");
  session_.onMessage(R"({"id":3,"call":"system.stopall"})");
  const Json::Value stop = page_.reply(3);
  ASSERT_FALSE(stop.isNull()) << "Stop all waited behind the slow call";
  EXPECT_EQ(stop["error"].asString(), "speaker speaker: device busy");  // the robot's own answer
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  system_.release();
  const Json::Value jog = page_.reply(2);
  ASSERT_FALSE(jog.isNull()) << "a stale jog must be answered";
  EXPECT_TRUE(jog["dropped"].asBool());
  EXPECT_EQ(jog["error"].asString(), "dropped: older than 150 ms");
  std::lock_guard<std::mutex> l(robot_.m);
  EXPECT_TRUE(robot_.jogs.empty());
}

// A device id longer than 255 bytes is framed with its full length.
TEST_F(RelayTest, LongDeviceIdIsFramedWhole) {
  const std::string id(300, 'c');
  session_.onMessage(R"({"id":1,"call":"watch","stream":"rgb","device":")" + id + "\"}");
  ASSERT_TRUE(page_.reply(1)["ok"].asBool());
  const std::string f = page_.frame();
  ASSERT_GE(f.size(), 4 + id.size());
  EXPECT_EQ(f[0], 1);  // colour
  const size_t n = (static_cast<uint8_t>(f[2]) << 8) | static_cast<uint8_t>(f[3]);
  EXPECT_EQ(n, id.size());
  EXPECT_EQ(f.substr(4, n), id);
  EXPECT_EQ(f.substr(4 + n), std::string("\0\0\0\1frame", 9));
}

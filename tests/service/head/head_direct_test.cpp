// The head service's handlers and stream loop driven directly, on the real
// simulated face, from several threads: no gRPC in between, so
// ThreadSanitizer sees every synchronisation between the service, the
// emergency-stop flag and the driver.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <limits>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "device_manager/include/device_manager.h"
#include "drivers/head_esp32/include/head_esp32.h"
#include "service/grpc/include/grpc_head_service.h"
#include "service/grpc/include/head_stream.h"
#include "tests/support/log_capture.h"

namespace tovak::service {
namespace {

using namespace std::chrono_literals;
using tovak::api::StreamFacialExpression_Feedback;
using tovak::api::StreamFacialExpression_Request;

// Delivers one frame every `pace` until `frames` were read or it is closed.
class PacedStream {
 public:
  PacedStream(std::chrono::milliseconds pace, int frames) : pace_(pace), frames_(frames) {}

  bool Read(StreamFacialExpression_Request* r) {
    if (closed_ || reads_ >= frames_) return false;
    std::this_thread::sleep_for(pace_);
    r->mutable_header()->set_device_id("head");
    r->mutable_expr()->mutable_jaw()->set_y(static_cast<float>(reads_ % 10) / 10.0f);
    ++reads_;
    return true;
  }
  bool Write(const StreamFacialExpression_Feedback& fb) {
    std::lock_guard<std::mutex> lk(mtx_);
    replies_.push_back(fb);
    return true;
  }
  std::vector<StreamFacialExpression_Feedback> replies() const {
    std::lock_guard<std::mutex> lk(mtx_);
    return replies_;
  }
  int reads() const { return reads_; }
  void close() { closed_ = true; }

 private:
  std::chrono::milliseconds pace_;
  int frames_;
  std::atomic<int> reads_{0};
  std::atomic<bool> closed_{false};
  mutable std::mutex mtx_;
  std::vector<StreamFacialExpression_Feedback> replies_;
};

class HeadDirectTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::istringstream xml(R"(<esp32 id="head" rate_hz="200"/>)");
    head_ = std::make_shared<tovak::device::BioHeadRobot>(XmlNode(xml));
    head_->init();
    dmgr_ = &tovak::device::DeviceManager::createForTesting({{"head", head_}});
    service_ = std::make_unique<gRPCMBioHeadServiceImpl>();
  }

  tovak::api::CommandHeader_Feedback emergencyStop() {
    grpc::ServerContext ctx;
    tovak::api::EmergencyStop_Request req;
    tovak::api::EmergencyStop_Feedback resp;
    req.mutable_header()->set_device_id("head");
    service_->EmergencyStop(&ctx, &req, &resp);
    return resp.header();
  }

  tovak::test::LogCapture log_;
  std::shared_ptr<tovak::device::BioHeadRobot> head_;
  tovak::device::DeviceManager* dmgr_ = nullptr;
  std::unique_ptr<gRPCMBioHeadServiceImpl> service_;
};

TEST_F(HeadDirectTest, EmergencyStopOnAnotherThreadEndsTheStreamAndFreezesTheFace) {
  PacedStream stream(30ms, 200);
  std::thread runner([&] { runExpressionStream(*dmgr_, stream, [] { return false; }); });
  while (stream.replies().size() < 2 && stream.reads() < 200) std::this_thread::sleep_for(5ms);
  ASSERT_GE(stream.replies().size(), 2u);

  ASSERT_TRUE(emergencyStop().success());
  const int reads_at_stop = stream.reads();
  runner.join();
  EXPECT_LE(stream.reads() - reads_at_stop, 2) << "the stream ran on after the stop";
  const auto replies = stream.replies();
  if (!replies.back().header().success()) {
    // The rare frame already past the stream's check when the stop landed:
    // the face refuses it and the stream ends with its error.
    EXPECT_NE(replies.back().header().error_message().find("emergency-stopped"), std::string::npos);
  } else {
    EXPECT_EQ(
        log_.count("[Stream] Emergency stop requested. Terminating stream for device: head", google::GLOG_WARNING), 1);
    EXPECT_EQ(log_.count("StreamExpression finished for device: head", google::GLOG_INFO), 1);
  }
  for (std::size_t i = 0; i + 1 < replies.size(); ++i) EXPECT_TRUE(replies[i].header().success());

  tovak::device::RobotState state;
  head_->getState(state);
  EXPECT_TRUE(state.error);
  const auto frozen = state.joint_positions;
  std::this_thread::sleep_for(100ms);
  head_->getState(state);
  EXPECT_EQ(state.joint_positions, frozen);
}

// Streams, single poses, expressions and stops from several threads at once.
TEST_F(HeadDirectTest, ConcurrentCallsOnOneHeadAreSafe) {
  std::atomic<bool> done{false};
  std::atomic<int> set_failures{0};
  std::vector<std::thread> threads;
  threads.emplace_back([&] {
    while (!done) {
      PacedStream stream(15ms, 30);
      runExpressionStream(*dmgr_, stream, [&] { return done.load(); });
      for (const auto& fb : stream.replies()) {
        // A frame that raced with a stop is refused by the face, never applied.
        if (!fb.header().success()) {
          EXPECT_NE(fb.header().error_message().find("emergency-stopped"), std::string::npos)
              << fb.header().error_message();
        }
      }
    }
  });
  for (int t = 0; t < 2; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; !done; ++i) {
        grpc::ServerContext ctx;
        tovak::api::SetFacialExpression_Request req;
        tovak::api::SetFacialExpression_Feedback resp;
        req.mutable_header()->set_device_id("head");
        const float v = static_cast<float>((i + t * 5) % 10) / 10.0f;
        req.mutable_expression()->mutable_eyebrow()->set_left_outside_y(v);
        req.mutable_expression()->mutable_mouth()->set_lower_lip_y(-v);
        service_->SetExpression(&ctx, &req, &resp);
        if (!resp.header().success()) ++set_failures;
        std::this_thread::sleep_for(3ms);
      }
    });
  }
  threads.emplace_back([&] {
    while (!done) {
      grpc::ServerContext ctx;
      tovak::api::Happy_Request happy;
      tovak::api::Happy_Feedback happy_fb;
      happy.mutable_header()->set_device_id("head");
      service_->Happy(&ctx, &happy, &happy_fb);
      tovak::api::SpeakStart_Request speak;
      tovak::api::SpeakStart_Feedback speak_fb;
      speak.mutable_header()->set_device_id("head");
      service_->SpeakStart(&ctx, &speak, &speak_fb);
      std::this_thread::sleep_for(60ms);
      EXPECT_TRUE(emergencyStop().success());
      std::this_thread::sleep_for(60ms);
    }
  });
  std::this_thread::sleep_for(1500ms);
  done = true;
  for (auto& t : threads) t.join();
  EXPECT_EQ(set_failures, 0);
  EXPECT_GE(log_.count("[Stream] Emergency stop requested", google::GLOG_WARNING), 1);
}

// Time for a stream's rate limit that moves only when the test moves it, so
// whether a frame passes does not depend on how loaded the machine is. The
// stream reads it on its own thread.
class SteppedClock {
 public:
  using time_point = std::chrono::steady_clock::time_point;
  using duration = std::chrono::steady_clock::duration;

  time_point now() const { return time_point(duration(ticks_.load())); }
  void advance(duration d) { ticks_ += d.count(); }
  // Client-paced streams never wait; a wait would need the test to move time.
  template <class Cancelled>
  bool sleepUntil(time_point, Cancelled& cancelled) const {
    return !cancelled();
  }

 private:
  std::atomic<duration::rep> ticks_{duration(1h).count()};
};

// A stream whose frames the test lets through one at a time.
class GatedStream {
 public:
  bool Read(StreamFacialExpression_Request* r) {
    std::unique_lock<std::mutex> lk(mtx_);
    waiting_ = true;
    cv_.notify_all();
    cv_.wait(lk, [&] { return permits_ > 0 || closed_; });
    waiting_ = false;
    if (closed_) return false;
    --permits_;
    ++reads_;
    r->mutable_header()->set_device_id("head");
    r->mutable_expr()->mutable_jaw()->set_y(0.1f * static_cast<float>(reads_ % 5));
    return true;
  }
  bool Write(const StreamFacialExpression_Feedback& fb) {
    std::lock_guard<std::mutex> lk(mtx_);
    replies_.push_back(fb);
    return true;
  }
  void allow() {
    std::lock_guard<std::mutex> lk(mtx_);
    ++permits_;
    cv_.notify_all();
  }
  void close() {
    std::lock_guard<std::mutex> lk(mtx_);
    closed_ = true;
    cv_.notify_all();
  }
  void finished() {
    std::lock_guard<std::mutex> lk(mtx_);
    finished_ = true;
    cv_.notify_all();
  }
  // True once the stream has taken `reads` frames and waits for the next.
  bool waitReading(int reads) {
    std::unique_lock<std::mutex> lk(mtx_);
    return cv_.wait_for(lk, 2s, [&] { return waiting_ && reads_ >= reads && permits_ == 0; });
  }
  bool waitFinished() {
    std::unique_lock<std::mutex> lk(mtx_);
    return cv_.wait_for(lk, 2s, [&] { return finished_; });
  }
  std::vector<StreamFacialExpression_Feedback> replies() const {
    std::lock_guard<std::mutex> lk(mtx_);
    return replies_;
  }

 private:
  mutable std::mutex mtx_;
  std::condition_variable cv_;
  int permits_ = 0;
  int reads_ = 0;
  bool waiting_ = false;
  bool closed_ = false;
  bool finished_ = false;
  std::vector<StreamFacialExpression_Feedback> replies_;
};

// A stream opened after a stop clears the stop flag; a stream that was open
// when the stop was raised must end all the same, and the new one runs. Each
// stream's first frame arrives within its first interval and is dropped.
TEST_F(HeadDirectTest, AStopEndsEveryStreamOpenWhenItWasRaised) {
  GatedStream older, newer;
  SteppedClock clock;
  auto run = [&](GatedStream& stream) {
    ExpressionStreamSession session(*dmgr_);
    runServerStream(
        session, stream, [] { return false; }, clock);
    stream.finished();
  };
  std::thread older_runner([&] { run(older); });
  older.allow();  // binds the head
  ASSERT_TRUE(older.waitReading(1));

  ASSERT_TRUE(emergencyStop().success());

  std::thread newer_runner([&] { run(newer); });
  newer.allow();  // binds the head and clears the flag
  ASSERT_TRUE(newer.waitReading(1));
  ASSERT_FALSE(head_->emergency_stop_requested);

  older.allow();
  const bool older_ended = older.waitFinished();
  EXPECT_TRUE(older_ended) << "the stream open at the stop ran on";
  if (!older_ended) older.close();
  older_runner.join();
  EXPECT_TRUE(older.replies().empty());
  EXPECT_EQ(log_.count("[Stream] Emergency stop requested. Terminating stream for device: head", google::GLOG_WARNING),
            1);

  // The newer stream applies frames (past the 100 ms rate limit).
  clock.advance(kHeadMinFrameInterval + 20ms);
  newer.allow();
  ASSERT_TRUE(newer.waitReading(2));
  newer.close();
  newer_runner.join();
  const auto replies = newer.replies();
  ASSERT_EQ(replies.size(), 1u);
  EXPECT_TRUE(replies[0].header().success()) << replies[0].header().error_message();
}

// NaN or infinity anywhere in a face message is refused, also in the fields
// the call does not use; nothing reaches the face.
TEST_F(HeadDirectTest, NonFiniteValuesAreRefusedInEveryField) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const float inf = std::numeric_limits<float>::infinity();
  struct Case {
    const char* name;
    std::function<void(tovak::api::FacialExpression&)> set;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"used field", [&](auto& e) { e.mutable_eyebrow()->set_left_inside_y(nan); },
       "expression field eyebrow.left_inside_y = nan is not a finite number"},
      {"jaw, unused by SetExpression", [&](auto& e) { e.mutable_jaw()->set_x(nan); },
       "expression field jaw.x = nan is not a finite number"},
      {"lip corner, unused by SetExpression",
       [&](auto& e) { e.mutable_mouth()->mutable_left_lip()->set_corner_y(-inf); },
       "expression field mouth.left_lip.corner_y = -inf is not a finite number"},
      {"eyeball x, unused by the stream", [&](auto& e) { e.mutable_eyeball()->set_right_x(inf); },
       "expression field eyeball.right_x = inf is not a finite number"},
  };
  tovak::device::RobotState before;
  head_->getState(before);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    grpc::ServerContext ctx;
    tovak::api::SetFacialExpression_Request req;
    tovak::api::SetFacialExpression_Feedback resp;
    req.mutable_header()->set_device_id("head");
    c.set(*req.mutable_expression());
    service_->SetExpression(&ctx, &req, &resp);
    EXPECT_FALSE(resp.header().success());
    EXPECT_EQ(resp.header().error_message(), c.error);

    // The same frame ends a stream with one error feedback.
    struct OneFrame {
      const Case& c;
      bool sent = false;
      std::vector<StreamFacialExpression_Feedback> replies;
      bool Read(StreamFacialExpression_Request* r) {
        if (sent) return false;
        sent = true;
        r->mutable_header()->set_device_id("head");
        c.set(*r->mutable_expr());
        return true;
      }
      bool Write(const StreamFacialExpression_Feedback& fb) {
        replies.push_back(fb);
        return true;
      }
    } stream{c, false, {}};
    runExpressionStream(*dmgr_, stream, [] { return false; });
    ASSERT_EQ(stream.replies.size(), 1u);
    EXPECT_EQ(stream.replies[0].header().error_message(), c.error);
  }
  tovak::device::RobotState after;
  head_->getState(after);
  EXPECT_EQ(after.joint_positions, before.joint_positions);
}

}  // namespace
}  // namespace tovak::service

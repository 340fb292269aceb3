// BioHeadService over a real channel, against a recording fake head that
// shows what the wire cannot: which pose fields reached the head, which calls
// were made, in what order, and with which lock held.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "device_manager/include/device_manager.h"
#include "service/grpc/include/grpc_head_service.h"
#include "tests/support/fake_devices.h"
#include "tests/support/grpc_test_utils.h"
#include "tests/support/rpc.h"
#include "tests/support/log_capture.h"
#include "tests/support/wait.h"

namespace tovak::service {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using tovak::api::BioHeadService;
using tovak::api::CommandHeader_Feedback;
using tovak::api::FacialExpression;
using tovak::api::StreamFacialExpression_Feedback;
using tovak::api::StreamFacialExpression_Request;
using tovak::device::AbstractBiohead;
using tovak::device::FacialExpressionState;
using tovak::test::HeadOp;
using F = FacialExpressionState;

// Thrown by the fake head to reach the service's handler for exceptions not derived from
// std::exception; the failure test expects that case to be reported as "unknown error".
struct NonStdThrow {};

// An expression whose every field has its own value. The lips use the values
// whose crosswise mapping on the right is easy to see.
FacialExpression distinctExpression() {
  // Every input field gets its own value, so a dropped or swapped field shows up as a wrong number
  // in the tables below.
  FacialExpression e;
  auto* b = e.mutable_eyebrow();
  b->set_left_outside_y(0.01f);
  b->set_left_inside_y(0.02f);
  b->set_right_outside_y(0.03f);
  b->set_right_inside_y(0.04f);
  auto* l = e.mutable_eyelid();
  l->set_left_upper_y(0.05f);
  l->set_left_lower_y(0.06f);
  l->set_right_upper_y(0.07f);
  l->set_right_lower_y(0.08f);
  auto* eye = e.mutable_eyeball();
  eye->set_left_x(0.5f);
  eye->set_left_y(0.10f);
  eye->set_right_x(0.11f);
  eye->set_right_y(0.12f);
  e.mutable_nose()->set_left_y(0.13f);
  e.mutable_nose()->set_right_y(0.14f);
  auto* m = e.mutable_mouth();
  m->set_upper_lip_y(0.15f);
  m->set_lower_lip_y(0.16f);
  // Both lips share corner 0.2 and lower 0.7, so the stream test can see on the right lip that
  // corner and lower trade members while the left keeps them in place.
  m->mutable_left_lip()->set_upper_y(0.17f);
  m->mutable_left_lip()->set_corner_y(0.2f);
  m->mutable_left_lip()->set_lower_y(0.7f);
  m->mutable_right_lip()->set_upper_y(0.18f);
  m->mutable_right_lip()->set_corner_y(0.2f);
  m->mutable_right_lip()->set_lower_y(0.7f);
  e.mutable_jaw()->set_x(0.23f);
  e.mutable_jaw()->set_y(0.24f);
  return e;
}

// One row of a field table: a label printed on failure, a pointer to the FacialExpressionState
// member, and the value that member must hold.
struct FieldCase {
  const char* name;
  float F::*field;
  float expected;
};

void expectFields(const F& pose, const std::vector<FieldCase>& table) {
  // The size check makes a table that leaves out a member fail instead of passing quietly; as an
  // ASSERT in a helper, it returns from this function only and the caller goes on.
  ASSERT_EQ(table.size(), 32u);
  for (const auto& c : table) EXPECT_EQ(pose.*c.field, c.expected) << c.name;
}

class HeadServiceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A fresh fake for each test, so recorded poses, frames and calls never carry over between
    // tests.
    head_ = std::make_shared<tovak::test::FakeHead>();
    // Whether the service holds the head's expression lock while it hands over a pose.
    head_->onCall(HeadOp::setExpressionPose, [this, head = head_.get()] {
      if (!head->expressionLockHeld()) set_unlocked_ = true;
    });
    // Registers a working head, a head id bound to a null pointer and a speaker id; the stream
    // failure test uses the last two to reach the null-device and type-mismatch errors.
    tovak::device::DeviceManager::createForTesting({
        {"head", head_},
        {"nullhead", std::shared_ptr<AbstractBiohead>()},
        {"speaker", std::shared_ptr<tovak::device::AbstractSpeaker>()},
    });
    service_ = std::make_unique<gRPCMBioHeadServiceImpl>();
    // The server keeps a raw pointer to service_, so it must not outlive the service.
    server_ = std::make_unique<tovak::test::InProcessServer>(std::vector<grpc::Service*>{service_.get()});
    stub_ = BioHeadService::NewStub(server_->channel());
  }
  void TearDown() override {
    // The server goes first, so no call can reach the service while the service object is
    // destroyed.
    server_.reset();
    service_.reset();
  }

  using Stream = grpc::ClientReaderWriter<StreamFacialExpression_Request, StreamFacialExpression_Feedback>;

  // The marker lands in left_eyebrow_outside_y, so the recorded frames show which write reached
  // the head.
  static StreamFacialExpression_Request frame(const std::string& id, float marker = 0.0f) {
    auto r = tovak::test::request<StreamFacialExpression_Request>(id);
    r.mutable_expr()->mutable_eyebrow()->set_left_outside_y(marker);
    return r;
  }

  // Returns the reply header for the caller to check; EXPECT is used because an ASSERT cannot
  // appear in a function that returns a value.
  CommandHeader_Feedback emergencyStop(const std::string& id) {
    grpc::ClientContext ctx;
    tovak::api::EmergencyStop_Request req;
    tovak::api::EmergencyStop_Feedback resp;
    req.mutable_header()->set_device_id(id);
    EXPECT_TRUE(stub_->EmergencyStop(&ctx, req, &resp).ok());
    return resp.header();
  }

  // Opens a stream and waits until the service runs it: the rate limit's first
  // interval counts from there, and on a loaded machine that can be well after
  // the client's call.
  std::unique_ptr<Stream> openStream(grpc::ClientContext& ctx) {
    // Counting rather than testing for presence lets a second stream in the same test wait for its
    // own start line.
    const int started = log_.count("StreamExpression started.");
    auto stream = stub_->StreamExpression(&ctx);
    EXPECT_TRUE(tovak::test::waitFor([&] { return log_.count("StreamExpression started.") > started; }));
    return stream;
  }

  // Closes the client side and collects the replies still to come.
  static std::vector<StreamFacialExpression_Feedback> finish(Stream& stream, grpc::Status* status) {
    // WritesDone tells the service the client sends no more frames; every remaining reply must be
    // drained before Finish, which then returns the final status.
    stream.WritesDone();
    std::vector<StreamFacialExpression_Feedback> rest;
    StreamFacialExpression_Feedback fb;
    while (stream.Read(&fb)) rest.push_back(fb);
    *status = stream.Finish();
    return rest;
  }

  tovak::test::LogCapture log_;
  std::shared_ptr<tovak::test::FakeHead> head_;
  // Stays false unless some pose was handed to the head without its expression lock held.
  std::atomic<bool> set_unlocked_{false};
  std::unique_ptr<gRPCMBioHeadServiceImpl> service_;
  std::unique_ptr<tovak::test::InProcessServer> server_;
  std::unique_ptr<BioHeadService::Stub> stub_;
};

// Lookups, failures and the missing log line of the unary calls are checked
// with every other service in tests/service/handler.

TEST_F(HeadServiceTest, EmergencyStopRaisesTheFlagAfterTheStopOnly) {
  // The fake records whether the flag was already up while eStop ran; it must have been down then
  // and up afterwards.
  EXPECT_TRUE(emergencyStop("head").success());
  EXPECT_FALSE(head_->flagAtEStop()) << "flag raised before eStop returned";
  EXPECT_TRUE(head_->emergency_stop_requested);

  // Reset so the failing stop starts from a lowered flag; the throw applies to the next eStop call
  // only.
  head_->emergency_stop_requested = false;
  head_->onNextCall(HeadOp::eStop, tovak::test::throws("bus down"));
  // The exception text becomes the reply's error message unchanged, and the flag stays down.
  EXPECT_EQ(emergencyStop("head").error_message(), "bus down");
  EXPECT_FALSE(head_->emergency_stop_requested) << "a failed stop must not look like a stop";
}

TEST_F(HeadServiceTest, SetExpressionWritesSixteenFieldsOfTheHeadsOwnPose) {
  const float keep = 0.9f;
  {
    // Every member from left_eyebrow_outside_y to jaw_y is set to 0.9 under the head's own lock;
    // any member the service does not write keeps 0.9, which the table checks.
    auto lock = head_->lockExpression();
    F& s = head_->expression_state_;
    for (float* p = &s.left_eyebrow_outside_y; p <= &s.jaw_y; ++p) *p = keep;
  }
  grpc::ClientContext ctx;
  tovak::api::SetFacialExpression_Request req;
  tovak::api::SetFacialExpression_Feedback resp;
  req.mutable_header()->set_device_id("head");
  *req.mutable_expression() = distinctExpression();
  ASSERT_TRUE(stub_->SetExpression(&ctx, req, &resp).ok());
  ASSERT_TRUE(resp.header().success());

  // Exactly one setExpressionPose call for the one request.
  const auto poses = head_->setPoses();
  ASSERT_EQ(poses.size(), 1u);
  // Two conditions: the hook saw the lock held, and the pose handed over was the head's own
  // expression_state_ record.
  EXPECT_TRUE(!set_unlocked_ && head_->setOnOwnRecord()) << "expression_state_ not handed over under the head's lock";
  EXPECT_TRUE(head_->argsWereZero());
  // The sixteen eyebrow, eyelid, eyeball, nose and central lip y members take the request's
  // values, e.g. left_eye_ball_x 0.5; lip z, side lip and jaw members keep 0.9 though the request
  // sets side lips and jaw.
  expectFields(poses[0], {
                             {"left_eyebrow_outside_y", &F::left_eyebrow_outside_y, 0.01f},
                             {"left_eyebrow_inside_y", &F::left_eyebrow_inside_y, 0.02f},
                             {"right_eyebrow_outside_y", &F::right_eyebrow_outside_y, 0.03f},
                             {"right_eyebrow_inside_y", &F::right_eyebrow_inside_y, 0.04f},
                             {"left_eye_upper_lid_y", &F::left_eye_upper_lid_y, 0.05f},
                             {"left_eye_lower_lid_y", &F::left_eye_lower_lid_y, 0.06f},
                             {"right_eye_upper_lid_y", &F::right_eye_upper_lid_y, 0.07f},
                             {"right_eye_lower_lid_y", &F::right_eye_lower_lid_y, 0.08f},
                             {"left_eye_ball_x", &F::left_eye_ball_x, 0.5f},
                             {"left_eye_ball_y", &F::left_eye_ball_y, 0.10f},
                             {"right_eye_ball_x", &F::right_eye_ball_x, 0.11f},
                             {"right_eye_ball_y", &F::right_eye_ball_y, 0.12f},
                             {"left_nose_y", &F::left_nose_y, 0.13f},
                             {"right_nose_y", &F::right_nose_y, 0.14f},
                             {"upper_lip_y", &F::upper_lip_y, 0.15f},
                             {"upper_lip_z", &F::upper_lip_z, keep},
                             {"lower_lip_y", &F::lower_lip_y, 0.16f},
                             {"lower_lip_z", &F::lower_lip_z, keep},
                             {"upper_left_lip_x", &F::upper_left_lip_x, keep},
                             {"upper_left_lip_y", &F::upper_left_lip_y, keep},
                             {"left_corner_lip_x", &F::left_corner_lip_x, keep},
                             {"left_corner_lip_y", &F::left_corner_lip_y, keep},
                             {"lower_left_lip_x", &F::lower_left_lip_x, keep},
                             {"lower_left_lip_y", &F::lower_left_lip_y, keep},
                             {"upper_right_lip_x", &F::upper_right_lip_x, keep},
                             {"upper_right_lip_y", &F::upper_right_lip_y, keep},
                             {"right_corner_lip_x", &F::right_corner_lip_x, keep},
                             {"right_corner_lip_y", &F::right_corner_lip_y, keep},
                             {"lower_right_lip_x", &F::lower_right_lip_x, keep},
                             {"lower_right_lip_y", &F::lower_right_lip_y, keep},
                             {"jaw_x", &F::jaw_x, keep},
                             {"jaw_y", &F::jaw_y, keep},
                         });
}

// Without the head's lock, two requests could interleave their writes and
// hand the head a pose made of both.
TEST_F(HeadServiceTest, ConcurrentSetExpressionsNeverMixTheirPoses) {
  // Four threads of 25 requests each give the 100 poses checked below.
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      // Each thread builds its own stub on the shared channel.
      auto stub = BioHeadService::NewStub(server_->channel());
      for (int i = 0; i < 25; ++i) {
        // A value unique to each request: thread 2, request 5 gives 205 / 1000 = 0.205, written
        // into four fields spread across the pose.
        const float v = static_cast<float>(t * 100 + i) / 1000.0f;
        grpc::ClientContext ctx;
        tovak::api::SetFacialExpression_Request req;
        tovak::api::SetFacialExpression_Feedback resp;
        req.mutable_header()->set_device_id("head");
        auto* e = req.mutable_expression();
        e->mutable_eyebrow()->set_left_outside_y(v);
        e->mutable_eyelid()->set_right_lower_y(v);
        e->mutable_eyeball()->set_right_y(v);
        e->mutable_mouth()->set_lower_lip_y(v);
        EXPECT_TRUE(stub->SetExpression(&ctx, req, &resp).ok());
      }
    });
  }
  for (auto& t : threads) t.join();
  const auto poses = head_->setPoses();
  ASSERT_EQ(poses.size(), 100u);
  // A pose mixed from two requests would hold two different values, so all four fields of each
  // recorded pose must agree.
  for (const auto& p : poses) {
    EXPECT_EQ(p.right_eye_lower_lid_y, p.left_eyebrow_outside_y);
    EXPECT_EQ(p.right_eye_ball_y, p.left_eyebrow_outside_y);
    EXPECT_EQ(p.lower_lip_y, p.left_eyebrow_outside_y);
  }
}

TEST_F(HeadServiceTest, StreamFrameIsACompletePoseWithTheRightLipCrosswise) {
  grpc::ClientContext ctx;
  // openStream waits for the service's start line, so the sleep below counts from the service's
  // start rather than from the client's call.
  auto stream = openStream(ctx);
  // The stream drops frames within 100 ms of its start, measured in real time.
  std::this_thread::sleep_for(150ms);
  // request<> puts the device id in the header; the head is bound from this first frame.
  auto req = tovak::test::request<StreamFacialExpression_Request>("head");
  *req.mutable_expr() = distinctExpression();
  ASSERT_TRUE(stream->Write(req));
  StreamFacialExpression_Feedback fb;
  // One reply for the one applied frame.
  ASSERT_TRUE(stream->Read(&fb));
  EXPECT_TRUE(fb.header().success());
  EXPECT_EQ(fb.header().error_message(), "");
  EXPECT_GT(fb.header().timestamp().seconds(), 0);
  grpc::Status status;
  // No replies are left after closing, and the stream ends with an OK status.
  EXPECT_TRUE(finish(*stream, &status).empty());
  EXPECT_TRUE(status.ok());

  // Stream frames are recorded separately from setExpressionPose calls.
  const auto frames = head_->frames();
  ASSERT_EQ(frames.size(), 1u);
  EXPECT_TRUE(head_->argsWereZero());
  // The stream writes all 32 members: those it does not fill, including both eyeball x values,
  // come out 0; jaw carries 0.23 and 0.24; each lip's upper_y goes to its corner x; on the right,
  // corner_y 0.2 lands in lower_right_lip_y and lower_y 0.7 in right_corner_lip_y.
  expectFields(frames[0], {
                              {"left_eyebrow_outside_y", &F::left_eyebrow_outside_y, 0.01f},
                              {"left_eyebrow_inside_y", &F::left_eyebrow_inside_y, 0.02f},
                              {"right_eyebrow_outside_y", &F::right_eyebrow_outside_y, 0.03f},
                              {"right_eyebrow_inside_y", &F::right_eyebrow_inside_y, 0.04f},
                              {"left_eye_upper_lid_y", &F::left_eye_upper_lid_y, 0.05f},
                              {"left_eye_lower_lid_y", &F::left_eye_lower_lid_y, 0.06f},
                              {"right_eye_upper_lid_y", &F::right_eye_upper_lid_y, 0.07f},
                              {"right_eye_lower_lid_y", &F::right_eye_lower_lid_y, 0.08f},
                              {"left_eye_ball_x", &F::left_eye_ball_x, 0.0f},
                              {"left_eye_ball_y", &F::left_eye_ball_y, 0.10f},
                              {"right_eye_ball_x", &F::right_eye_ball_x, 0.0f},
                              {"right_eye_ball_y", &F::right_eye_ball_y, 0.12f},
                              {"left_nose_y", &F::left_nose_y, 0.13f},
                              {"right_nose_y", &F::right_nose_y, 0.14f},
                              {"upper_lip_y", &F::upper_lip_y, 0.15f},
                              {"upper_lip_z", &F::upper_lip_z, 0.0f},
                              {"lower_lip_y", &F::lower_lip_y, 0.16f},
                              {"lower_lip_z", &F::lower_lip_z, 0.0f},
                              {"upper_left_lip_x", &F::upper_left_lip_x, 0.0f},
                              {"upper_left_lip_y", &F::upper_left_lip_y, 0.0f},
                              {"left_corner_lip_x", &F::left_corner_lip_x, 0.17f},
                              {"left_corner_lip_y", &F::left_corner_lip_y, 0.2f},
                              {"lower_left_lip_x", &F::lower_left_lip_x, 0.0f},
                              {"lower_left_lip_y", &F::lower_left_lip_y, 0.7f},
                              {"upper_right_lip_x", &F::upper_right_lip_x, 0.0f},
                              {"upper_right_lip_y", &F::upper_right_lip_y, 0.0f},
                              {"right_corner_lip_x", &F::right_corner_lip_x, 0.18f},
                              {"right_corner_lip_y", &F::right_corner_lip_y, 0.7f},
                              {"lower_right_lip_x", &F::lower_right_lip_x, 0.0f},
                              {"lower_right_lip_y", &F::lower_right_lip_y, 0.2f},
                              {"jaw_x", &F::jaw_x, 0.23f},
                              {"jaw_y", &F::jaw_y, 0.24f},
                          });
  // The stream path never calls setExpressionPose.
  EXPECT_EQ(head_->count(HeadOp::setExpressionPose), 0);
  EXPECT_TRUE(log_.contains("StreamExpression started.", google::GLOG_INFO));
  EXPECT_TRUE(log_.contains("StreamExpression finished for device: head", google::GLOG_INFO));
}

TEST_F(HeadServiceTest, FirstFrameWithinTheFirstIntervalBindsButIsDropped) {
  // Raised beforehand, so seeing it lowered shows the first frame bound the head.
  head_->emergency_stop_requested = true;
  grpc::ClientContext ctx;
  // No openStream here: the first frame must arrive inside the first 100 ms interval.
  auto stream = stub_->StreamExpression(&ctx);
  // Binds the head, but falls inside the first interval, so it is dropped and gets no reply.
  ASSERT_TRUE(stream->Write(frame("head", 0.1f)));
  // The next frame comes after the rate limit's interval (real time), so it is applied.
  std::this_thread::sleep_for(250ms);
  // Later headers are not read: the stream stays with its first head.
  ASSERT_TRUE(stream->Write(frame("nope", 0.2f)));
  StreamFacialExpression_Feedback fb;
  ASSERT_TRUE(stream->Read(&fb));
  EXPECT_TRUE(fb.header().success());
  grpc::Status status;
  // Only the second frame produced a reply.
  EXPECT_TRUE(finish(*stream, &status).empty());
  EXPECT_TRUE(status.ok());
  const auto frames = head_->frames();
  ASSERT_EQ(frames.size(), 1u);
  // 0.2 marks the second frame; the first frame's 0.1 never reached the head.
  EXPECT_EQ(frames[0].left_eyebrow_outside_y, 0.2f);
  EXPECT_FALSE(head_->emergency_stop_requested) << "binding clears the stop flag";
}

// Frames are applied at most every 100 ms whatever the client sends; frames
// further apart than that are all applied.
TEST_F(HeadServiceTest, StreamAppliesAtMostOneFramePerHundredMilliseconds) {
  // interval is the gap between writes and frames the number of writes.
  struct Case {
    std::chrono::milliseconds interval;
    int frames;
  };
  // 50 ms sends at twice the limit; 200 ms sends at half of it.
  for (const Case c : {Case{50ms, 20}, Case{200ms, 5}}) {
    SCOPED_TRACE(c.interval.count());
    // The fake keeps frames across both cases, so this case counts from here.
    const std::size_t applied_before = head_->frames().size();
    grpc::ClientContext ctx;
    auto stream = stub_->StreamExpression(&ctx);
    std::atomic<int> replies{0};
    // A separate reader keeps replies flowing while the main thread writes; it counts them on its
    // own thread.
    std::thread reader([&] {
      StreamFacialExpression_Feedback fb;
      while (stream->Read(&fb)) {
        EXPECT_TRUE(fb.header().success());
        ++replies;
      }
    });
    const auto start = Clock::now();
    for (int i = 0; i < c.frames; ++i) {
      if (c.interval < 100ms)
        std::this_thread::sleep_until(start + (i + 1) * c.interval);  // the average rate stays 20 Hz
      else
        std::this_thread::sleep_for(c.interval);  // every gap at least this long
      // The marker (i + 1) / 100 tells the frames apart in the recording.
      ASSERT_TRUE(stream->Write(frame("head", static_cast<float>(i + 1) / 100.0f)));
    }
    // After WritesDone the server ends the call, the reader's Read returns false and its thread
    // exits.
    stream->WritesDone();
    reader.join();
    const double elapsed_ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
    EXPECT_TRUE(stream->Finish().ok());

    const auto times = head_->frameTimes();
    const int applied = static_cast<int>(times.size() - applied_before);
    EXPECT_EQ(replies, applied) << "one reply per applied frame, none for dropped ones";
    // Consecutive applied frames must be at least 90 ms apart; the 10 ms under the limit allows
    // for timer jitter.
    for (std::size_t k = applied_before + 1; k < times.size(); ++k) {
      EXPECT_GE(times[k] - times[k - 1], 90ms) << "frames applied closer than the limit";
    }
    if (c.interval < 100ms) {
      // Over about 1000 ms at 50 ms gaps, at least 20 / 4 = 5 frames must pass and at most one per
      // 100 ms elapsed plus the first, i.e. 11 for 1000 ms.
      EXPECT_GE(applied, c.frames / 4);
      EXPECT_LE(applied, static_cast<int>(elapsed_ms / 100.0) + 1);
    } else {
      // Gaps of 200 ms exceed the limit, so all 5 are applied.
      EXPECT_EQ(applied, c.frames);
    }
  }
}

TEST_F(HeadServiceTest, EmergencyStopEndsARunningStreamAndANewStreamMovesAgain) {
  {
    grpc::ClientContext ctx;
    auto stream = openStream(ctx);
    // Past the rate limit's first interval (real time): this frame is applied.
    std::this_thread::sleep_for(150ms);
    // Marker 0.1 is the one frame this stream is allowed to apply.
    ASSERT_TRUE(stream->Write(frame("head", 0.1f)));
    StreamFacialExpression_Feedback fb;
    ASSERT_TRUE(stream->Read(&fb));
    ASSERT_TRUE(fb.header().success());

    // The stop arrives while the stream is open and bound to "head".
    ASSERT_TRUE(emergencyStop("head").success());
    // Past the rate limit again, so that only the stop can keep the next frame out.
    std::this_thread::sleep_for(150ms);
    // The write result is not checked: the server may already have ended the stream.
    stream->Write(frame("head", 0.2f));
    // The stream must end without sending any feedback for the post-stop frame.
    EXPECT_FALSE(stream->Read(&fb)) << "the stream went on after the stop, or sent an error feedback";
    EXPECT_TRUE(stream->Finish().ok());
  }
  // Only the 0.1 frame reached the head.
  EXPECT_EQ(head_->frames().size(), 1u) << "the frame after the stop was applied";
  EXPECT_TRUE(
      log_.contains("[Stream] Emergency stop requested. Terminating stream for device: head", google::GLOG_WARNING));
  EXPECT_TRUE(log_.contains("StreamExpression finished for device: head", google::GLOG_INFO));
  EXPECT_FALSE(log_.contains("StreamExpression error"));
  // The stop flag is left raised after the stream ends, as the message says.
  EXPECT_TRUE(head_->emergency_stop_requested) << "the flag stays up until a new stream starts";

  grpc::ClientContext ctx;
  // A new stream binds the head again, which lowers the flag.
  auto stream = openStream(ctx);
  // Past the rate limit's first interval (real time).
  std::this_thread::sleep_for(150ms);
  ASSERT_TRUE(stream->Write(frame("head", 0.3f)));
  StreamFacialExpression_Feedback fb;
  ASSERT_TRUE(stream->Read(&fb));
  EXPECT_TRUE(fb.header().success());
  EXPECT_FALSE(head_->emergency_stop_requested);
  grpc::Status status;
  finish(*stream, &status);
  EXPECT_TRUE(status.ok());
  const auto frames = head_->frames();
  // Frames from both streams: 0.1 first, then 0.3.
  ASSERT_EQ(frames.size(), 2u);
  EXPECT_EQ(frames[1].left_eyebrow_outside_y, 0.3f);
}

// Every way a stream fails: exactly one error feedback, then status OK.
TEST_F(HeadServiceTest, StreamFailuresEndWithOneErrorFeedback) {
  struct Case {
    std::string id;
    std::string fault;  // text the head's streamFacialPose throws
    std::string expected;
  };
  // The first four fail at device lookup on the first frame; the last two pass lookup and fail
  // when the head's streamFacialPose throws.
  const std::vector<Case> cases = {
      {"", "", "Device ID is empty in first message"},
      {"nope", "", "[DeviceManager]: Device ID nope not found."},
      {"speaker", "", "[DeviceManager]: Device ID speaker type mismatch."},
      {"nullhead", "", "Biohead device not found: nullhead"},
      {"head", "servo 9 jammed", "servo 9 jammed"},
      {"head", "!nonstd", "unknown error"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.expected);
    log_.clear();
    // "!nonstd" is a sentinel in this table: the head throws a type not derived from
    // std::exception.
    if (c.fault == "!nonstd") {
      head_->onNextCall(HeadOp::streamFacialPose, [] { throw NonStdThrow{}; });
    } else if (!c.fault.empty()) {
      // The throw applies to the next streamFacialPose call only, so each case installs its own.
      head_->onNextCall(HeadOp::streamFacialPose, tovak::test::throws(c.fault));
    }
    grpc::ClientContext ctx;
    auto stream = openStream(ctx);
    // The frame must get past the rate limit's first interval, which is real time.
    if (!c.fault.empty()) std::this_thread::sleep_for(150ms);
    // Two frames are sent; the stream must stop at the first error, so the second gets no reply.
    stream->Write(frame(c.id));
    stream->Write(frame(c.id));
    grpc::Status status;
    const auto replies = finish(*stream, &status);
    // A failure is reported in the feedback header, while the call itself still ends OK.
    EXPECT_TRUE(status.ok());
    ASSERT_EQ(replies.size(), 1u);
    EXPECT_FALSE(replies[0].header().success());
    EXPECT_EQ(replies[0].header().error_message(), c.expected);
    EXPECT_GT(replies[0].header().timestamp().seconds(), 0);
    EXPECT_TRUE(log_.contains("StreamExpression error: " + c.expected, google::GLOG_ERROR));
    // An error ends the stream without the finished line.
    EXPECT_FALSE(log_.contains("StreamExpression finished"));
  }
}

// A client that cancels, whether it bound a head or sent nothing, frees the
// stream's thread at once.
TEST_F(HeadServiceTest, CancelledStreamEnds) {
  // Cancel once after a head is bound and once before any frame was sent.
  for (const bool send_frame : {true, false}) {
    SCOPED_TRACE(send_frame);
    log_.clear();
    // Binding a head clears its stop flag: the sign that the frame was read.
    head_->emergency_stop_requested = send_frame;
    grpc::ClientContext ctx;
    auto stream = stub_->StreamExpression(&ctx);
    if (send_frame) {
      ASSERT_TRUE(stream->Write(frame("head")));  // dropped by the rate limit
    }
    // With nothing bound, the finished line ends after "device: " with an empty id.
    const std::string line =
        send_frame ? "StreamExpression finished for device: head" : "StreamExpression finished for device: ";
    ASSERT_TRUE(tovak::test::waitFor([&] { return log_.contains("StreamExpression started."); }));
    if (send_frame) {
      // The cancel must come after the bind, so this waits for it.
      ASSERT_TRUE(tovak::test::waitFor([&] { return !head_->emergency_stop_requested; }));
    }
    ctx.TryCancel();
    // The wait's result is not asserted; the count below fails if the line never appears.
    tovak::test::waitFor([&] { return log_.contains(line); });
    // Exactly one finished line: the stream's handler ended once.
    EXPECT_EQ(log_.count(line), 1);
    // Nothing was applied: the one frame fell in the first interval.
    EXPECT_EQ(head_->frames().size(), 0u);
    // Collects the cancelled call's status; its value is not checked.
    stream->Finish();
  }
}

}  // namespace
}  // namespace tovak::service

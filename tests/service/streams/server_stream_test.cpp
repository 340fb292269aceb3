// The one server-stream loop behind the camera, tactile and face-pose
// streams, run without a network: each stream's session over an in-memory
// reader-writer, fake devices and a clock the test owns, so every phase of a
// stream (cancel, failed write, throwing device, emergency stop) and its
// pacing are checked in simulated time. The last tests wait on real time for
// the one thing a simulated clock cannot show: that a pacing wait wakes when
// the call is cancelled.

#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "device_manager/include/device_manager.h"
#include "devices/biohead/abstract_biohead.h"
#include "devices/camera/abstract_camera.h"
#include "devices/dexhand/abstract_dexhand.h"
#include "service/grpc/include/camera_stream.h"
#include "service/grpc/include/dexhand_stream.h"
#include "service/grpc/include/head_stream.h"
#include "service/grpc/include/server_stream.h"
#include "tests/support/fake_devices.h"
#include "tests/support/log_capture.h"
#include "tests/support/rpc.h"

namespace tovak::service {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using tovak::test::CameraOp;
using tovak::test::HandOp;
using tovak::test::HeadOp;

// Simulated time for the loop: a wait ends at its deadline at once (or not
// at all when the call is already cancelled); device calls and writes take
// the time the test gives them.
struct FakeClock {
  using time_point = Clock::time_point;
  using duration = Clock::duration;

  time_point t = time_point() + 1h;

  time_point now() const { return t; }
  template <class Cancelled>
  bool sleepUntil(time_point until, Cancelled& cancelled) {
    if (cancelled()) return false;
    if (until > t) t = until;
    return true;
  }
  duration since(time_point origin) const { return t - origin; }
};

// An in-memory reader-writer: hands out `requests` (then fails reads), keeps
// what was written, and lets the test act after each successful write.
template <class Request, class Response>
struct FakeStream {
  FakeClock* clock = nullptr;
  std::vector<Request> requests;
  Clock::duration read_gap{};    // simulated time before each request arrives
  Clock::duration write_time{};  // simulated time each write takes
  int fail_write = -1;           // this write (0-based) fails
  std::function<void(int)> after_write;
  std::vector<Response> written;
  std::vector<FakeClock::time_point> write_ends;
  int writes = 0;
  std::size_t reads = 0;

  bool Read(Request* r) {
    if (reads >= requests.size()) return false;
    clock->t += read_gap;
    *r = requests[reads++];
    return true;
  }
  bool Write(const Response& r) {
    const int n = writes++;
    if (n == fail_write) return false;
    clock->t += write_time;
    written.push_back(r);
    write_ends.push_back(clock->t);
    if (after_write) after_write(static_cast<int>(written.size()));
    return true;
  }
};

// Each device's stream call (getEncodedFrame, sensorSnapshot,
// streamFacialPose) fails its `throw_on`-th time (1-based) and records when
// each was made.
struct CallLog {
  FakeClock* clock = nullptr;
  int calls = 0;
  int throw_on = 0;
  std::string text;
  std::vector<FakeClock::time_point> at;

  void call() {
    ++calls;
    at.push_back(clock->t);
    if (calls == throw_on) throw std::runtime_error(text);
  }
};

class ServerStreamTest : public ::testing::Test {
 protected:
  void SetUp() override { freshDevices(); }

  // New fakes in a new registry, their call logs on the test's clock. The
  // camera's frame sets carry their index as bytes and the rate `fps_` gives
  // the n-th of them; each fetch takes `fetch_time_` of simulated time.
  void freshDevices() {
    cam_ = std::make_shared<tovak::test::FakeCamera>();
    hand_ = std::make_shared<tovak::test::FakeHand>();
    head_ = std::make_shared<tovak::test::FakeHead>();
    for (CallLog* l : {&cam_log_, &hand_log_, &head_log_}) {
      *l = CallLog();
      l->clock = &clock_;
    }
    cam_->onCall(CameraOp::getEncodedFrame, [this] {
      cam_log_.call();
      clock_.t += fetch_time_;
    });
    cam_->produce([this](size_t index) {
      tovak::device::StreamFrameData fd;
      const std::string bytes = "frame" + std::to_string(index);
      fd.rgbFrame.assign(bytes.begin(), bytes.end());
      fd.depthFrame.assign(bytes.begin(), bytes.end());
      fd.fps = fps_(cam_log_.calls);
      return fd;
    });
    hand_->onCall(HandOp::sensorSnapshot, [this] { hand_log_.call(); });
    head_->onCall(HeadOp::streamFacialPose, [this] { head_log_.call(); });
    dmgr_ = &tovak::device::DeviceManager::createForTesting({{"cam", cam_}, {"hand", hand_}, {"head", head_}});
  }

  FakeClock clock_;
  tovak::test::LogCapture log_;
  std::shared_ptr<tovak::test::FakeCamera> cam_;
  std::shared_ptr<tovak::test::FakeHand> hand_;
  std::shared_ptr<tovak::test::FakeHead> head_;
  CallLog cam_log_, hand_log_, head_log_;
  std::function<int(int)> fps_ = [](int) { return 30; };  // frame set n (1-based) -> its fps
  Clock::duration fetch_time_{};
  tovak::device::DeviceManager* dmgr_ = nullptr;
};

// ------------------------------------------------------------ phase table

enum class Phase { kCancelBeforeFirst, kCancelDuring, kWriteFails, kDeviceThrows, kEmergencyStop };
enum class Kind { kCamera, kTactile, kHead };

const char* name(Phase p) {
  switch (p) {
    case Phase::kCancelBeforeFirst:
      return "cancel before the first message";
    case Phase::kCancelDuring:
      return "cancel during the stream";
    case Phase::kWriteFails:
      return "write fails";
    case Phase::kDeviceThrows:
      return "device throws mid-stream";
    case Phase::kEmergencyStop:
      return "emergency stop";
  }
  return "?";
}
const char* name(Kind k) { return k == Kind::kCamera ? "camera" : k == Kind::kTactile ? "tactile" : "head"; }

// What a client and the device saw of one stream.
struct Outcome {
  int frames = 0;                     // messages with content before the end
  std::optional<std::string> error;   // the error feedback's text, when one was sent
  int device_calls = 0;               // getEncodedFrame / sensorSnapshot / streamFacialPose
  std::vector<std::string> messages;  // what the client received, in order, for the log
};

struct Row {
  Kind kind;
  Phase phase;
  int frames;
  std::optional<std::string> error;
  int device_calls;
  std::vector<std::string> logged;      // each written exactly once
  std::vector<std::string> not_logged;  // never written
  int stop_streaming = -1;              // camera only: stopStreaming calls
};

// Runs one stream of `kind` through `phase`: the phase's event comes after
// two messages (or before any).
template <class Stream>
void arrange(Phase phase, Stream& stream, CallLog& device, bool& cancel, tovak::test::FakeHead& head) {
  switch (phase) {
    case Phase::kCancelBeforeFirst:
      cancel = true;
      break;
    case Phase::kCancelDuring:
      // While the second message is on its way: the stream sees it in its
      // next wait, or at the top of its next pass.
      stream.after_write = [&](int n) {
        if (n == 2) cancel = true;
      };
      break;
    case Phase::kWriteFails:
      stream.fail_write = 2;
      break;
    case Phase::kDeviceThrows:
      device.throw_on = 3;
      device.text = "device unplugged";
      break;
    case Phase::kEmergencyStop:
      stream.after_write = [&](int n) {
        if (n == 2) head.raiseEmergencyStop();
      };
      break;
  }
}

template <class Response>
Outcome collect(const std::vector<Response>& written, int device_calls) {
  Outcome out;
  out.device_calls = device_calls;
  for (const auto& r : written) {
    if (r.has_header() && !r.header().error_message().empty()) {
      EXPECT_FALSE(out.error) << "more than one error feedback";
      EXPECT_FALSE(r.header().success());
      EXPECT_TRUE(r.header().has_timestamp());
      out.error = r.header().error_message();
    } else {
      EXPECT_FALSE(out.error) << "a message after the error feedback";
      ++out.frames;
    }
  }
  return out;
}

TEST_F(ServerStreamTest, EveryStreamEndsTheWayItsPhaseRequires) {
  const std::string cam_cancel = "[gRPCCameraServiceImpl](GetRGBImageStream) context is cancelled,id=cam";
  const std::string cam_write = "[gRPCCameraServiceImpl] (stream->Write) failed,id=cam";
  const std::string cam_end = "[gRPCCameraServiceImpl] (GetRGBImageStream): end,id=cam";
  const std::string hand_cancel = "[gRPCDexHandServiceImpl] (GetSensorDataStream): cancelled,id=hand";
  const std::string hand_write = "[gRPCDexHandServiceImpl] (stream->Write) failed,id=hand";
  const std::string head_done = "StreamExpression finished for device: head";
  const std::string head_stop = "[Stream] Emergency stop requested. Terminating stream for device: head";
  const std::string head_error = "StreamExpression error: ";
  const std::vector<Row> rows = {
      // The camera releases its encoder on every way out, and reports a throw once.
      {Kind::kCamera, Phase::kCancelBeforeFirst, 0, {}, 0, {cam_cancel, cam_end}, {cam_write}, 1},
      {Kind::kCamera, Phase::kCancelDuring, 2, {}, 2, {cam_cancel, cam_end}, {cam_write}, 1},
      {Kind::kCamera, Phase::kWriteFails, 2, {}, 3, {cam_write, cam_end}, {cam_cancel}, 1},
      {Kind::kCamera, Phase::kDeviceThrows, 2, "device unplugged", 3, {}, {cam_end, cam_cancel, cam_write}, 1},
      // The tactile stream ends silently on a throw.
      {Kind::kTactile, Phase::kCancelBeforeFirst, 0, {}, 0, {hand_cancel}, {hand_write}},
      {Kind::kTactile, Phase::kCancelDuring, 2, {}, 2, {hand_cancel}, {hand_write}},
      {Kind::kTactile, Phase::kWriteFails, 2, {}, 3, {hand_write}, {hand_cancel}},
      {Kind::kTactile, Phase::kDeviceThrows, 2, {}, 3, {}, {hand_cancel, hand_write}},
      // The face-pose stream: a cancel before the first frame binds no head.
      {Kind::kHead, Phase::kCancelBeforeFirst, 0, {}, 0, {"StreamExpression finished for device: "}, {head_done}},
      {Kind::kHead, Phase::kCancelDuring, 2, {}, 2, {head_done}, {head_stop, head_error}},
      {Kind::kHead, Phase::kWriteFails, 2, {}, 3, {head_done}, {head_stop, head_error}},
      {Kind::kHead,
       Phase::kDeviceThrows,
       2,
       "device unplugged",
       3,
       {"StreamExpression error: device unplugged"},
       {head_done, head_stop}},
      {Kind::kHead, Phase::kEmergencyStop, 2, {}, 2, {head_stop, head_done}, {head_error}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(std::string(name(row.kind)) + ", " + name(row.phase));
    freshDevices();
    log_.clear();
    bool cancel = false;
    auto cancelled = [&] { return cancel; };
    Outcome out;
    switch (row.kind) {
      case Kind::kCamera: {
        FakeStream<tovak::api::GetRGBImageStreamCommand_Request, tovak::api::GetRGBImageStreamCommand_Feedback> s;
        s.clock = &clock_;
        s.requests = {tovak::test::request<tovak::api::GetRGBImageStreamCommand_Request>("cam")};
        arrange(row.phase, s, cam_log_, cancel, *head_);
        RgbStreamSession session(*dmgr_, "GetRGBImageStream");
        runServerStream(session, s, cancelled, clock_);
        out = collect(s.written, cam_log_.calls);
        EXPECT_EQ(cam_->count(CameraOp::startStreaming), 1);
        EXPECT_EQ(cam_->count(CameraOp::stopStreaming), row.stop_streaming);
        for (int i = 0; i < out.frames; ++i) EXPECT_EQ(s.written[static_cast<size_t>(i)].seq_no(), i);
        break;
      }
      case Kind::kTactile: {
        FakeStream<tovak::api::GetSensorDataStreamCommand_Request, tovak::api::GetSensorDataStreamCommand_Feedback> s;
        s.clock = &clock_;
        s.requests = {tovak::test::request<tovak::api::GetSensorDataStreamCommand_Request>("hand")};
        arrange(row.phase, s, hand_log_, cancel, *head_);
        TactileStreamSession session(*dmgr_);
        runServerStream(session, s, cancelled, clock_);
        out = collect(s.written, hand_log_.calls);
        for (const auto& m : s.written) EXPECT_EQ(m.sensor_size(), 17);
        break;
      }
      case Kind::kHead: {
        FakeStream<tovak::api::StreamFacialExpression_Request, tovak::api::StreamFacialExpression_Feedback> s;
        s.clock = &clock_;
        // Frames a full interval apart: every one is applied.
        s.read_gap = kHeadMinFrameInterval;
        s.requests.assign(6, tovak::test::request<tovak::api::StreamFacialExpression_Request>("head"));
        arrange(row.phase, s, head_log_, cancel, *head_);
        ExpressionStreamSession session(*dmgr_);
        runServerStream(session, s, cancelled, clock_);
        out = collect(s.written, head_log_.calls);
        break;
      }
    }
    EXPECT_EQ(out.frames, row.frames);
    EXPECT_EQ(out.error, row.error);
    EXPECT_EQ(out.device_calls, row.device_calls);
    for (const auto& text : row.logged) EXPECT_EQ(log_.count(text), 1) << text;
    for (const auto& text : row.not_logged) EXPECT_EQ(log_.count(text), 0) << text;
  }
}

// ------------------------------------------------------------ pacing

// Passes start one period apart however long the writes take; a pass that
// overruns its period makes the next one start at once, and the periods count
// from there (no burst of passes to catch up).
TEST_F(ServerStreamTest, SendingStreamsArePacedByDeadline) {
  struct Case {
    std::string name;
    int fps;                     // the camera's; 0: not reported
    Clock::duration write_time;  // every write
    int slow_write;              // this write (1-based) takes `slow_time` instead
    Clock::duration slow_time;
    std::vector<Clock::duration> starts;  // when each of the first passes fetched, from the stream's start
  };
  const auto P30 = std::chrono::nanoseconds(1s) / 30;
  const std::vector<Case> cases = {
      {"quick writes", 30, 2ms, 0, {}, {0 * P30, 1 * P30, 2 * P30, 3 * P30, 4 * P30}},
      {"writes taking most of the period", 30, 30ms, 0, {}, {0 * P30, 1 * P30, 2 * P30, 3 * P30, 4 * P30}},
      {"one write overruns by one and a half periods",
       30,
       2ms,
       2,
       P30 * 5 / 2,
       // The slow pass fetched at P and wrote until P + 1 ms (fetch) + 2.5 P.
       {0 * P30, 1 * P30, 1ms + P30 * 7 / 2, 1ms + P30 * 7 / 2 + P30, 1ms + P30 * 7 / 2 + 2 * P30}},
      {"a camera at 15 fps", 15, 2ms, 0, {}, {0 * P30, 2 * P30, 4 * P30, 6 * P30}},
      {"a camera that does not report its rate", 0, 2ms, 0, {}, {0ms, 33ms, 66ms, 99ms}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    freshDevices();
    fps_ = [&](int) { return c.fps; };
    fetch_time_ = 1ms;
    FakeStream<tovak::api::GetRGBImageStreamCommand_Request, tovak::api::GetRGBImageStreamCommand_Feedback> s;
    s.clock = &clock_;
    s.requests = {tovak::test::request<tovak::api::GetRGBImageStreamCommand_Request>("cam")};
    s.write_time = c.write_time;
    const int passes = static_cast<int>(c.starts.size());
    bool cancel = false;
    s.after_write = [&](int n) {
      if (n == c.slow_write) clock_.t += c.slow_time - c.write_time;
      if (n == passes) cancel = true;
    };
    const auto origin = clock_.now();
    RgbStreamSession session(*dmgr_, "GetRGBImageStream");
    runServerStream(
        session, s, [&] { return cancel; }, clock_);
    ASSERT_EQ(cam_log_.at.size(), c.starts.size());
    for (std::size_t i = 0; i < c.starts.size(); ++i) EXPECT_EQ(cam_log_.at[i] - origin, c.starts[i]) << "pass " << i;
  }
}

// A camera that changes its rate mid-stream paces the stream from its next
// frame on.
TEST_F(ServerStreamTest, CameraStreamFollowsTheCamerasRate) {
  fps_ = [](int n) { return n <= 2 ? 10 : 20; };
  FakeStream<tovak::api::GetDepthImageStreamCommand_Request, tovak::api::GetDepthImageStreamCommand_Feedback> s;
  s.clock = &clock_;
  s.requests = {tovak::test::request<tovak::api::GetDepthImageStreamCommand_Request>("cam")};
  bool cancel = false;
  s.after_write = [&](int n) { cancel = n == 5; };
  const auto origin = clock_.now();
  DepthStreamSession session(*dmgr_, "GetDepthImageStream");
  runServerStream(
      session, s, [&] { return cancel; }, clock_);
  std::vector<Clock::duration> starts;
  for (auto t : cam_log_.at) starts.push_back(t - origin);
  EXPECT_EQ(starts, (std::vector<Clock::duration>{0ms, 100ms, 200ms, 250ms, 300ms}));
}

// The tactile stream writes every 33 ms of simulated time; in one simulated
// second that is 31 messages (at 0, 33, ..., 990 ms) however slow each copy.
TEST_F(ServerStreamTest, TactileStreamSendsEveryThirtyThreeMilliseconds) {
  FakeStream<tovak::api::GetSensorDataStreamCommand_Request, tovak::api::GetSensorDataStreamCommand_Feedback> s;
  s.clock = &clock_;
  s.requests = {tovak::test::request<tovak::api::GetSensorDataStreamCommand_Request>("hand")};
  s.write_time = 5ms;
  const auto origin = clock_.now();
  bool cancel = false;
  TactileStreamSession session(*dmgr_);
  runServerStream(
      session, s, [&] { return cancel = clock_.since(origin) >= 1s; }, clock_);
  EXPECT_EQ(s.written.size(), 31u);
  for (std::size_t i = 0; i < hand_log_.at.size(); ++i)
    EXPECT_EQ(hand_log_.at[i] - origin, static_cast<int>(i) * kTactileStreamPeriod);
}

// Frames a client sends faster than the head takes them are dropped; a frame
// is applied once a full interval has passed since the last applied one (the
// first one counts from the start of the call).
TEST_F(ServerStreamTest, FacePoseStreamAppliesAtMostOneFramePerInterval) {
  struct Case {
    std::string name;
    std::vector<Clock::duration> gaps;     // before each frame
    std::vector<Clock::duration> applied;  // when frames were applied, from the start
  };
  const std::vector<Case> cases = {
      {"every 50 ms: every second frame", std::vector<Clock::duration>(8, 50ms), {100ms, 200ms, 300ms, 400ms}},
      {"every 100 ms: every frame", std::vector<Clock::duration>(4, 100ms), {100ms, 200ms, 300ms, 400ms}},
      // Arrivals at 130, 190, 235, 300 and 340 ms: a schedule of fixed frame
      // times would also take the one at 300 ms, 65 ms after the last.
      {"late frames count the interval from themselves", {130ms, 60ms, 45ms, 65ms, 40ms}, {130ms, 235ms, 340ms}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    freshDevices();
    struct GappedStream
        : FakeStream<tovak::api::StreamFacialExpression_Request, tovak::api::StreamFacialExpression_Feedback> {
      std::vector<Clock::duration> gaps;
      bool Read(tovak::api::StreamFacialExpression_Request* r) {
        if (reads < gaps.size()) read_gap = gaps[reads];
        return FakeStream::Read(r);
      }
    } s;
    s.clock = &clock_;
    s.gaps = c.gaps;
    s.requests.assign(c.gaps.size(), tovak::test::request<tovak::api::StreamFacialExpression_Request>("head"));
    const auto origin = clock_.now();
    ExpressionStreamSession session(*dmgr_);
    runServerStream(
        session, s, [] { return false; }, clock_);
    std::vector<Clock::duration> applied;
    for (auto t : head_log_.at) applied.push_back(t - origin);
    EXPECT_EQ(applied, c.applied);
    EXPECT_EQ(s.written.size(), c.applied.size()) << "one reply per applied frame";
  }
}

// ------------------------------------------------------------ real time

// The pacing wait on the real clock ends when the call is cancelled, not at
// the next frame time (a minute away here). The limit below only catches a
// wait that ignores the cancellation.
TEST(StreamPacerOnTheSteadyClock, AWaitEndsWhenTheCallIsCancelled) {
  SteadyStreamClock clock;
  StreamPacer<SteadyStreamClock> pacer(clock, 1min, clock.now());
  std::atomic<bool> cancel{false};
  std::atomic<bool> waiting{false};
  auto cancelled = [&] {
    waiting = true;
    return cancel.load();
  };
  std::thread canceller([&] {
    while (!waiting) std::this_thread::yield();
    cancel = true;
  });
  const auto start = Clock::now();
  EXPECT_FALSE(pacer.waitForNextPass(cancelled));
  const auto waited = Clock::now() - start;
  canceller.join();
  EXPECT_LT(waited, 30s);
  std::printf("pacing wait ended %.2f ms after it began, the cancellation coming at once\n",
              std::chrono::duration<double, std::milli>(waited).count());
}

TEST(StreamPacerOnTheSteadyClock, AWaitLastsUntilTheNextFrameTime) {
  SteadyStreamClock clock;
  const auto start = Clock::now();
  StreamPacer<SteadyStreamClock> pacer(clock, 20ms, start);
  auto never = [] { return false; };
  ASSERT_TRUE(pacer.waitForNextPass(never));
  ASSERT_TRUE(pacer.waitForNextPass(never));
  // Never early: two frame times after the start.
  EXPECT_GE(Clock::now() - start, 40ms);
}

}  // namespace
}  // namespace tovak::service

// Encoded streams of the simulated cameras, without gRPC in between.

#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <thread>
#include <vector>

#include "drivers/camera_sim/include/depth_video.h"
#include "drivers/camera_sim/include/h264_encoder.h"
#include "drivers/camera_sim/include/scene_renderer.h"
#include "drivers/camera_sim/include/simulated_camera.h"
#include "drivers/common/include/sim_clock.h"
#include "tests/unit/camera/camera_test_utils.h"
#include "tests/unit/camera/h264_decoder.h"

namespace tovak::test {
namespace {

using tovak::device::CameraState;
using tovak::device::RealsenseCamera;
using tovak::device::StreamFrameData;
using tovak::device::UVCCamera;
using tovak::device::sim::H264Encoder;
using tovak::device::sim::SimulatedCamera;
using tovak::sim::ManualClock;
using namespace std::chrono_literals;

std::string bytes(const std::vector<uint8_t>& v) { return std::string(v.begin(), v.end()); }

// The frame set the camera makes in the next period. Time moves only here,
// so the set is there when getEncodedFrame asks.
StreamFrameData nextFrame(tovak::device::AbstractCamera& cam, size_t& index, ManualClock& clock, int fps) {
  clock.advance(framePeriod(fps));
  StreamFrameData fd;
  cam.getEncodedFrame(fd, index);
  if (fd.rgbFrame.empty()) throw std::runtime_error("no frame set after one period");
  return fd;
}

// For a stream that has to wait for a key frame the camera makes later:
// getEncodedFrame waits on another thread while time moves here.
StreamFrameData frameWhileTimeMoves(tovak::device::AbstractCamera& cam, size_t& index, ManualClock& clock, int fps) {
  StreamFrameData fd;
  std::atomic<bool> done{false};
  std::string error;
  std::thread caller([&] {
    error = thrownText([&] { cam.getEncodedFrame(fd, index); });
    done = true;
  });
  clock.advanceUntil([&] { return done.load(); }, 10s, framePeriod(fps));
  caller.join();
  if (!error.empty()) throw std::runtime_error(error);
  if (fd.rgbFrame.empty()) throw std::runtime_error("no frame set within 10 s of camera time");
  return fd;
}

TEST(CameraStream, FramesDecodeFromTheFirstWhichIsAKeyFrameWithParameterSets) {
  auto clock = std::make_shared<ManualClock>();
  auto cam = makeCamera<RealsenseCamera>("rs", "width=\"320\" height=\"240\" gop=\"10\"", clock);
  cam->start();
  // Join in the middle of the camera's life, not at its first frame.
  clock->advance(200ms);
  ASSERT_TRUE(cam->startStreaming());
  H264Decoder color_dec, depth_dec;
  size_t index = 0;
  int color_keys = 0;
  std::chrono::system_clock::time_point previous{};
  for (int i = 0; i < 25; ++i) {
    SCOPED_TRACE(i);
    const StreamFrameData fd = nextFrame(*cam, index, *clock, 30);
    EXPECT_EQ(fd.codec, ".h264");
    EXPECT_EQ(fd.width, 320);
    EXPECT_EQ(fd.height, 240);
    EXPECT_FLOAT_EQ(fd.intrinsics.cx, 159.5f);
    ASSERT_FALSE(fd.depthFrame.empty());
    // Captured when rendered: one camera period apart, on the camera's clock.
    EXPECT_EQ(fd.capture_time, clock->toSystem(clock->now()));
    if (i > 0) {
      EXPECT_EQ(fd.capture_time - previous, framePeriod(30));
    }
    previous = fd.capture_time;
    if (i == 0) {
      EXPECT_TRUE(fd.bKey);
      EXPECT_TRUE(fd.depthKey);
    }
    if (fd.bKey) {
      ++color_keys;
      EXPECT_TRUE(hasNalUnit(bytes(fd.rgbFrame), 7)) << "SPS in front of every key frame";
      EXPECT_TRUE(hasNalUnit(bytes(fd.rgbFrame), 8)) << "PPS in front of every key frame";
      EXPECT_TRUE(hasNalUnit(bytes(fd.rgbFrame), 5)) << "key frames are IDR frames";
      EXPECT_TRUE(hasNalUnit(bytes(fd.depthFrame), 7));
    }
    const cv::Mat luma = color_dec.decode(bytes(fd.rgbFrame));
    ASSERT_EQ(luma.size(), cv::Size(320, 240));
    EXPECT_EQ(color_dec.lastWasKey(), fd.bKey);
    ASSERT_EQ(depth_dec.decode(bytes(fd.depthFrame)).size(), cv::Size(320, 240));
  }
  EXPECT_GE(color_keys, 3);  // the first, then every 10 frames
  cam->stopStreaming();
}

TEST(CameraStream, EveryStreamGetsEveryFrameOnceAndInOrder) {
  auto clock = std::make_shared<ManualClock>();
  auto cam = makeCamera<UVCCamera>("uvc", "width=\"160\" height=\"120\" fps=\"60\"", clock);
  cam->start();
  struct Viewer {
    int frames = 0;  // still to take
    size_t index = 0;
    H264Decoder dec;
    std::vector<size_t> seq;  // the camera's frame number, index - 1 after each delivery
    std::vector<std::string> data;
    bool first_key = false;
    bool open = false;
  };
  Viewer early, late;
  early.frames = 60;
  late.frames = 30;
  // Each period the camera makes one frame set and every open viewer takes
  // it; the late viewer opens 300 ms after the early one.
  for (int period = 0; early.frames > 0 || late.frames > 0; ++period) {
    for (Viewer* v : {&early, &late}) {
      const bool due = v == &early || period >= 18;
      if (due && !v->open && v->frames > 0) {
        cam->startStreaming();
        v->open = true;
      }
    }
    clock->advance(framePeriod(60));
    for (Viewer* v : {&early, &late}) {
      if (!v->open) continue;
      StreamFrameData fd;
      cam->getEncodedFrame(fd, v->index);
      ASSERT_FALSE(fd.rgbFrame.empty()) << "period " << period;
      if (v->seq.empty()) v->first_key = fd.bKey;
      v->seq.push_back(v->index - 1);
      v->data.push_back(bytes(fd.rgbFrame));
      v->dec.decode(v->data.back());
      if (--v->frames == 0) {
        cam->stopStreaming();
        v->open = false;
      }
    }
  }
  for (const Viewer* s : {&early, &late}) {
    EXPECT_TRUE(s->first_key);
    for (size_t i = 1; i < s->seq.size(); ++i) ASSERT_EQ(s->seq[i], s->seq[i - 1] + 1) << "frame " << i;
  }
  // Where the two streams overlap they received the very same frames.
  std::map<size_t, std::string> by_seq;
  for (size_t i = 0; i < early.seq.size(); ++i) by_seq[early.seq[i]] = early.data[i];
  int shared = 0;
  for (size_t i = 0; i < late.seq.size(); ++i) {
    auto it = by_seq.find(late.seq[i]);
    if (it == by_seq.end()) continue;
    ++shared;
    EXPECT_EQ(it->second, late.data[i]);
  }
  EXPECT_GT(shared, 10);
  EXPECT_FALSE([&] {
    CameraState s;
    cam->getState(s);
    return s.is_streaming;
  }());
}

TEST(CameraStream, AStreamThatFallsBehindTheRingRejoinsAtAKeyFrame) {
  auto clock = std::make_shared<ManualClock>();
  auto cam = makeCamera<UVCCamera>("uvc", "width=\"160\" height=\"120\" fps=\"60\" gop=\"600\"", clock);
  cam->start();
  cam->startStreaming();
  size_t index = 0;
  nextFrame(*cam, index, *clock, 60);
  const StreamFrameData second = nextFrame(*cam, index, *clock, 60);
  EXPECT_FALSE(second.bKey);
  const size_t before = index;
  // A second stream counts the frames produced meanwhile: more than the ring holds.
  {
    cam->startStreaming();
    size_t other = 0;
    for (size_t n = 0; n < 2 * SimulatedCamera::kRingFrames; ++n) nextFrame(*cam, other, *clock, 60);
    cam->stopStreaming();
  }
  const StreamFrameData after = frameWhileTimeMoves(*cam, index, *clock, 60);
  EXPECT_TRUE(after.bKey);
  EXPECT_GT(index, before + SimulatedCamera::kRingFrames);
  cam->stopStreaming();
}

// A viewer that fell behind costs the others nothing: it resumes at the
// newest key frame the ring holds instead of forcing one on every viewer.
TEST(CameraStream, ASlowViewerResumesAtAKeyFrameTheOthersAlreadyHad) {
  auto clock = std::make_shared<ManualClock>();
  auto cam = makeCamera<UVCCamera>("uvc", "width=\"160\" height=\"120\" fps=\"60\" gop=\"30\"", clock);
  cam->start();
  cam->startStreaming();
  cam->startStreaming();
  size_t fast = 0, slow = 0;
  clock->advance(framePeriod(60));
  StreamFrameData first;
  cam->getEncodedFrame(first, slow);
  cam->getEncodedFrame(first, fast);
  ASSERT_TRUE(first.bKey);
  const size_t start = fast - 1;
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    const size_t slow_before = slow;
    for (int n = 0; n < 100; ++n) {
      const StreamFrameData fd = nextFrame(*cam, fast, *clock, 60);
      // Key frames only where the interval puts them: none forced.
      EXPECT_EQ(fd.bKey, (fast - 1 - start) % 30 == 0) << "frame " << fast - 1;
    }
    // The slow viewer has missed more than the ring holds; its next frame is
    // there at once, without the clock moving.
    StreamFrameData late;
    cam->getEncodedFrame(late, slow);
    ASSERT_FALSE(late.rgbFrame.empty());
    EXPECT_TRUE(late.bKey);
    EXPECT_GT(slow, slow_before + SimulatedCamera::kRingFrames);
    EXPECT_LE(slow, fast);
  }
  cam->stopStreaming();
  cam->stopStreaming();
}

TEST(CameraStream, ANewViewersFirstFrameIsAKeyFrame) {
  struct Case {
    const char* when;
    bool other_viewer;    // another stream is open while this one joins
    bool after_a_viewer;  // a stream came and went (the camera rested since)
  };
  const Case cases[] = {
      {"first viewer of a started camera", false, false},
      {"first viewer after the last one left", false, true},
      {"a viewer joining another", true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.when);
    auto clock = std::make_shared<ManualClock>();
    auto cam = makeCamera<RealsenseCamera>("rs", "width=\"160\" height=\"120\" gop=\"1000\"", clock);
    cam->start();
    clock->advance(500ms);
    size_t other = 0;
    if (c.after_a_viewer || c.other_viewer) {
      cam->startStreaming();
      for (int i = 0; i < 5; ++i) nextFrame(*cam, other, *clock, 30);
    }
    if (c.after_a_viewer) {
      cam->stopStreaming();
      clock->advance(2s);
    }
    cam->startStreaming();
    size_t index = 0;
    const StreamFrameData fd = nextFrame(*cam, index, *clock, 30);
    EXPECT_TRUE(fd.bKey);
    EXPECT_TRUE(fd.depthKey);
    H264Decoder dec;
    EXPECT_EQ(dec.decode(bytes(fd.rgbFrame)).size(), cv::Size(160, 120));
    EXPECT_TRUE(dec.lastWasKey());
    if (c.other_viewer) {
      // The viewer already there goes on without a gap.
      const size_t seen = other;
      StreamFrameData next;
      cam->getEncodedFrame(next, other);
      EXPECT_EQ(other, seen + 1);
      EXPECT_EQ(bytes(next.rgbFrame), bytes(fd.rgbFrame));
      cam->stopStreaming();
    }
    cam->stopStreaming();
  }
}

// Encoding is the camera's main cost: it happens only for a stream or a
// recording, and stops when they end.
TEST(CameraIdle, EncodesOnlyWhileAStreamOrARecordingTakesFrames) {
  struct Case {
    const char* consumer;
    std::function<void(SimulatedCamera&)> open;
    std::function<void(SimulatedCamera&)> close;
  };
  const std::string path =
      (std::filesystem::temp_directory_path() / ("camidle-" + std::to_string(::getpid()) + ".mkv")).string();
  const Case cases[] = {
      {"stream", [](SimulatedCamera& c) { c.startStreaming(); }, [](SimulatedCamera& c) { c.stopStreaming(); }},
      {"recording", [&](SimulatedCamera& c) { c.startRecording(path); }, [](SimulatedCamera& c) { c.stopRecording(); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.consumer);
    auto clock = std::make_shared<ManualClock>();
    auto cam = makeCamera<UVCCamera>("uvc", "width=\"160\" height=\"120\"", clock);
    cam->start();
    cv::Mat image;
    tovak::device::Rs2Intrinsics k;
    const uint64_t idle_start = H264Encoder::imagesEncoded();
    for (int i = 0; i < 20; ++i) {
      cam->getRGBImage(image, k);  // single images are rendered, never encoded
      clock->advance(100ms);
    }
    EXPECT_EQ(H264Encoder::imagesEncoded(), idle_start) << "nobody watched";

    c.open(*cam);
    const uint64_t open_start = H264Encoder::imagesEncoded();
    clock->advance(framePeriod(30) * 10);
    EXPECT_EQ(H264Encoder::imagesEncoded() - open_start, 10u) << "one image per frame while taken";

    c.close(*cam);
    const uint64_t closed = H264Encoder::imagesEncoded();
    clock->advance(2s);
    EXPECT_EQ(H264Encoder::imagesEncoded(), closed) << "after the " << c.consumer << " ended";
    cam->stop();
  }
  std::filesystem::remove(path);
}

TEST(CameraStream, OpenStreamsAreCountedAndStopEndsThem) {
  auto clock = std::make_shared<ManualClock>();
  auto cam = makeCamera<RealsenseCamera>("rs", "width=\"160\" height=\"120\" fps=\"1\"", clock);
  auto streaming = [&] {
    CameraState s;
    cam->getState(s);
    return s.is_streaming;
  };
  cam->start();
  StreamFrameData fd;
  size_t index = 0;
  EXPECT_EQ(thrownText([&] { cam->getEncodedFrame(fd, index); }),
            "camera rs is not streaming: call startStreaming first");
  cam->startStreaming();
  cam->startStreaming();
  EXPECT_TRUE(streaming());
  cam->stopStreaming();
  EXPECT_TRUE(streaming());
  cam->stopStreaming();
  EXPECT_FALSE(streaming());
  cam->stopStreaming();  // one too many: harmless
  cam->startStreaming();
  EXPECT_TRUE(streaming());

  // A stream waiting for the next frame (the clock stands still here) is
  // woken by stop().
  nextFrame(*cam, index, *clock, 1);
  std::atomic<bool> done{false};
  std::string text;
  std::chrono::steady_clock::time_point ended;
  std::thread waiter([&] {
    text = thrownText([&] {
      for (int i = 0; i < 5; ++i) {
        StreamFrameData f;
        cam->getEncodedFrame(f, index);
      }
    });
    ended = std::chrono::steady_clock::now();
    done = true;
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  const auto stopped = std::chrono::steady_clock::now();
  cam->stop();
  waiter.join();
  EXPECT_EQ(text, "camera rs is not started");
  EXPECT_LT(ended - stopped, std::chrono::milliseconds(500));
  EXPECT_FALSE(streaming());
}

// The depth mapping survives coding: decoded luma * 32 is close to the depth.
TEST(DepthVideo, DepthRecoveredFromTheDecodedStreamIsCloseToTheTruth) {
  namespace sim = tovak::device::sim;
  const int w = 640, h = 480;
  const auto k = sim::pinholeIntrinsics(w, h, 69.0);
  sim::SceneRenderer scene(w, h, k);
  sim::H264Encoder::Options opt;
  opt.width = w;
  opt.height = h;
  opt.crf = 12;
  sim::H264Encoder enc(opt);
  H264Decoder dec;
  double sum = 0;
  int worst_frame_p99 = 0;
  long n = 0;
  for (int i = 0; i < 10; ++i) {
    cv::Mat color, depth;
    scene.render(i / 30.0, color, &depth);
    std::vector<uint8_t> out;
    enc.encodeToBytes(sim::depthToLuma(depth), false, out);
    const cv::Mat back = sim::lumaToDepth(dec.decode(bytes(out)));
    ASSERT_EQ(back.size(), depth.size());
    cv::Mat err;
    cv::absdiff(back, depth, err);
    std::vector<uint16_t> e(err.begin<uint16_t>(), err.end<uint16_t>());
    std::sort(e.begin(), e.end());
    worst_frame_p99 = std::max<int>(worst_frame_p99, e[e.size() * 99 / 100]);
    sum += cv::sum(err)[0];
    n += static_cast<long>(e.size());
  }
  const double mean = sum / n;
  std::printf("depth through H.264: mean error %.1f mm, worst 99th percentile %d mm\n", mean, worst_frame_p99);
  EXPECT_LT(mean, 25.0);
  EXPECT_LT(worst_frame_p99, 60);
}

}  // namespace
}  // namespace tovak::test

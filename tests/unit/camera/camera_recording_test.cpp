// Recording to video files.

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <vector>

#include "tests/unit/camera/camera_test_utils.h"
#include "tests/unit/camera/recording_probe.h"

namespace tovak::test {
namespace {

using tovak::device::CameraState;
using tovak::device::RealsenseCamera;
using tovak::device::UVCCamera;
using namespace std::chrono_literals;

// Recordings take their timestamps from the camera's clock: the tests move it
// and the files show exactly that much time.
class CameraRecording : public ::testing::Test {
 protected:
  // Each fixture owns a ManualClock and passes it to its cameras, so recorded time is exactly what
  // the test advances.
  std::shared_ptr<tovak::sim::ManualClock> clock_ = std::make_shared<tovak::sim::ManualClock>();
  // The directory name joins the process id and the test name, so concurrent runs and separate
  // tests never share files. It is created before each test and removed with its contents after.
  void SetUp() override {
    dir_ = std::filesystem::temp_directory_path() / ("camrec-" + std::to_string(::getpid()) + "-" +
                                                     ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::create_directories(dir_);
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }
  std::string file(const std::string& name) const { return (dir_ / name).string(); }
  // Reads is_recording through a getState snapshot.
  static bool recording(tovak::device::AbstractCamera& cam) {
    CameraState s;
    cam.getState(s);
    return s.is_recording;
  }

  std::filesystem::path dir_;
};

// A stale clip.mp4 holding text must be replaced. At the RealSense default of 30 fps, 1200 ms is
// about 36 frames. The bounds only demand more than 15 frames and 0.7 to 2.5 s, leaving room for
// encoder and container timing.
TEST_F(CameraRecording, WritesAPlayableFileInTheContainerOfTheExtension) {
  auto cam = makeCamera<RealsenseCamera>("rs", "width=\"320\" height=\"240\"", clock_);
  cam->start();
  std::ofstream(file("clip.mp4")) << "an older file of that name is replaced";
  for (const std::string name : {"clip.mp4", "clip.mkv"}) {
    SCOPED_TRACE(name);
    cam->startRecording(file(name));
    EXPECT_TRUE(recording(*cam));
    clock_->advance(1200ms);
    cam->stopRecording();
    EXPECT_FALSE(recording(*cam));
    const VideoFileInfo info = probeVideoFile(file(name));
    ASSERT_TRUE(info.opened) << info.error;
    EXPECT_EQ(info.codec, "h264");
    EXPECT_EQ(info.width, 320);
    EXPECT_EQ(info.height, 240);
    EXPECT_GT(info.duration_s, 0.7);
    EXPECT_LT(info.duration_s, 2.5);
    EXPECT_GT(info.frames, 15);
  }
  // Written under a temporary name and renamed: nothing else is left.
  std::vector<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(dir_)) names.push_back(e.path().filename().string());
  // Sorting makes the comparison independent of directory iteration order.
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"clip.mkv", "clip.mp4"}));
}

// A paused recording still reports is_recording. 600 + 600 ms are recorded of 2700 ms; the 2.0 s
// upper bound fails if the 1500 ms pause were kept.
TEST_F(CameraRecording, PausedTimeIsLeftOut) {
  auto cam = makeCamera<UVCCamera>("uvc", "width=\"160\" height=\"120\"", clock_);
  cam->start();
  cam->startRecording(file("paused.mkv"));
  clock_->advance(600ms);
  cam->pauseRecording();
  EXPECT_TRUE(recording(*cam));
  clock_->advance(1500ms);
  cam->resumeRecording();
  clock_->advance(600ms);
  cam->stopRecording();
  const VideoFileInfo info = probeVideoFile(file("paused.mkv"));
  ASSERT_TRUE(info.opened) << info.error;
  // 1.2 s recorded out of 2.7 s.
  EXPECT_GT(info.duration_s, 0.8);
  EXPECT_LT(info.duration_s, 2.0);
}

// Before start the refusal names the not-started camera. After start each bad path must be refused
// with a message naming it, and leave recording off.
TEST_F(CameraRecording, RefusalsNameTheCameraAndTheProblem) {
  auto cam = makeCamera<UVCCamera>("head_camera", "", clock_);
  EXPECT_EQ(thrownText([&] { cam->startRecording(file("a.mp4")); }), "camera head_camera is not started");
  cam->start();
  // The server may run as root: a link planted at the name must not make it
  // overwrite the link's target.
  const std::string target = file("precious.txt");
  std::ofstream(target) << "keep me";
  std::filesystem::create_symlink(target, file("link.mp4"));
  std::filesystem::create_directory(file("dir.mp4"));
  ASSERT_EQ(mkfifo(file("fifo.mkv").c_str(), 0600), 0);
  struct Case {
    std::string path;
    std::string expected;
  };
  // The cases are a symlink, a directory, a FIFO, an embedded NUL, an empty path, a missing parent
  // directory, and an unknown or absent extension.
  const Case cases[] = {
      {file("link.mp4"), "cannot record to '" + file("link.mp4") + "': it exists and is not a regular file"},
      {file("dir.mp4"), "cannot record to '" + file("dir.mp4") + "': it is a directory"},
      {file("fifo.mkv"), "cannot record to '" + file("fifo.mkv") + "': it exists and is not a regular file"},
      {file("a.mp4") + std::string("\0x.mkv", 6), "cannot record to '" + file("a.mp4") +
                                                      "...': the path contains a NUL byte at offset " +
                                                      std::to_string(file("a.mp4").size())},
      {"", "camera head_camera: recording path is empty"},
      {file("missing/dir/a.mp4"), "cannot open '" + file("missing/dir/a.mp4") + "' for writing"},
      {file("a.xyz"), "the file extension names no video container"},
      {file("noextension"), "the file extension names no video container"},
  };
  // Each expected text only has to appear within the message, since some refusals may add more
  // detail.
  for (const auto& c : cases) {
    const std::string text = thrownText([&] { cam->startRecording(c.path); });
    EXPECT_NE(text.find(c.expected), std::string::npos) << c.path << ": " << text;
    EXPECT_FALSE(recording(*cam));
  }
  std::ifstream kept(target);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(kept), {}), "keep me");
  // Nothing is left behind by a refusal.
  const auto entries = std::distance(std::filesystem::directory_iterator(dir_), std::filesystem::directory_iterator());
  // Four entries remain: precious.txt, link.mp4, dir.mp4 and fifo.mkv. No refused path, a.mp4 or
  // a.xyz included, left a file.
  EXPECT_EQ(entries, 4);
  // Each out-of-order call is refused with its own message. These are stop or pause without a
  // recording, a second start (which names the current file), resume when not paused, and a second
  // pause.
  EXPECT_EQ(thrownText([&] { cam->stopRecording(); }), "camera head_camera is not recording");
  EXPECT_EQ(thrownText([&] { cam->pauseRecording(); }), "camera head_camera is not recording");
  cam->startRecording(file("a.mp4"));
  EXPECT_EQ(thrownText([&] { cam->startRecording(file("b.mp4")); }),
            "camera head_camera is already recording to " + file("a.mp4"));
  EXPECT_EQ(thrownText([&] { cam->resumeRecording(); }), "recording of camera head_camera is not paused");
  cam->pauseRecording();
  EXPECT_EQ(thrownText([&] { cam->pauseRecording(); }), "recording of camera head_camera is already paused");
  cam->stopRecording();
}

// Two ways of ending must each leave a finished file: stop() ends the recording on the first
// camera, and plain destruction on the second, which is also streaming. The inner block ends both
// cameras before the files are probed. At least 0.2 s of the 500 ms must be in each file.
TEST_F(CameraRecording, StoppingOrDestroyingTheCameraFinishesTheFile) {
  {
    auto cam = makeCamera<UVCCamera>("uvc", "width=\"160\" height=\"120\"", clock_);
    cam->start();
    cam->startRecording(file("stopped.mp4"));
    clock_->advance(500ms);
    cam->stop();
    EXPECT_FALSE(recording(*cam));
    EXPECT_EQ(thrownText([&] { cam->stopRecording(); }), "camera uvc is not recording");
    auto destroyed = makeCamera<UVCCamera>("uvc2", "width=\"160\" height=\"120\"", clock_);
    destroyed->start();
    destroyed->startStreaming();
    destroyed->startRecording(file("destroyed.mkv"));
    clock_->advance(500ms);
  }  // destroyed without stop()
  for (const std::string name : {"stopped.mp4", "destroyed.mkv"}) {
    const VideoFileInfo info = probeVideoFile(file(name));
    ASSERT_TRUE(info.opened) << name << ": " << info.error;
    EXPECT_EQ(info.width, 160);
    EXPECT_GT(info.duration_s, 0.2) << name;
  }
}

}  // namespace
}  // namespace tovak::test

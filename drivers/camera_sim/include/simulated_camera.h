#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "devices/camera/abstract_camera.h"
#include "drivers/camera_sim/include/frame_source.h"
#include "drivers/camera_sim/include/video_codecs.h"
#include "drivers/common/include/fault_injector.h"
#include "drivers/common/include/settings_table.h"
#include "drivers/common/include/sim_clock.h"
#include "drivers/common/include/sim_loop.h"
#include "drivers/common/include/sim_world.h"

namespace tovak::device::sim {

// What tells the two simulated camera models apart.
struct CameraTraits {
  bool has_depth = false;       // delivers aligned depth (CV_16UC1, mm)
  bool device_setting = false;  // accepts `device` (a V4L2 path to capture from)
  bool serial_setting = false;  // accepts `serial` (kept, not used by the simulation)
  double default_hfov = 60.0;   // degrees
};

// Settings, each an XML attribute, a configuration-record field and an
// updateParams parameter of the same name (one table, one refusal wording).
struct CameraSettings {
  int width = 640;     // pixels, even, 16..3840
  int height = 480;    // pixels, even, 16..2160
  int fps = 30;        // frames per second, 1..120
  int gop = 30;        // key frame interval of the encoders, frames, 1..1000
  double hfov = 60.0;  // horizontal field of view, degrees, 20..150
  std::string device;  // UVC: V4L2 device to capture from; empty = the synthetic scene
  std::string serial;  // RealSense: serial number (informational)
  // What the single-image calls deliver (changeable while started).
  std::string color_pixel_type = "native";
  std::string depth_pixel_type = "native";  // depth cameras only
  std::string empty_image = "none";         // none, color; depth, both on depth cameras
};

// The engine of both simulated cameras.
//
// start() opens the frame source (the synthetic scene, or a V4L2 device) and
// starts a SimLoop at the camera's rate on the camera's clock. The loop works
// only while someone consumes frames: open streams (startStreaming /
// stopStreaming count references) and an unpaused recording have every frame
// rendered and encoded (streams) or written (recording); a client polling
// single images keeps frames rendered, not encoded, for kImageLinger after its
// last call. With nobody left the loop rests, the encoders are released and
// the freed memory goes back to the system (malloc_trim); the first frame after that comes
// from fresh encoders and is a key frame.
//
// Single images on a camera at rest are rendered on demand, at the clock's
// present time; a frame less than one period old is shared, not redrawn.
// While the loop runs, its newest frame is the answer.
// Images are handed out without a copy in the native pixel type: they share
// the camera's frame, which is never written after it is published, so
// callers must treat them as read-only.
//
// Encoded frame sets go to a ring of the last kRingFrames; getEncodedFrame
// hands them out in order, each stream through its own `index` (0 = joining).
// A joining stream starts at a key frame: the newest set when it is one, else
// a key frame forced for it. A stream that fell out of the ring resumes at the
// newest key frame the ring holds; it may force one at most once per key
// frame interval, so one slow viewer cannot fill every viewer's stream with
// key frames.
//
// Locks, always taken in this order: life_mtx_ (start, stop, recording
// control, setting changes) -> rec_mtx_ (the recorder) -> mtx_ (everything
// the loop publishes, and state_). The loop's step takes rec_mtx_ and mtx_,
// never life_mtx_; start and stop run the loop with neither held.
class SimulatedCamera : public AbstractCamera {
 public:
  static constexpr size_t kRingFrames = 64;
  // Longest time getEncodedFrame waits before returning with nothing.
  static constexpr std::chrono::milliseconds kFrameWait{1000};
  // Longest time an image call waits for the first frame of a V4L2 device.
  static constexpr std::chrono::milliseconds kFirstFrameWait{2000};
  // How long frames stay rendered after a single-image call.
  static constexpr std::chrono::seconds kImageLinger{1};

  ~SimulatedCamera() override;

  void init() override;
  void start() override;
  void stop() override;
  void updateParams(const std::pair<std::string, std::string>& param) override;

  void getRGBImage(cv::Mat& image, Rs2Intrinsics& intrinsics) override;
  void getDepthImage(cv::Mat& image, Rs2Intrinsics& intrinsics) override;
  void getRGBDImages(cv::Mat& color_image, cv::Mat& depth_image, Rs2Intrinsics& intrinsics) override;
  void startRecording(const std::string& path) override;
  void stopRecording() override;
  void pauseRecording() override;
  void resumeRecording() override;
  void getEncodedFrame(StreamFrameData& frame_data, size_t& index) override;
  bool startStreaming() override;
  void stopStreaming() override;
  Eigen::Vector3f get3DPointFromPixel(int u, int v) override;
  void getRGBImageAt(cv::Mat& image, Rs2Intrinsics& intrinsics,
                     std::chrono::system_clock::time_point& captured) override;
  void getDepthImageAt(cv::Mat& image, Rs2Intrinsics& intrinsics,
                       std::chrono::system_clock::time_point& captured) override;
  void getRGBDImagesAt(cv::Mat& color_image, cv::Mat& depth_image, Rs2Intrinsics& intrinsics,
                       std::chrono::system_clock::time_point& captured) override;

  CameraSettings settings();

 protected:
  using ClockPtr = std::shared_ptr<tovak::sim::SimClock>;
  using WorldPtr = std::shared_ptr<tovak::sim::World>;

  // From a device element: the settings are its attributes. A camera that
  // `world` places (a Camera element with its id) shows that world from its
  // mount; any other shows the rolling-ball room.
  SimulatedCamera(const XmlNode& cfg, CameraTraits traits, ClockPtr clock, WorldPtr world);
  // With default settings; a configuration record then sets its fields
  // through setFromRecord_.
  SimulatedCamera(const std::string& id, CameraTraits traits, ClockPtr clock, WorldPtr world);

  void setFromRecord_(const std::string& name, double value);
  void setFromRecord_(const std::string& name, const std::string& text);

  CameraState lockedState() override;

 private:
  using TimePoint = tovak::sim::SimClock::time_point;

  struct RawFrame {
    cv::Mat color;
    cv::Mat depth;
    Rs2Intrinsics intrinsics;
    TimePoint time{};  // the scene time it shows
  };
  struct EncodedSet {
    uint64_t seq = 0;
    std::vector<uint8_t> rgb;
    std::vector<uint8_t> depth;
    bool rgb_key = false;
    bool depth_key = false;
    TimePoint time{};
  };
  enum EmptyImage { kEmptyNone = 0, kEmptyColor = 1, kEmptyDepth = 2 };

  static tovak::device::SettingsTable<CameraSettings> makeTable_(const CameraTraits& traits);
  // Checks and applies one setting to `s`; throws in the shared wording.
  void applySetting_(CameraSettings& s, const std::string& name, const std::string& text, bool running) const;
  void adopt_(const CameraSettings& s);  // under mtx_
  std::string who_() const { return "camera " + id_; }

  void stop_();
  bool step_(TimePoint now);
  void encodeAndPublish_(const RawFrame& raw, uint64_t seq, bool force_key);
  void record_(const cv::Mat& color, TimePoint now);
  void wakeLoop_();

  void requireOpen_() const;  // under mtx_
  void requireDepth_() const;
  void refreshState_();  // under mtx_
  std::shared_ptr<const RawFrame> imageFrame_();
  cv::Mat colorImage_(const RawFrame& f);
  cv::Mat depthImage_(const RawFrame& f);

  const CameraTraits traits_;
  const ClockPtr clock_;
  const WorldPtr world_;
  const tovak::device::SettingsTable<CameraSettings> table_;
  // Only the operations that check for a fault: one for another name would
  // wait for a call that never comes.
  FaultInjector faults_{"init",
                        "start",
                        "stop",
                        "getRGBImage",
                        "getDepthImage",
                        "getRGBDImages",
                        "get3DPointFromPixel",
                        "getEncodedFrame",
                        "startStreaming",
                        "stopStreaming",
                        "startRecording",
                        "stopRecording",
                        "pauseRecording",
                        "resumeRecording"};

  std::mutex life_mtx_;
  std::mutex rec_mtx_;
  std::mutex rec_write_mtx_;  // one writer of the recorder at a time; taken without rec_mtx_
  mutable std::mutex mtx_;
  std::condition_variable frame_cv_;  // new frame set, new encoded set, stop, source failure

  // Guarded by mtx_.
  CameraSettings settings_;
  bool initialized_ = false;
  bool opened_ = false;
  uint64_t generation_ = 0;  // one per start()
  int width_ = 0;
  int height_ = 0;
  int fps_ = 0;
  int gop_ = 0;
  TimePoint t0_{};
  tovak::sim::SimClock::duration period_{};
  Rs2Intrinsics intrinsics_;
  std::shared_ptr<FrameSource> source_;
  bool paced_ = false;
  std::shared_ptr<const RawFrame> latest_;
  TimePoint images_until_{};  // a single-image client was seen recently
  uint64_t next_seq_ = 1;
  int streams_ = 0;
  bool recording_ = false;  // a recorder takes frames (not paused)
  bool key_requested_ = false;
  uint64_t lag_key_seq_ = 0;  // the last key frame forced for a stream that fell behind
  std::deque<std::shared_ptr<const EncodedSet>> ring_;
  std::string source_error_;
  int color_type_ = -1;  // forced pixel type of single images; -1 = native
  int depth_type_ = -1;
  int empty_ = kEmptyNone;

  // Guarded by rec_mtx_.
  std::shared_ptr<VideoFile> recorder_;  // shared with the frame being written
  bool rec_paused_ = false;
  TimePoint rec_start_{};
  TimePoint pause_start_{};
  tovak::sim::SimClock::duration paused_total_{};

  // Used by the loop's step only (and by stop() once the loop has stopped).
  std::unique_ptr<FrameEncoder> color_enc_;
  std::unique_ptr<FrameEncoder> depth_enc_;
  bool had_consumers_ = false;  // the previous step encoded or recorded

  // Created by the first start(), kept until destruction so that callers may
  // wake it without a lock.
  std::unique_ptr<tovak::sim::SimLoop> loop_;
};

}  // namespace tovak::device::sim

/*
 * Fakes of a camera, a dexterous hand and a robot whose outputs and failures all come from one
 * shared atomic byte read through FuzzKnobs. That byte must be set before a device method is
 * called, and each method reads it again on every call. Every overridden method first calls
 * maybeFail, so when a throw is chosen no output argument is written. Otherwise sizes, pixel
 * types, flags and numbers are derived from the count, pixel and number helpers, including
 * negative, NaN, infinite and integer-limit values.
 */
#pragma once

// Fake devices for the service fuzzer. What they report and whether they
// fail is chosen by the fuzz input (FuzzKnobs), so the fuzzer reaches every
// conversion and error path of the services, not only the happy one.

#include <atomic>
#include <cmath>
#include <limits>
#include <stdexcept>
#include <string>
#include <vector>

#include <opencv2/core.hpp>

#include "devices/camera/abstract_camera.h"
#include "devices/dexhand/abstract_dexhand.h"
#include "devices/robot/abstract_robot.h"

namespace tovak::fuzz {

// One byte of the input, read by the fakes from any gRPC worker thread.
//   bits 0-1  failure: 1 std::runtime_error with a long text, 2 a non-std throw
//   bits 2-4  camera pixel type (see kPixelTypes), 7 = empty image
//   bits 5-7  size of reported lists (joints, hand error texts, frame bytes)
struct FuzzKnobs {
  // A function-local static, so it is initialised on first use; until it is set, the value 0 means
  // no failure, pixel type CV_8UC3 and empty lists.
  static std::atomic<unsigned>& bits() {
    static std::atomic<unsigned> b{0};
    return b;
  }
  static unsigned failure() { return bits() & 3u; }
  static unsigned pixel() { return (bits() >> 2) & 7u; }
  // Example: byte 0xA5 gives failure 1, pixel (165 >> 2) & 7 = 1 and count 165 >> 5 = 5.
  static unsigned count() { return (bits() >> 5) & 7u; }
  // A failure value of 0 or 3 throws nothing, so two of the four settings take the normal path.
  static void maybeFail(const char* what) {
    if (failure() == 1) throw std::runtime_error(std::string(300, 'e') + " " + what);
    if (failure() == 2) throw 42;
  }
  // NaN and infinities reach the conversions too.
  static double number(unsigned i) {
    // Adding i makes neighbouring indices get different kinds of value. With count 0, i = 0 gives
    // NaN, while with count 2, i = 1 gives (2 + 1) % 4 = 3, so 0.5.
    switch ((count() + i) % 4) {
      case 0:
        return std::numeric_limits<double>::quiet_NaN();
      case 1:
        return std::numeric_limits<double>::infinity();
      case 2:
        return -1e300;
      default:
        return 0.5 * i;
    }
  }
};

inline cv::Mat fuzzImage() {
  static const int kPixelTypes[] = {CV_8UC3, CV_8UC1, CV_16UC1, CV_32FC1, CV_8UC4, CV_16UC3, CV_64FC1};
  const unsigned p = FuzzKnobs::pixel();
  // The table has seven entries, so 7 is the only pixel value that falls outside it and it yields
  // an empty Mat.
  if (p >= 7) return {};
  // The image has 3 rows and 2 + count columns, with every channel set to 7; for example, count 5
  // gives a 3x7 image.
  return cv::Mat(3, 2 + static_cast<int>(FuzzKnobs::count()), kPixelTypes[p], cv::Scalar::all(7));
}

class FuzzCamera : public tovak::device::AbstractCamera {
 public:
  void start() override { FuzzKnobs::maybeFail("start"); }
  void stop() override { FuzzKnobs::maybeFail("stop"); }
  void getRGBImage(cv::Mat& image, tovak::device::Rs2Intrinsics& in) override {
    FuzzKnobs::maybeFail("getRGBImage");
    image = fuzzImage();
    in.fx = static_cast<float>(FuzzKnobs::number(1));
  }
  void getDepthImage(cv::Mat& image, tovak::device::Rs2Intrinsics&) override {
    FuzzKnobs::maybeFail("getDepthImage");
    image = fuzzImage();
  }
  void getRGBDImages(cv::Mat& color, cv::Mat& depth, tovak::device::Rs2Intrinsics&) override {
    FuzzKnobs::maybeFail("getRGBDImages");
    color = fuzzImage();
    depth = fuzzImage();
  }
  void startRecording(const std::string&) override { FuzzKnobs::maybeFail("startRecording"); }
  void stopRecording() override { FuzzKnobs::maybeFail("stopRecording"); }
  void pauseRecording() override { FuzzKnobs::maybeFail("pauseRecording"); }
  void resumeRecording() override { FuzzKnobs::maybeFail("resumeRecording"); }
  void getEncodedFrame(tovak::device::StreamFrameData& fd, size_t& index) override {
    FuzzKnobs::maybeFail("getEncodedFrame");
    ++index;
    // The length is count * 3 + 1, or count * 3 when the pixel value is 7. With count 0 and pixel
    // 7, the frame is empty.
    fd.rgbFrame.assign(FuzzKnobs::count() * 3 + (FuzzKnobs::pixel() == 7 ? 0 : 1), 0x41);  // 7: nothing new
    fd.depthFrame.assign(FuzzKnobs::count(), 0x42);
    // The index is incremented first, so the key flag alternates between calls and the first call
    // passed index 0 reports a key frame.
    fd.bKey = (index & 1) != 0;
    // A count of 0 gives a width of -1.
    fd.width = static_cast<int>(FuzzKnobs::count()) - 1;
    fd.height = 3;
    fd.fps = 30;
  }
  bool startStreaming() override {
    FuzzKnobs::maybeFail("startStreaming");
    // A pixel value of 6 makes streaming refuse to start without throwing.
    return FuzzKnobs::pixel() != 6;
  }
  void stopStreaming() override { FuzzKnobs::maybeFail("stopStreaming"); }
  Eigen::Vector3f get3DPointFromPixel(int, int) override {
    FuzzKnobs::maybeFail("get3DPointFromPixel");
    const float v = static_cast<float>(FuzzKnobs::number(0));
    return {v, v, v};
  }
};

class FuzzHand : public tovak::device::AbstractDexHand {
 public:
  FuzzHand() { hand_tactile_sensors_.init(); }
  void stop() override { FuzzKnobs::maybeFail("stop"); }
  void getState(tovak::device::DexHandState& state) override {
    FuzzKnobs::maybeFail("getState");
    // The low bit of count decides whether the hand reports itself initialised.
    state.is_initialized = FuzzKnobs::count() & 1;
    int i = 0;
    for (auto& h : state.hands) {
      h.angle = -1000 + i;
      // Each hand is offset by its index from the int limits, so the first hand reports exactly
      // the maximum force and the minimum position.
      h.force = std::numeric_limits<int>::max() - i;
      h.position = std::numeric_limits<int>::min() + i;
      h.error = i++;
      // Each hand gets count copies of the text "fault".
      h.error_message.assign(FuzzKnobs::count(), "fault");
    }
  }
  void setPositions(const std::vector<int>&) override { FuzzKnobs::maybeFail("setPositions"); }
  void setAngles(const std::vector<int>&) override { FuzzKnobs::maybeFail("setAngles"); }
  void setVelocities(const std::vector<int>&) override { FuzzKnobs::maybeFail("setVelocities"); }
  void setPresetAct(int) override { FuzzKnobs::maybeFail("setPresetAct"); }
  void execPresetAct(int) override { FuzzKnobs::maybeFail("execPresetAct"); }
  void setForce(const std::vector<int>&) override { FuzzKnobs::maybeFail("setForce"); }
  // Written once at construction and only read afterwards.
  tovak::device::HandTactileSensors& getSensorData() override { return hand_tactile_sensors_; }
  tovak::device::HandTactileSensors sensorSnapshot() override {
    FuzzKnobs::maybeFail("sensorSnapshot");
    // Returns by value, so the caller gets a copy of the data set up in the constructor.
    return hand_tactile_sensors_;
  }
};

class FuzzRobot : public tovak::device::AbstractRobot {
 public:
  FuzzRobot() : AbstractRobot(XmlNode()) {}
  void stop() override { FuzzKnobs::maybeFail("stop"); }
  void torqueOn() override { FuzzKnobs::maybeFail("torqueOn"); }
  void torqueOff() override { FuzzKnobs::maybeFail("torqueOff"); }
  void eStop() override { FuzzKnobs::maybeFail("eStop"); }
  void moveJ(std::vector<tovak::device::JointPoint>&, double, double) override { FuzzKnobs::maybeFail("moveJ"); }
  void moveL(const std::string&, const std::string&, tovak::msgs::Pose3d, double, double) override {
    FuzzKnobs::maybeFail("moveL");
  }
  void speedJ(std::string&, tovak::device::RobotJointIndexDirection dir, double, double) override {
    seen_ = dir;  // a load of the enumeration: UBSan checks its value
    FuzzKnobs::maybeFail("speedJ");
  }
  void speedL(tovak::device::RobotCartesian axis, tovak::device::RobotJointIndexDirection dir, double,
              double) override {
    // Both enumerations are packed into one number; for example, axis 2 and direction 1 give 201.
    // They are stored before maybeFail, so this happens even on a throwing call.
    seen_ = static_cast<int>(axis) * 100 + static_cast<int>(dir);
    FuzzKnobs::maybeFail("speedL");
  }
  void getJointsState(std::vector<tovak::device::JointState>& states) override {
    FuzzKnobs::maybeFail("getJointsState");
    // The joint list holds 0 to 7 entries.
    states.resize(FuzzKnobs::count());
    for (unsigned i = 0; i < states.size(); ++i) {
      // The first joint always has an empty name.
      states[i].name = i == 0 ? "" : "joint_" + std::to_string(i);
      states[i].position = FuzzKnobs::number(i);
      states[i].velocity = FuzzKnobs::number(i + 1);
    }
  }
  tovak::msgs::Pose3d fk(const std::string&, const std::string&) override {
    FuzzKnobs::maybeFail("fk");
    tovak::msgs::Pose3d p;
    p.mutable_position()->set_x(FuzzKnobs::number(0));
    p.mutable_euler()->set_rz(FuzzKnobs::number(1));
    return p;
  }

 private:
  // Atomic because gRPC worker threads may call the speed methods at the same time.
  std::atomic<int> seen_{0};
};

}  // namespace tovak::fuzz

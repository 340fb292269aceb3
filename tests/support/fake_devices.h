#pragma once

// One recording fake per device kind, for service tests: each records the
// calls it receives (by the name of the device operation, with its argument
// where one matters), and can be told to throw a std::exception, to throw
// something else, or to fail one call only. Tests that need a device to
// behave (scripted frames, timing) derive from these.

#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include "devices/biohead/abstract_biohead.h"
#include "devices/camera/abstract_camera.h"
#include "devices/dexhand/abstract_dexhand.h"
#include "devices/microphone/abstract_microphone.h"
#include "devices/robot/abstract_robot.h"
#include "devices/speaker/abstract_speaker.h"

namespace tovak::test {

class CallRecorder {
 public:
  std::vector<std::string> calls() const {
    std::lock_guard<std::mutex> lk(mtx_);
    return calls_;
  }
  // Forgets the recorded calls and every failure setting.
  void reset() {
    std::lock_guard<std::mutex> lk(mtx_);
    calls_.clear();
    fail_text_.clear();
    fail_nonstd_ = false;
    fail_call_.clear();
  }
  // Every later call throws std::runtime_error(text); empty: none.
  void failWith(const std::string& text) {
    std::lock_guard<std::mutex> lk(mtx_);
    fail_text_ = text;
  }
  // Every later call throws an int.
  void failNonStd() {
    std::lock_guard<std::mutex> lk(mtx_);
    fail_nonstd_ = true;
  }
  // Only `call` (the text it is recorded as) throws std::runtime_error(text).
  void failCall(const std::string& call, const std::string& text) {
    std::lock_guard<std::mutex> lk(mtx_);
    fail_call_ = call;
    fail_call_text_ = text;
  }

 protected:
  void enter(const std::string& call) {
    std::lock_guard<std::mutex> lk(mtx_);
    calls_.push_back(call);
    if (fail_nonstd_) throw 42;
    if (!fail_text_.empty()) throw std::runtime_error(fail_text_);
    if (call == fail_call_) throw std::runtime_error(fail_call_text_);
  }

 private:
  mutable std::mutex mtx_;
  std::vector<std::string> calls_;
  std::string fail_text_;
  bool fail_nonstd_ = false;
  std::string fail_call_;
  std::string fail_call_text_;
};

class FakeSpeaker : public tovak::device::AbstractSpeaker, public CallRecorder {
 public:
  FakeSpeaker() : AbstractSpeaker(XmlNode()) {}
  tovak::device::SpeakerState reported{};
  int volume_reported = 0;

  void start() override { enter("start"); }
  void stop() override { enter("stop"); }
  void updateParams(const std::pair<std::string, std::string>& p) override {
    enter("updateParams:" + p.first + "=" + p.second);
  }
  void getState(tovak::device::SpeakerState& state) override {
    enter("getState");
    state = reported;
  }
  void play(const std::string& path) override { enter("play:" + path); }
  void setVolume(int volume) override { enter("setVolume:" + std::to_string(volume)); }
  int getVolume() override {
    enter("getVolume");
    return volume_reported;
  }
  void pause() override { enter("pause"); }
  void resume() override { enter("resume"); }
};

class FakeMicrophone : public tovak::device::AbstractMicrophone, public CallRecorder {
 public:
  FakeMicrophone() : AbstractMicrophone(XmlNode()) {}
  tovak::device::MicrophoneState reported{};
  int volume_reported = 0;

  void start() override { enter("start"); }
  void stop() override { enter("stop"); }
  void updateParams(const std::pair<std::string, std::string>& p) override {
    enter("updateParams:" + p.first + "=" + p.second);
  }
  void getState(tovak::device::MicrophoneState& state) override {
    enter("getState");
    state = reported;
  }
  void startRecording(const std::string& path) override { enter("startRecording:" + path); }
  void stopRecording() override { enter("stopRecording"); }
  void pause() override { enter("pause"); }
  void resume() override { enter("resume"); }
  void setVolume(int volume) override { enter("setVolume:" + std::to_string(volume)); }
  int getVolume() override {
    enter("getVolume");
    return volume_reported;
  }
};

class FakeCamera : public tovak::device::AbstractCamera, public CallRecorder {
 public:
  tovak::device::CameraState reported{};
  // What the image calls return: types every image call accepts.
  cv::Mat color = cv::Mat(2, 3, CV_8UC3, cv::Scalar(1, 2, 3));
  cv::Mat depth = cv::Mat(2, 3, CV_16UC1, cv::Scalar(7));

  void start() override { enter("start"); }
  void stop() override { enter("stop"); }
  tovak::device::CameraState lockedState() override {
    enter("getState");
    return reported;
  }
  void getRGBImage(cv::Mat& image, tovak::device::Rs2Intrinsics&) override {
    enter("getRGBImage");
    image = color;
  }
  void getDepthImage(cv::Mat& image, tovak::device::Rs2Intrinsics&) override {
    enter("getDepthImage");
    image = depth;
  }
  void getRGBDImages(cv::Mat& c, cv::Mat& d, tovak::device::Rs2Intrinsics&) override {
    enter("getRGBDImages");
    c = color;
    d = depth;
  }
  void startRecording(const std::string& path) override { enter("startRecording:" + path); }
  void stopRecording() override { enter("stopRecording"); }
  void pauseRecording() override { enter("pauseRecording"); }
  void resumeRecording() override { enter("resumeRecording"); }
  void getEncodedFrame(tovak::device::StreamFrameData&, size_t&) override { enter("getEncodedFrame"); }
  bool startStreaming() override {
    enter("startStreaming");
    return true;
  }
  void stopStreaming() override { enter("stopStreaming"); }
  Eigen::Vector3f get3DPointFromPixel(int, int) override {
    enter("get3DPointFromPixel");
    return {};
  }
};

class FakeHead : public tovak::device::AbstractBiohead, public CallRecorder {
 public:
  FakeHead() : AbstractBiohead(XmlNode()) {}
  void stop() override { enter("stop"); }
  void getState(tovak::device::RobotState&) override { enter("getState"); }
  void eStop() override { enter("eStop"); }
  void setExpressionPose(tovak::device::FacialExpressionState&, double, double) override { enter("setExpressionPose"); }
  void streamFacialPose(tovak::device::FacialExpressionState&, double, double) override { enter("streamFacialPose"); }
  void speakstart() override { enter("speakstart"); }
  void speakstop() override { enter("speakstop"); }
  void expressionHappy() override { enter("expressionHappy"); }
  void expressionSurprised() override { enter("expressionSurprised"); }
  void expressionTired() override { enter("expressionTired"); }
  void expressionAngry() override { enter("expressionAngry"); }
  void expressionSadness() override { enter("expressionSadness"); }
  void expressionYawn() override { enter("expressionYawn"); }
};

class FakeHand : public tovak::device::AbstractDexHand, public CallRecorder {
 public:
  FakeHand() { sensors.init(); }
  tovak::device::DexHandState reported{};
  tovak::device::HandTactileSensors sensors;

  void start() override { enter("start"); }
  void stop() override { enter("stop"); }
  void updateParams(const std::pair<std::string, std::string>& p) override {
    enter("updateParams:" + p.first + "=" + p.second);
  }
  void getState(tovak::device::DexHandState& state) override {
    enter("getState");
    state = reported;
  }
  void setPositions(const std::vector<int>& v) override { enter("setPositions" + list(v)); }
  void setAngles(const std::vector<int>& v) override { enter("setAngles" + list(v)); }
  void setVelocities(const std::vector<int>& v) override { enter("setVelocities" + list(v)); }
  void setPresetAct(int act) override { enter("setPresetAct:" + std::to_string(act)); }
  void execPresetAct(int act) override { enter("execPresetAct:" + std::to_string(act)); }
  void setForce(const std::vector<int>& v) override { enter("setForce" + list(v)); }
  tovak::device::HandTactileSensors& getSensorData() override {
    enter("getSensorData");
    return sensors;
  }
  tovak::device::HandTactileSensors sensorSnapshot() override {
    enter("sensorSnapshot");
    return sensors;
  }

 private:
  // ":1,2,3"; empty for no values.
  static std::string list(const std::vector<int>& v) {
    std::string out;
    for (size_t i = 0; i < v.size(); ++i) out += (i == 0 ? ":" : ",") + std::to_string(v[i]);
    return out;
  }
};

// Only what the robot service reaches is recorded.
class FakeRobot : public tovak::device::AbstractRobot, public CallRecorder {
 public:
  FakeRobot() : AbstractRobot(XmlNode()) {}
  std::vector<tovak::device::JointState> states;
  tovak::msgs::Pose3d pose;

  void start() override { enter("start"); }
  void stop() override { enter("stop"); }
  void updateParams(const std::pair<std::string, std::string>& p) override {
    enter("updateParams:" + p.first + "=" + p.second);
  }
  void torqueOn() override { enter("torqueOn"); }
  void torqueOff() override { enter("torqueOff"); }
  void moveJ(std::vector<tovak::device::JointPoint>&, double, double) override { enter("moveJ"); }
  void moveL(const std::string& base, const std::string& link, tovak::msgs::Pose3d, double, double) override {
    enter("moveL:" + base + ">" + link);
  }
  void speedJ(std::string& joint, tovak::device::RobotJointIndexDirection, double, double) override {
    enter("speedJ:" + joint);
  }
  void speedL(tovak::device::RobotCartesian, tovak::device::RobotJointIndexDirection, double, double) override {
    enter("speedL:" + toolFrame());
  }
  void getJointsState(std::vector<tovak::device::JointState>& out) override {
    enter("getJointsState");
    out = states;
  }
  tovak::msgs::Pose3d fk(const std::string& base, const std::string& link) override {
    enter("fk:" + base + ">" + link);
    return pose;
  }
};

}  // namespace tovak::test

#pragma once

// One recording fake per device kind, for service tests: each records the
// calls it receives (by the name of the device operation, with its argument
// where one matters), and can be scripted per operation: to throw a
// std::exception, to throw something else, to fail one call only, or to run
// any action (wait, look at the device) when the operation is called. Fakes
// whose operations return data take it from public members or from a
// per-operation script.

#include <algorithm>
#include <atomic>
#include <chrono>
#include <deque>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <utility>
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
  // How many calls of `op` were recorded (a call's op is its text up to the
  // first ':').
  int count(const std::string& op) const {
    std::lock_guard<std::mutex> lk(mtx_);
    const auto it = counts_.find(op);
    return it == counts_.end() ? 0 : it->second;
  }
  // Forgets the recorded calls, every failure setting and every action.
  void reset() {
    std::lock_guard<std::mutex> lk(mtx_);
    calls_.clear();
    counts_.clear();
    fail_text_.clear();
    fail_nonstd_ = false;
    fail_call_.clear();
    actions_.clear();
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
  // Every later call of `op` runs `action` once it is recorded, on the
  // calling thread and with no lock of the fake held (it may wait, look at
  // the device, or throw anything). An empty action removes the one set.
  void onCall(const std::string& op, std::function<void()> action) { setAction(op, std::move(action), false); }
  // The same for the next call of `op` only.
  void onNextCall(const std::string& op, std::function<void()> action) { setAction(op, std::move(action), true); }
  // Every later call of `op` throws std::runtime_error(text); empty: none.
  void failOn(const std::string& op, const std::string& text) {
    setAction(op, text.empty() ? std::function<void()>() : thrower(text), false);
  }
  // Only the next call of `op` throws std::runtime_error(text).
  void failNext(const std::string& op, const std::string& text) { setAction(op, thrower(text), true); }

 protected:
  // Records `call`, applies the failure settings and runs the action set for
  // its op. Returns how many calls of that op there were, this one included.
  int enter(const std::string& call) {
    std::function<void()> action;
    int n = 0;
    {
      std::lock_guard<std::mutex> lk(mtx_);
      calls_.push_back(call);
      const std::string op = opOf(call);
      n = ++counts_[op];
      if (fail_nonstd_) throw 42;
      if (!fail_text_.empty()) throw std::runtime_error(fail_text_);
      if (call == fail_call_) throw std::runtime_error(fail_call_text_);
      auto it = actions_.find(op);
      if (it != actions_.end()) {
        action = it->second.action;
        if (it->second.once) actions_.erase(it);
      }
    }
    if (action) action();
    return n;
  }

 private:
  struct Action {
    std::function<void()> action;
    bool once = false;
  };
  static std::string opOf(const std::string& call) { return call.substr(0, call.find(':')); }
  static std::function<void()> thrower(const std::string& text) {
    return [text] { throw std::runtime_error(text); };
  }
  void setAction(const std::string& op, std::function<void()> action, bool once) {
    std::lock_guard<std::mutex> lk(mtx_);
    if (action) {
      actions_[op] = Action{std::move(action), once};
    } else {
      actions_.erase(op);
    }
  }

  mutable std::mutex mtx_;
  std::vector<std::string> calls_;
  std::map<std::string, int> counts_;  // by op
  std::string fail_text_;
  bool fail_nonstd_ = false;
  std::string fail_call_;
  std::string fail_call_text_;
  std::map<std::string, Action> actions_;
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
  // What the image calls return: types every image call accepts. The
  // intrinsics are filled in before a scripted failure, as a driver that
  // fails late would.
  cv::Mat color = cv::Mat(2, 3, CV_8UC3, cv::Scalar(1, 2, 3));
  cv::Mat depth = cv::Mat(2, 3, CV_16UC1, cv::Scalar(7));
  tovak::device::Rs2Intrinsics intrinsics{};
  // The last path startRecording was given.
  std::string recorded_path = "<none>";

  // getEncodedFrame hands out the scripted frames in order; with none left it
  // delivers an empty frame set and leaves the index alone.
  void script(tovak::device::StreamFrameData fd) { push(Encoded{std::move(fd), "", false}); }
  // The next scripted getEncodedFrame throws std::runtime_error(text).
  void scriptThrow(const std::string& text) { push(Encoded{{}, text, false}); }
  // The next scripted getEncodedFrame throws an int.
  void scriptNonStdThrow() { push(Encoded{{}, "", true}); }

  void start() override { enter("start"); }
  void stop() override { enter("stop"); }
  tovak::device::CameraState lockedState() override {
    enter("getState");
    return reported;
  }
  void getRGBImage(cv::Mat& image, tovak::device::Rs2Intrinsics& k) override {
    k = intrinsics;
    enter("getRGBImage");
    image = color;
  }
  void getDepthImage(cv::Mat& image, tovak::device::Rs2Intrinsics& k) override {
    k = intrinsics;
    enter("getDepthImage");
    image = depth;
  }
  void getRGBDImages(cv::Mat& c, cv::Mat& d, tovak::device::Rs2Intrinsics& k) override {
    k = intrinsics;
    enter("getRGBDImages");
    c = color;
    d = depth;
  }
  void startRecording(const std::string& path) override {
    enter("startRecording:" + path);
    recorded_path = path;
  }
  void stopRecording() override { enter("stopRecording"); }
  void pauseRecording() override { enter("pauseRecording"); }
  void resumeRecording() override { enter("resumeRecording"); }
  void getEncodedFrame(tovak::device::StreamFrameData& fd, size_t& index) override {
    enter("getEncodedFrame");
    Encoded e;
    {
      std::lock_guard<std::mutex> lk(script_mtx_);
      if (script_.empty()) {
        fd = tovak::device::StreamFrameData();
        return;
      }
      e = std::move(script_.front());
      script_.pop_front();
    }
    if (e.non_std) throw 42;
    if (!e.throw_text.empty()) throw std::runtime_error(e.throw_text);
    fd = std::move(e.fd);
    ++index;
  }
  bool startStreaming() override {
    enter("startStreaming");
    return true;
  }
  void stopStreaming() override { enter("stopStreaming"); }
  Eigen::Vector3f get3DPointFromPixel(int, int) override {
    enter("get3DPointFromPixel");
    return {};
  }

 private:
  struct Encoded {
    tovak::device::StreamFrameData fd;
    std::string throw_text;
    bool non_std = false;
  };
  void push(Encoded e) {
    std::lock_guard<std::mutex> lk(script_mtx_);
    script_.push_back(std::move(e));
  }
  std::mutex script_mtx_;
  std::deque<Encoded> script_;
};

class FakeHead : public tovak::device::AbstractBiohead, public CallRecorder {
 public:
  using Pose = tovak::device::FacialExpressionState;

  FakeHead() : AbstractBiohead(XmlNode()) {}
  void stop() override { enter("stop"); }
  void getState(tovak::device::RobotState&) override { enter("getState"); }
  void eStop() override {
    {
      std::lock_guard<std::mutex> lk(pose_mtx_);
      flag_at_estop_ = emergency_stop_requested;
    }
    enter("eStop");
  }
  void setExpressionPose(Pose& pose, double duration, double speed) override {
    enter("setExpressionPose");
    std::lock_guard<std::mutex> lk(pose_mtx_);
    set_poses_.push_back(pose);
    set_own_record_ = set_own_record_ && &pose == &expression_state_;
    args_zero_ = args_zero_ && duration == 0.0 && speed == 0.0;
  }
  void streamFacialPose(Pose& pose, double duration, double speed) override {
    enter("streamFacialPose");
    std::lock_guard<std::mutex> lk(pose_mtx_);
    frames_.push_back(pose);
    frame_times_.push_back(std::chrono::steady_clock::now());
    args_zero_ = args_zero_ && duration == 0.0 && speed == 0.0;
  }
  void speakstart() override { enter("speakstart"); }
  void speakstop() override { enter("speakstop"); }
  void expressionHappy() override { enter("expressionHappy"); }
  void expressionSurprised() override { enter("expressionSurprised"); }
  void expressionTired() override { enter("expressionTired"); }
  void expressionAngry() override { enter("expressionAngry"); }
  void expressionSadness() override { enter("expressionSadness"); }
  void expressionYawn() override { enter("expressionYawn"); }

  // The poses setExpressionPose was given.
  std::vector<Pose> setPoses() const {
    std::lock_guard<std::mutex> lk(pose_mtx_);
    return set_poses_;
  }
  // Whether every setExpressionPose was given the head's own record.
  bool setOnOwnRecord() const {
    std::lock_guard<std::mutex> lk(pose_mtx_);
    return set_own_record_;
  }
  // The poses streamFacialPose was given, and when.
  std::vector<Pose> frames() const {
    std::lock_guard<std::mutex> lk(pose_mtx_);
    return frames_;
  }
  std::vector<std::chrono::steady_clock::time_point> frameTimes() const {
    std::lock_guard<std::mutex> lk(pose_mtx_);
    return frame_times_;
  }
  // Whether every pose call was given a duration and speed of 0.
  bool argsWereZero() const {
    std::lock_guard<std::mutex> lk(pose_mtx_);
    return args_zero_;
  }
  // The stop flag as the last eStop found it on entry.
  bool flagAtEStop() const {
    std::lock_guard<std::mutex> lk(pose_mtx_);
    return flag_at_estop_;
  }
  // Whether some thread holds the expression lock now. Asked from a fresh
  // thread: the lock is recursive, so the holder itself would get it again.
  bool expressionLockHeld() {
    return !std::async(std::launch::async, [this] {
              const bool got = expression_mtx_.try_lock();
              if (got) expression_mtx_.unlock();
              return got;
            }).get();
  }

 private:
  mutable std::mutex pose_mtx_;
  std::vector<Pose> set_poses_, frames_;
  std::vector<std::chrono::steady_clock::time_point> frame_times_;
  bool set_own_record_ = true, args_zero_ = true, flag_at_estop_ = false;
};

class FakeHand : public tovak::device::AbstractDexHand, public CallRecorder {
 public:
  FakeHand() { sensors.init(); }
  tovak::device::DexHandState reported{};
  tovak::device::HandTactileSensors sensors;

  // A recorded call split into its op and its values.
  struct Command {
    std::string op;
    std::vector<int> values;
  };
  std::vector<Command> commands() const {
    std::vector<Command> out;
    for (const auto& c : calls()) {
      Command cmd;
      const auto colon = c.find(':');
      cmd.op = c;
      // Values only: an updateParams text stays whole in the op.
      if (colon != std::string::npos && c.find_first_not_of("-,0123456789", colon + 1) == std::string::npos) {
        cmd.op = c.substr(0, colon);
        const std::string rest = c.substr(colon + 1);
        for (size_t pos = 0; pos <= rest.size();) {
          const size_t comma = std::min(rest.find(',', pos), rest.size());
          cmd.values.push_back(std::stoi(rest.substr(pos, comma - pos)));
          pos = comma + 1;
        }
      }
      out.push_back(std::move(cmd));
    }
    return out;
  }
  // What sensorSnapshot returns, given the number of its call (from 1); by
  // default a copy of `sensors`. It may throw.
  void scriptSnapshots(std::function<tovak::device::HandTactileSensors(int)> script) {
    std::lock_guard<std::mutex> lk(script_mtx_);
    snapshot_script_ = std::move(script);
  }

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
    const int n = enter("sensorSnapshot");
    std::function<tovak::device::HandTactileSensors(int)> script;
    {
      std::lock_guard<std::mutex> lk(script_mtx_);
      script = snapshot_script_;
    }
    return script ? script(n) : sensors;
  }

 private:
  // ":1,2,3"; empty for no values.
  static std::string list(const std::vector<int>& v) {
    std::string out;
    for (size_t i = 0; i < v.size(); ++i) out += (i == 0 ? ":" : ",") + std::to_string(v[i]);
    return out;
  }
  std::mutex script_mtx_;
  std::function<tovak::device::HandTactileSensors(int)> snapshot_script_;
};

// Only what the robot service reaches is recorded, with the arguments of the
// last motion call.
class FakeRobot : public tovak::device::AbstractRobot, public CallRecorder {
 public:
  FakeRobot() : AbstractRobot(XmlNode()) {}
  std::vector<tovak::device::JointState> states;
  // What fk returns; moveL stores its target here.
  tovak::msgs::Pose3d pose;

  // Guards the arguments below and `jogs` (calls may come from several threads).
  std::mutex jogs_mtx;
  std::vector<tovak::device::JointPoint> points;
  double vel = 0, acc = 0;
  std::string base, link, joint, tool_at_speedL;
  int dir = -1, axis = -1;
  // Every speedL: (velocity, tool frame it read after its action ran).
  std::vector<std::pair<double, std::string>> jogs;

  void start() override { enter("start"); }
  void stop() override { enter("stop"); }
  void updateParams(const std::pair<std::string, std::string>& p) override {
    enter("updateParams:" + p.first + "=" + p.second);
  }
  void torqueOn() override { enter("torqueOn"); }
  void torqueOff() override { enter("torqueOff"); }
  void moveJ(std::vector<tovak::device::JointPoint>& p, double v, double a) override {
    enter("moveJ");
    std::lock_guard<std::mutex> lk(jogs_mtx);
    points = p;
    vel = v;
    acc = a;
  }
  void moveL(const std::string& b, const std::string& l, tovak::msgs::Pose3d p, double v, double a) override {
    enter("moveL:" + b + ">" + l);
    std::lock_guard<std::mutex> lk(jogs_mtx);
    base = b;
    link = l;
    pose = p;
    vel = v;
    acc = a;
  }
  void speedJ(std::string& j, tovak::device::RobotJointIndexDirection d, double v, double a) override {
    enter("speedJ:" + j);
    std::lock_guard<std::mutex> lk(jogs_mtx);
    joint = j;
    dir = d;
    vel = v;
    acc = a;
  }
  void speedL(tovak::device::RobotCartesian c, tovak::device::RobotJointIndexDirection d, double v, double a) override {
    enter("speedL:" + toolFrame());
    const std::string frame = toolFrame();
    std::lock_guard<std::mutex> lk(jogs_mtx);
    jogs.emplace_back(v, frame);
    tool_at_speedL = frame;
    axis = c;
    dir = d;
    vel = v;
    acc = a;
  }
  void getJointsState(std::vector<tovak::device::JointState>& out) override {
    enter("getJointsState");
    out = states;
  }
  tovak::msgs::Pose3d fk(const std::string& b, const std::string& l) override {
    enter("fk:" + b + ">" + l);
    std::lock_guard<std::mutex> lk(jogs_mtx);
    base = b;
    link = l;
    return pose;
  }
};

}  // namespace tovak::test

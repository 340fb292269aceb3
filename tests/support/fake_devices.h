#pragma once

// One recording fake per device kind, for service tests: each records the
// calls it receives (as text: the operation's name, with its argument where
// one matters) and counts them per operation. What an operation does beyond
// that is scripted by operation, an enum per kind: onCall(op, action) for
// every later call, onNextCall(op, action) for the next one only, and
// onCall(action) for every call of every operation. An action runs on the
// calling thread with no lock of the fake held; it may wait, look at the
// device, or throw (throws() and throwsNonStd() make the common ones). Fakes
// whose operations return data take it from public members or a script.

#include <algorithm>
#include <atomic>
#include <chrono>
#include <deque>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "devices/battery/abstract_battery.h"
#include "devices/biohead/abstract_biohead.h"
#include "devices/camera/abstract_camera.h"
#include "devices/dexhand/abstract_dexhand.h"
#include "devices/microphone/abstract_microphone.h"
#include "devices/robot/abstract_robot.h"
#include "devices/speaker/abstract_speaker.h"

namespace tovak::test {

// An action that throws std::runtime_error(text), as a failing driver does.
inline std::function<void()> throws(const std::string& text) {
  return [text] { throw std::runtime_error(text); };
}
// An action that throws something that is not a std::exception.
inline std::function<void()> throwsNonStd() {
  return [] { throw 42; };
}

// What every fake shares, whatever its operations: the record of calls, and
// actions for every operation (the handler table and the fuzzer script all
// fakes alike).
class CallRecorder {
 public:
  // An action is given the call's recorded text.
  using Action = std::function<void(const std::string& call)>;

  std::vector<std::string> calls() const {
    std::lock_guard<std::mutex> lk(mtx_);
    return calls_;
  }
  // Forgets the recorded calls, the counts and every action.
  void reset() {
    std::lock_guard<std::mutex> lk(mtx_);
    calls_.clear();
    counts_.clear();
    actions_.clear();
  }
  // Every later call of every operation runs `action` (before the
  // operation's own action, if any).
  template <class F>
  void onCall(F action) {
    set(kAnyOp, wrap(std::move(action)), false);
  }

 protected:
  static constexpr int kAnyOp = -1;

  template <class F>
  static Action wrap(F f) {
    if constexpr (std::is_invocable_v<F&, const std::string&>) {
      return Action(std::move(f));
    } else {
      return [f = std::move(f)](const std::string&) { f(); };
    }
  }
  void set(int op, Action action, bool once) {
    std::lock_guard<std::mutex> lk(mtx_);
    if (action) {
      actions_[op] = Scripted{std::move(action), once};
    } else {
      actions_.erase(op);
    }
  }
  int countOf(int op) const {
    std::lock_guard<std::mutex> lk(mtx_);
    const auto it = counts_.find(op);
    return it == counts_.end() ? 0 : it->second;
  }
  // Records `call` of `op` and runs the actions set for it. Returns how many
  // calls of `op` there were, this one included.
  int record(int op, const std::string& call) {
    Action any, own;
    int n = 0;
    {
      std::lock_guard<std::mutex> lk(mtx_);
      calls_.push_back(call);
      n = ++counts_[op];
      any = take(kAnyOp);
      own = take(op);
    }
    if (any) any(call);
    if (own) own(call);
    return n;
  }

 private:
  struct Scripted {
    Action action;
    bool once = false;
  };
  Action take(int op) {  // needs mtx_
    const auto it = actions_.find(op);
    if (it == actions_.end()) return {};
    Action a = it->second.action;
    if (it->second.once) actions_.erase(it);
    return a;
  }

  mutable std::mutex mtx_;
  std::vector<std::string> calls_;
  std::map<int, int> counts_;  // by op
  std::map<int, Scripted> actions_;
};

// The same with the operations of one device kind.
template <class OpEnum>
class Recorder : public CallRecorder {
 public:
  using Op = OpEnum;
  using CallRecorder::onCall;

  // How many calls of `op` were recorded.
  int count(Op op) const { return countOf(static_cast<int>(op)); }
  // Every later call of `op` runs `action`; it replaces the one set before.
  template <class F>
  void onCall(Op op, F action) {
    set(static_cast<int>(op), wrap(std::move(action)), false);
  }
  // Only the next call of `op` runs `action`.
  template <class F>
  void onNextCall(Op op, F action) {
    set(static_cast<int>(op), wrap(std::move(action)), true);
  }
  // Calls of `op` run no action of their own any more.
  void clearOnCall(Op op) { set(static_cast<int>(op), {}, false); }

 protected:
  int enter(Op op, const std::string& call) { return record(static_cast<int>(op), call); }
};

enum class BatteryOp { start, stop, updateParams };
enum class SpeakerOp { start, stop, updateParams, getState, play, setVolume, getVolume, pause, resume };
enum class MicrophoneOp {
  start,
  stop,
  updateParams,
  getState,
  startRecording,
  stopRecording,
  pause,
  resume,
  setVolume,
  getVolume
};
enum class CameraOp {
  start,
  stop,
  getState,
  getRGBImage,
  getDepthImage,
  getRGBDImages,
  startRecording,
  stopRecording,
  pauseRecording,
  resumeRecording,
  getEncodedFrame,
  startStreaming,
  stopStreaming,
  get3DPointFromPixel
};
enum class HeadOp {
  stop,
  getState,
  eStop,
  setExpressionPose,
  streamFacialPose,
  speakstart,
  speakstop,
  expressionHappy,
  expressionSurprised,
  expressionTired,
  expressionAngry,
  expressionSadness,
  expressionYawn
};
enum class HandOp {
  start,
  stop,
  updateParams,
  getState,
  setPositions,
  setAngles,
  setVelocities,
  setPresetAct,
  execPresetAct,
  setForce,
  getSensorData,
  sensorSnapshot
};
enum class RobotOp { start, stop, updateParams, torqueOn, torqueOff, moveJ, moveL, speedJ, speedL, getJointsState, fk };

class FakeBattery : public tovak::device::AbstractBattery, public Recorder<BatteryOp> {
 public:
  FakeBattery() : AbstractBattery(XmlNode()) {}
  void start() override { enter(Op::start, "start"); }
  void stop() override { enter(Op::stop, "stop"); }
  void updateParams(const std::pair<std::string, std::string>& p) override {
    enter(Op::updateParams, "updateParams:" + p.first + "=" + p.second);
  }
};

class FakeSpeaker : public tovak::device::AbstractSpeaker, public Recorder<SpeakerOp> {
 public:
  FakeSpeaker() : AbstractSpeaker(XmlNode()) {}
  tovak::device::SpeakerState reported{};
  int volume_reported = 0;

  void start() override { enter(Op::start, "start"); }
  void stop() override { enter(Op::stop, "stop"); }
  void updateParams(const std::pair<std::string, std::string>& p) override {
    enter(Op::updateParams, "updateParams:" + p.first + "=" + p.second);
  }
  void getState(tovak::device::SpeakerState& state) override {
    enter(Op::getState, "getState");
    state = reported;
  }
  void play(const std::string& path) override { enter(Op::play, "play:" + path); }
  void setVolume(int volume) override { enter(Op::setVolume, "setVolume:" + std::to_string(volume)); }
  int getVolume() override {
    enter(Op::getVolume, "getVolume");
    return volume_reported;
  }
  void pause() override { enter(Op::pause, "pause"); }
  void resume() override { enter(Op::resume, "resume"); }
};

class FakeMicrophone : public tovak::device::AbstractMicrophone, public Recorder<MicrophoneOp> {
 public:
  FakeMicrophone() : AbstractMicrophone(XmlNode()) {}
  tovak::device::MicrophoneState reported{};
  int volume_reported = 0;

  void start() override { enter(Op::start, "start"); }
  void stop() override { enter(Op::stop, "stop"); }
  void updateParams(const std::pair<std::string, std::string>& p) override {
    enter(Op::updateParams, "updateParams:" + p.first + "=" + p.second);
  }
  void getState(tovak::device::MicrophoneState& state) override {
    enter(Op::getState, "getState");
    state = reported;
  }
  void startRecording(const std::string& path) override { enter(Op::startRecording, "startRecording:" + path); }
  void stopRecording() override { enter(Op::stopRecording, "stopRecording"); }
  void pause() override { enter(Op::pause, "pause"); }
  void resume() override { enter(Op::resume, "resume"); }
  void setVolume(int volume) override { enter(Op::setVolume, "setVolume:" + std::to_string(volume)); }
  int getVolume() override {
    enter(Op::getVolume, "getVolume");
    return volume_reported;
  }
};

class FakeCamera : public tovak::device::AbstractCamera, public Recorder<CameraOp> {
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
  // The capture time the image getters report; unset: the time of the call,
  // as a driver that does not know it reports.
  std::optional<std::chrono::system_clock::time_point> captured;

  // getEncodedFrame works through the script in order: a frame set is
  // delivered, an action is run in place of a frame (it may throw). With the
  // script done it delivers an empty frame set and leaves the index alone.
  void script(tovak::device::StreamFrameData fd) { push(std::move(fd)); }
  void script(std::function<void()> action) { push(std::move(action)); }
  // With the script done, each frame set comes from `frames` (given the
  // index) instead of being empty, and the index moves on.
  void produce(std::function<tovak::device::StreamFrameData(size_t index)> frames) {
    std::lock_guard<std::mutex> lk(script_mtx_);
    produce_ = std::move(frames);
  }

  void start() override { enter(Op::start, "start"); }
  void stop() override { enter(Op::stop, "stop"); }
  tovak::device::CameraState lockedState() override {
    enter(Op::getState, "getState");
    return reported;
  }
  void getRGBImage(cv::Mat& image, tovak::device::Rs2Intrinsics& k) override {
    k = intrinsics;
    enter(Op::getRGBImage, "getRGBImage");
    image = color;
  }
  void getDepthImage(cv::Mat& image, tovak::device::Rs2Intrinsics& k) override {
    k = intrinsics;
    enter(Op::getDepthImage, "getDepthImage");
    image = depth;
  }
  void getRGBDImages(cv::Mat& c, cv::Mat& d, tovak::device::Rs2Intrinsics& k) override {
    k = intrinsics;
    enter(Op::getRGBDImages, "getRGBDImages");
    c = color;
    d = depth;
  }
  void getRGBImageAt(cv::Mat& image, tovak::device::Rs2Intrinsics& k,
                     std::chrono::system_clock::time_point& when) override {
    getRGBImage(image, k);
    when = captured.value_or(std::chrono::system_clock::now());
  }
  void getDepthImageAt(cv::Mat& image, tovak::device::Rs2Intrinsics& k,
                       std::chrono::system_clock::time_point& when) override {
    getDepthImage(image, k);
    when = captured.value_or(std::chrono::system_clock::now());
  }
  void getRGBDImagesAt(cv::Mat& c, cv::Mat& d, tovak::device::Rs2Intrinsics& k,
                       std::chrono::system_clock::time_point& when) override {
    getRGBDImages(c, d, k);
    when = captured.value_or(std::chrono::system_clock::now());
  }
  void startRecording(const std::string& path) override {
    enter(Op::startRecording, "startRecording:" + path);
    recorded_path = path;
  }
  void stopRecording() override { enter(Op::stopRecording, "stopRecording"); }
  void pauseRecording() override { enter(Op::pauseRecording, "pauseRecording"); }
  void resumeRecording() override { enter(Op::resumeRecording, "resumeRecording"); }
  void getEncodedFrame(tovak::device::StreamFrameData& fd, size_t& index) override {
    enter(Op::getEncodedFrame, "getEncodedFrame");
    Encoded e;
    {
      std::lock_guard<std::mutex> lk(script_mtx_);
      if (script_.empty()) {
        fd = produce_ ? produce_(index) : tovak::device::StreamFrameData();
        if (produce_) ++index;
        return;
      }
      e = std::move(script_.front());
      script_.pop_front();
    }
    if (auto* action = std::get_if<std::function<void()>>(&e)) {
      fd = tovak::device::StreamFrameData();
      (*action)();
      return;
    }
    fd = std::move(std::get<tovak::device::StreamFrameData>(e));
    ++index;
  }
  bool startStreaming() override {
    enter(Op::startStreaming, "startStreaming");
    return true;
  }
  void stopStreaming() override { enter(Op::stopStreaming, "stopStreaming"); }
  Eigen::Vector3f get3DPointFromPixel(int, int) override {
    enter(Op::get3DPointFromPixel, "get3DPointFromPixel");
    return {};
  }

 private:
  using Encoded = std::variant<tovak::device::StreamFrameData, std::function<void()>>;
  void push(Encoded e) {
    std::lock_guard<std::mutex> lk(script_mtx_);
    script_.push_back(std::move(e));
  }
  std::mutex script_mtx_;
  std::deque<Encoded> script_;
  std::function<tovak::device::StreamFrameData(size_t)> produce_;
};

class FakeHead : public tovak::device::AbstractBiohead, public Recorder<HeadOp> {
 public:
  using Pose = tovak::device::FacialExpressionState;

  FakeHead() : AbstractBiohead(XmlNode()) {}
  void stop() override { enter(Op::stop, "stop"); }
  void getState(tovak::device::RobotState&) override { enter(Op::getState, "getState"); }
  void eStop() override {
    {
      std::lock_guard<std::mutex> lk(pose_mtx_);
      flag_at_estop_ = emergency_stop_requested;
    }
    enter(Op::eStop, "eStop");
  }
  void setExpressionPose(Pose& pose, double duration, double speed) override {
    enter(Op::setExpressionPose, "setExpressionPose");
    std::lock_guard<std::mutex> lk(pose_mtx_);
    set_poses_.push_back(pose);
    set_own_record_ = set_own_record_ && &pose == &expression_state_;
    args_zero_ = args_zero_ && duration == 0.0 && speed == 0.0;
  }
  void streamFacialPose(Pose& pose, double duration, double speed) override {
    enter(Op::streamFacialPose, "streamFacialPose");
    std::lock_guard<std::mutex> lk(pose_mtx_);
    frames_.push_back(pose);
    frame_times_.push_back(std::chrono::steady_clock::now());
    args_zero_ = args_zero_ && duration == 0.0 && speed == 0.0;
  }
  void speakstart() override { enter(Op::speakstart, "speakstart"); }
  void speakstop() override { enter(Op::speakstop, "speakstop"); }
  void expressionHappy() override { enter(Op::expressionHappy, "expressionHappy"); }
  void expressionSurprised() override { enter(Op::expressionSurprised, "expressionSurprised"); }
  void expressionTired() override { enter(Op::expressionTired, "expressionTired"); }
  void expressionAngry() override { enter(Op::expressionAngry, "expressionAngry"); }
  void expressionSadness() override { enter(Op::expressionSadness, "expressionSadness"); }
  void expressionYawn() override { enter(Op::expressionYawn, "expressionYawn"); }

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

class FakeHand : public tovak::device::AbstractDexHand, public Recorder<HandOp> {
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

  void start() override { enter(Op::start, "start"); }
  void stop() override { enter(Op::stop, "stop"); }
  void updateParams(const std::pair<std::string, std::string>& p) override {
    enter(Op::updateParams, "updateParams:" + p.first + "=" + p.second);
  }
  void getState(tovak::device::DexHandState& state) override {
    enter(Op::getState, "getState");
    state = reported;
  }
  void setPositions(const std::vector<int>& v) override { enter(Op::setPositions, "setPositions" + list(v)); }
  void setAngles(const std::vector<int>& v) override { enter(Op::setAngles, "setAngles" + list(v)); }
  void setVelocities(const std::vector<int>& v) override { enter(Op::setVelocities, "setVelocities" + list(v)); }
  void setPresetAct(int act) override { enter(Op::setPresetAct, "setPresetAct:" + std::to_string(act)); }
  void execPresetAct(int act) override { enter(Op::execPresetAct, "execPresetAct:" + std::to_string(act)); }
  void setForce(const std::vector<int>& v) override { enter(Op::setForce, "setForce" + list(v)); }
  tovak::device::HandTactileSensors& getSensorData() override {
    enter(Op::getSensorData, "getSensorData");
    return sensors;
  }
  tovak::device::HandTactileSensors sensorSnapshot() override {
    const int n = enter(Op::sensorSnapshot, "sensorSnapshot");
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
class FakeRobot : public tovak::device::AbstractRobot, public Recorder<RobotOp> {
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

  void start() override { enter(Op::start, "start"); }
  void stop() override { enter(Op::stop, "stop"); }
  void updateParams(const std::pair<std::string, std::string>& p) override {
    enter(Op::updateParams, "updateParams:" + p.first + "=" + p.second);
  }
  void torqueOn() override { enter(Op::torqueOn, "torqueOn"); }
  void torqueOff() override { enter(Op::torqueOff, "torqueOff"); }
  void moveJ(std::vector<tovak::device::JointPoint>& p, double v, double a) override {
    enter(Op::moveJ, "moveJ");
    std::lock_guard<std::mutex> lk(jogs_mtx);
    points = p;
    vel = v;
    acc = a;
  }
  void moveL(const std::string& b, const std::string& l, tovak::msgs::Pose3d p, double v, double a) override {
    enter(Op::moveL, "moveL:" + b + ">" + l);
    std::lock_guard<std::mutex> lk(jogs_mtx);
    base = b;
    link = l;
    pose = p;
    vel = v;
    acc = a;
  }
  void speedJ(std::string& j, tovak::device::RobotJointIndexDirection d, double v, double a) override {
    enter(Op::speedJ, "speedJ:" + j);
    std::lock_guard<std::mutex> lk(jogs_mtx);
    joint = j;
    dir = d;
    vel = v;
    acc = a;
  }
  void speedL(tovak::device::RobotCartesian c, tovak::device::RobotJointIndexDirection d, double v, double a) override {
    enter(Op::speedL, "speedL:" + toolFrame());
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
    enter(Op::getJointsState, "getJointsState");
    out = states;
  }
  tovak::msgs::Pose3d fk(const std::string& b, const std::string& l) override {
    enter(Op::fk, "fk:" + b + ">" + l);
    std::lock_guard<std::mutex> lk(jogs_mtx);
    base = b;
    link = l;
    return pose;
  }
};

}  // namespace tovak::test

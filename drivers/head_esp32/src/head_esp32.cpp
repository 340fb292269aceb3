/*
 * Simulates the face by moving a current pose toward targets on a SimLoop, one bounded step per
 * tick. Each command checks its arguments and then, under mtx_, sets target_, the per-actuator
 * speed_, the expression segments_ or the speaking flag before waking the loop. step_ runs under
 * the same lock: it advances a running expression, lays the speaking oscillation over the jaw and
 * lips, moves each actuator by at most speed·dt, and tells the loop whether to keep running.
 * Expressions are built on base_, the last commanded pose, and return to it. stop and eStop both
 * freeze through halt_, but only eStop latches stopped_ and raises the emergency stop.
 */
#include "drivers/head_esp32/include/head_esp32.h"

#include <algorithm>
#include <cmath>
#include <numbers>
#include <sstream>
#include <stdexcept>

#include "drivers/common/include/settings_table.h"
#include "utils/base/include/device_error.h"

namespace tovak::device {

namespace {

using F = FacialExpressionState;

// Normalised set-points: -1..1 around the neutral face (0); the jaw opens
// from 0 (closed) to 1 (fully open) and cannot go past closed.
constexpr float kLo = -1.0f;
constexpr float kHi = 1.0f;

// Row i gives the slot i of every Pose, speed_ entry and reported joint position. Only jaw_y has a
// lower bound other than -1.
const std::array<HeadActuator, kHeadActuatorCount> kActuators = {{
    {"left_eyebrow_outside_y", &F::left_eyebrow_outside_y, kLo, kHi},
    {"left_eyebrow_inside_y", &F::left_eyebrow_inside_y, kLo, kHi},
    {"right_eyebrow_outside_y", &F::right_eyebrow_outside_y, kLo, kHi},
    {"right_eyebrow_inside_y", &F::right_eyebrow_inside_y, kLo, kHi},
    {"left_eye_upper_lid_y", &F::left_eye_upper_lid_y, kLo, kHi},
    {"left_eye_lower_lid_y", &F::left_eye_lower_lid_y, kLo, kHi},
    {"right_eye_upper_lid_y", &F::right_eye_upper_lid_y, kLo, kHi},
    {"right_eye_lower_lid_y", &F::right_eye_lower_lid_y, kLo, kHi},
    {"left_eye_ball_x", &F::left_eye_ball_x, kLo, kHi},
    {"left_eye_ball_y", &F::left_eye_ball_y, kLo, kHi},
    {"right_eye_ball_x", &F::right_eye_ball_x, kLo, kHi},
    {"right_eye_ball_y", &F::right_eye_ball_y, kLo, kHi},
    {"left_nose_y", &F::left_nose_y, kLo, kHi},
    {"right_nose_y", &F::right_nose_y, kLo, kHi},
    {"upper_lip_y", &F::upper_lip_y, kLo, kHi},
    {"upper_lip_z", &F::upper_lip_z, kLo, kHi},
    {"lower_lip_y", &F::lower_lip_y, kLo, kHi},
    {"lower_lip_z", &F::lower_lip_z, kLo, kHi},
    {"upper_left_lip_x", &F::upper_left_lip_x, kLo, kHi},
    {"upper_left_lip_y", &F::upper_left_lip_y, kLo, kHi},
    {"left_corner_lip_x", &F::left_corner_lip_x, kLo, kHi},
    {"left_corner_lip_y", &F::left_corner_lip_y, kLo, kHi},
    {"lower_left_lip_x", &F::lower_left_lip_x, kLo, kHi},
    {"lower_left_lip_y", &F::lower_left_lip_y, kLo, kHi},
    {"upper_right_lip_x", &F::upper_right_lip_x, kLo, kHi},
    {"upper_right_lip_y", &F::upper_right_lip_y, kLo, kHi},
    {"right_corner_lip_x", &F::right_corner_lip_x, kLo, kHi},
    {"right_corner_lip_y", &F::right_corner_lip_y, kLo, kHi},
    {"lower_right_lip_x", &F::lower_right_lip_x, kLo, kHi},
    {"lower_right_lip_y", &F::lower_right_lip_y, kLo, kHi},
    {"jaw_x", &F::jaw_x, kLo, kHi},
    {"jaw_y", &F::jaw_y, 0.0f, kHi},
}};

// Linear search by member pointer. It runs at static initialisation and again for every move each
// time an expression is played. A field missing from kActuators throws std::logic_error.
std::size_t indexOf(float F::*field) {
  for (std::size_t i = 0; i < kActuators.size(); ++i) {
    if (kActuators[i].field == field) return i;
  }
  throw std::logic_error("unknown face actuator");
}

// Indices of the three mouth actuators that the speaking motion drives. They are defined after
// kActuators in this file, so the table is initialised before these searches run.
const std::size_t kJawY = indexOf(&F::jaw_y);
const std::size_t kUpperLipY = indexOf(&F::upper_lip_y);
const std::size_t kLowerLipY = indexOf(&F::lower_lip_y);

// Bounds for the per-call duration and speed arguments. 100 units per second is also the upper
// bound of the max_speed setting.
constexpr double kMaxDuration = 60.0;
constexpr double kMaxMotionSpeed = 100.0;

// Formats numbers for error messages with the stream's default precision of six significant
// digits.
std::string num(double v) {
  std::ostringstream out;
  out << v;
  return out.str();
}

// The function-local statics are built once, on first use, and that construction is thread-safe.
// The bounds are the ranges documented on HeadSettings.
const SettingsTable<HeadSettings>& settingsTable() {
  using S = HeadSettings;
  static const SettingSpec<S> rows[] = {
      {.name = "rate_hz", .field = &S::rate_hz, .min = 10.0, .max = 1000.0},
      {.name = "max_speed", .field = &S::max_speed, .min = 0.01, .max = 100.0},
      {.name = "speak_rate_hz", .field = &S::speak_rate_hz, .min = 0.5, .max = 10.0},
      {.name = "speak_amplitude", .field = &S::speak_amplitude, .min = 0.0, .max = 1.0},
  };
  static const SettingsTable<S> table(rows);
  return table;
}

}  // namespace

const std::array<HeadActuator, kHeadActuatorCount>& headActuators() { return kActuators; }

const std::vector<BioHeadRobot::Expression>& BioHeadRobot::expressions() {
  // Poses are relative to the neutral face; actuators a step does not name keep
  // the commanded pose, so gaze and head-specific offsets survive an expression.
  static const std::vector<Expression> table = {
      {"happy",
       {{{{&F::left_corner_lip_y, 0.7f},
          {&F::right_corner_lip_y, 0.7f},
          {&F::left_corner_lip_x, 0.4f},
          {&F::right_corner_lip_x, -0.4f},
          {&F::upper_lip_y, 0.2f},
          {&F::left_eye_lower_lid_y, 0.4f},
          {&F::right_eye_lower_lid_y, 0.4f},
          {&F::left_eyebrow_outside_y, 0.3f},
          {&F::right_eyebrow_outside_y, 0.3f}},
         0.3,
         1.5}},
       0.5},
      {"surprised",
       {{{{&F::left_eyebrow_outside_y, 0.9f},
          {&F::left_eyebrow_inside_y, 0.9f},
          {&F::right_eyebrow_outside_y, 0.9f},
          {&F::right_eyebrow_inside_y, 0.9f},
          {&F::left_eye_upper_lid_y, 0.8f},
          {&F::right_eye_upper_lid_y, 0.8f},
          {&F::left_eye_lower_lid_y, -0.3f},
          {&F::right_eye_lower_lid_y, -0.3f},
          {&F::upper_lip_y, 0.2f},
          {&F::lower_lip_y, -0.4f},
          {&F::jaw_y, 0.6f}},
         0.2,
         1.2}},
       0.6},
      {"tired",
       {{{{&F::left_eye_upper_lid_y, -0.5f},
          {&F::right_eye_upper_lid_y, -0.5f},
          {&F::left_eyebrow_outside_y, -0.3f},
          {&F::right_eyebrow_outside_y, -0.3f},
          {&F::left_eye_ball_y, -0.2f},
          {&F::right_eye_ball_y, -0.2f}},
         1.0,
         0.8},
        {{{&F::left_eye_upper_lid_y, -0.8f},
          {&F::right_eye_upper_lid_y, -0.8f},
          {&F::left_eyebrow_outside_y, -0.3f},
          {&F::right_eyebrow_outside_y, -0.3f},
          {&F::left_eye_ball_y, -0.3f},
          {&F::right_eye_ball_y, -0.3f}},
         0.6,
         0.6}},
       1.0},
      {"angry",
       {{{{&F::left_eyebrow_inside_y, -0.8f},
          {&F::right_eyebrow_inside_y, -0.8f},
          {&F::left_eyebrow_outside_y, 0.2f},
          {&F::right_eyebrow_outside_y, 0.2f},
          {&F::left_eye_upper_lid_y, -0.2f},
          {&F::right_eye_upper_lid_y, -0.2f},
          {&F::left_eye_lower_lid_y, 0.4f},
          {&F::right_eye_lower_lid_y, 0.4f},
          {&F::left_nose_y, 0.6f},
          {&F::right_nose_y, 0.6f},
          {&F::upper_lip_y, 0.3f},
          {&F::left_corner_lip_y, -0.5f},
          {&F::right_corner_lip_y, -0.5f}},
         0.25,
         1.5}},
       0.5},
      {"sadness",
       {{{{&F::left_eyebrow_inside_y, 0.6f},
          {&F::right_eyebrow_inside_y, 0.6f},
          {&F::left_eyebrow_outside_y, -0.5f},
          {&F::right_eyebrow_outside_y, -0.5f},
          {&F::left_eye_upper_lid_y, -0.3f},
          {&F::right_eye_upper_lid_y, -0.3f},
          {&F::left_eye_ball_y, -0.4f},
          {&F::right_eye_ball_y, -0.4f},
          {&F::left_corner_lip_y, -0.6f},
          {&F::right_corner_lip_y, -0.6f},
          {&F::lower_lip_z, 0.3f}},
         0.8,
         2.0}},
       0.8},
      {"yawn",
       {{{{&F::jaw_y, 0.4f}, {&F::left_eye_upper_lid_y, -0.4f}, {&F::right_eye_upper_lid_y, -0.4f}}, 0.6, 0.2},
        {{{&F::jaw_y, 1.0f},
          {&F::lower_lip_y, -0.6f},
          {&F::upper_lip_y, 0.3f},
          {&F::left_eye_upper_lid_y, -0.8f},
          {&F::right_eye_upper_lid_y, -0.8f},
          {&F::left_eyebrow_outside_y, 0.4f},
          {&F::left_eyebrow_inside_y, 0.4f},
          {&F::right_eyebrow_outside_y, 0.4f},
          {&F::right_eyebrow_inside_y, 0.4f}},
         0.8,
         1.5}},
       1.0},
  };
  return table;
}

// A null clock falls back to the steady clock. The settings are read before the loop is built
// because the loop takes rate_hz. Every actuator starts with the max_speed limit.
BioHeadRobot::BioHeadRobot(const XmlNode& cfg, std::shared_ptr<tovak::sim::SimClock> clock)
    : AbstractBiohead(cfg), clock_(clock ? std::move(clock) : tovak::sim::SimClock::steady()) {
  // Attributes that are no setting (id, and whatever else the element carries) are someone else's.
  settingsTable().readRowAttributes("head " + id_, settings_, cfg.getAllAttr());
  speed_.fill(settings_.max_speed);
  // The step lambda captures this; loop_ is the last member, so it is destroyed first.
  loop_ = std::make_unique<tovak::sim::SimLoop>(clock_, "head " + id_, settings_.rate_hz,
                                                [this](Clock::time_point now, double dt) { return step_(now, dt); });
  // A step that throws stops this head only: its calls fail from then on.
  loop_->onFault([this](const std::string& what) { fault_.halt(id_, what); });
}

BioHeadRobot::~BioHeadRobot() = default;

// The check-and-set happens under mtx_, so of several init calls only the first starts the loop.
void BioHeadRobot::init() {
  {
    std::lock_guard<std::mutex> lk(mtx_);
    if (initialized_) return;
    initialized_ = true;
  }
  loop_->start();
}

// No wake is needed: after halt_ the target equals the current pose and nothing plays or speaks.
// stopped_ stays false, so getState reports no error.
void BioHeadRobot::stop() {
  fault_.check("stop");
  std::lock_guard<std::mutex> lk(mtx_);
  halt_();
}

// Fault-injection parameters are consumed first and never reach the settings table. A new
// max_speed does not change the speeds already in speed_ for a running motion; the next target,
// expression step or speaking step picks it up.
void BioHeadRobot::updateParams(const std::pair<std::string, std::string>& param) {
  if (fault_.handleParam(param, id_)) return;
  fault_.check("updateParams");
  const auto& table = settingsTable();
  table.requireKnown("head " + id_, param.first, {"fault"});
  double rate = 0;
  {
    std::lock_guard<std::mutex> lk(mtx_);
    settings_ = table.updated("head " + id_, settings_, param.first, param.second);
    rate = settings_.rate_hz;
  }
  // The new rate reaches the loop after mtx_ is released.
  loop_->setRate(rate);
}

HeadSettings BioHeadRobot::settings() const {
  std::lock_guard<std::mutex> lk(mtx_);
  return settings_;
}

// initialized_ is atomic, so callers may check it with or without mtx_.
void BioHeadRobot::requireInit_() const {
  if (!initialized_) throw tovak::NotReady(id_, "head " + id_ + " is not initialised");
}

// Copies the fields in table order into a Pose and throws on the first bad one. NaN needs its own
// test because comparisons with NaN are false, so it would pass the range check.
BioHeadRobot::Pose BioHeadRobot::checkedPose_(const FacialExpressionState& pose) const {
  Pose out{};
  for (std::size_t i = 0; i < kActuators.size(); ++i) {
    const HeadActuator& a = kActuators[i];
    const float v = pose.*a.field;
    const std::string range = "[" + num(a.min) + ", " + num(a.max) + "]";
    if (!std::isfinite(v)) {
      throw tovak::InvalidArgument(
          id_, "head " + id_ + ": " + a.name + " = " + num(v) + " is not a finite number (range " + range + ")");
    }
    if (v < a.min || v > a.max) {
      throw tovak::InvalidArgument(id_,
                                   "head " + id_ + ": " + a.name + " = " + num(v) + " is outside its range " + range);
    }
    out[i] = v;
  }
  return out;
}

// Both NaN and infinity are rejected here, for the same reason as in checkedPose_.
void BioHeadRobot::checkMotionArgs_(double duration, double speed) const {
  if (!std::isfinite(duration) || duration < 0.0 || duration > kMaxDuration) {
    throw tovak::InvalidArgument(id_, "head " + id_ + ": duration " + num(duration) +
                                          " is not valid: expected 0 (speed-limited) or seconds up to " +
                                          num(kMaxDuration));
  }
  if (!std::isfinite(speed) || speed < 0.0 || speed > kMaxMotionSpeed) {
    throw tovak::InvalidArgument(
        id_, "head " + id_ + ": speed " + num(speed) +
                 " is not valid: expected 0 (the max_speed setting) or units per second up to " + num(kMaxMotionSpeed));
  }
}

// Gives each actuator its own speed so that all arrive together. Example: duration 2 s, limit 5;
// an actuator 1.0 away gets 0.5/s and one 0.2 away gets 0.1/s, and both land at 2 s. With duration
// 0.1 s and distance 1.0, 10/s is capped to 5, so it arrives in 0.2 s. The caller holds mtx_
// because current_ is read here.
void BioHeadRobot::setTarget_(const Pose& target, double duration, double limit) {
  for (std::size_t i = 0; i < target.size(); ++i) {
    const double distance = std::abs(static_cast<double>(target[i]) - current_[i]);
    double v = limit;
    if (duration > 0.0 && distance > 0.0) v = std::min(limit, distance / duration);
    speed_[i] = v;
  }
  target_ = target;
}

// Cancels any running expression and makes the pose the new base_, so later expressions return to
// it. The loop is woken after the lock is released.
void BioHeadRobot::commandPose_(const Pose& pose, double duration, double speed, bool stream_frame) {
  {
    std::lock_guard<std::mutex> lk(mtx_);
    // Checked under the lock eStop takes: a frame that passed the stream's own
    // check just before a stop must not set the face moving again.
    if (stream_frame && emergency_stop_requested) {
      throw tovak::NotReady(id_, "head " + id_ + " is emergency-stopped: frame not applied (start a new stream)");
    }
    stopped_ = false;
    segments_.clear();
    base_ = pose;
    setTarget_(pose, duration, speed > 0.0 ? speed : settings_.max_speed);
  }
  loop_->wake();
}

void BioHeadRobot::setExpressionPose(FacialExpressionState& pose, double duration, double speed) {
  fault_.check("setExpressionPose");
  // The caller may hold this already (it writes expression_state_ before the
  // call); taking it here protects callers that do not.
  auto expression_lock = lockExpression();
  requireInit_();
  checkMotionArgs_(duration, speed);
  const Pose checked = checkedPose_(pose);
  commandPose_(checked, duration, speed, false);
  // Updated only after commandPose_ succeeds, so a refused pose leaves expression_state_
  // unchanged.
  expression_state_ = pose;
}

// Unlike setExpressionPose, validation runs before the expression lock is taken. In both, that
// lock is held while commandPose_ takes mtx_.
void BioHeadRobot::streamFacialPose(FacialExpressionState& pose, double duration, double speed) {
  fault_.check("streamFacialPose");
  requireInit_();
  checkMotionArgs_(duration, speed);
  const Pose checked = checkedPose_(pose);
  auto expression_lock = lockExpression();
  commandPose_(checked, duration, speed, true);
  expression_state_ = pose;
}

// The latch and the emergency-stop flag are set under the same lock that commandPose_ checks.
void BioHeadRobot::eStop() {
  fault_.check("eStop");
  std::lock_guard<std::mutex> lk(mtx_);
  halt_();
  stopped_ = true;
  // Counted too, so that every stream open now ends however it was stopped.
  raiseEmergencyStop();
}

// Callers hold mtx_. Making the target and base equal to the current pose leaves zero distance on
// every actuator. It also means a later expression returns to the frozen pose.
void BioHeadRobot::halt_() {
  segments_.clear();
  speaking_ = false;
  target_ = current_;
  base_ = current_;
  // Nothing left to move: the loop's next step finds the face at rest.
}

void BioHeadRobot::speakstart() {
  fault_.check("speakstart");
  // The clock is read before the lock. A second speakstart while already speaking keeps the old
  // phase. At t = 0 the cosine term gives open = 0, so each speaking motion starts with the jaw
  // closed.
  const auto now = clock_->now();
  {
    std::lock_guard<std::mutex> lk(mtx_);
    requireInit_();
    stopped_ = false;
    if (!speaking_) {
      speaking_ = true;
      speak_start_ = now;
    }
  }
  loop_->wake();
}

void BioHeadRobot::speakstop() {
  fault_.check("speakstop");
  {
    std::lock_guard<std::mutex> lk(mtx_);
    requireInit_();
    // When not speaking, it returns without changing speeds or waking the loop.
    if (!speaking_) return;
    speaking_ = false;
    // The mouth goes back to the pose (or expression) at full speed.
    for (std::size_t i : {kJawY, kUpperLipY, kLowerLipY}) speed_[i] = settings_.max_speed;
  }
  loop_->wake();
}

// Expands the expression into segments with absolute start times. Example, tired played at T: step
// 1 starts at T aiming for pose 1 in 1.0 s; step 2 starts at T+1.8; the return starts at T+3.0; an
// end marker sits at T+4.0. Each step starts from base_, so actuators it does not name stay at the
// commanded pose. A running speaking motion keeps going on top.
void BioHeadRobot::playExpression_(const char* operation, std::size_t index) {
  fault_.check(operation);
  const auto now = clock_->now();
  std::unique_lock<std::mutex> lk(mtx_);
  requireInit_();
  stopped_ = false;
  const Expression& e = expressions()[index];
  segments_.clear();
  auto t = now;
  for (const auto& step : e.steps) {
    Pose pose = base_;
    for (const auto& [field, value] : step.moves) pose[indexOf(field)] = value;
    segments_.push_back({t, pose, step.move_s});
    // duration_cast truncates to the clock's tick.
    t += std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(step.move_s + step.hold_s));
  }
  segments_.push_back({t, base_, e.return_s});
  // The end of the return segment.
  t += std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(e.return_s));
  segments_.push_back({t, base_, 0.0});
  segment_ = 0;
  // The first step's target is set at once, using move_s as the duration, so its actuators arrive
  // together unless max_speed makes that later.
  setTarget_(segments_[0].target, segments_[0].move_s, settings_.max_speed);
  lk.unlock();
  loop_->wake();
}

// Each index must match the entry's position in expressions().
void BioHeadRobot::expressionHappy() { playExpression_("expressionHappy", 0); }
void BioHeadRobot::expressionSurprised() { playExpression_("expressionSurprised", 1); }
void BioHeadRobot::expressionTired() { playExpression_("expressionTired", 2); }
void BioHeadRobot::expressionAngry() { playExpression_("expressionAngry", 3); }
void BioHeadRobot::expressionSadness() { playExpression_("expressionSadness", 4); }
void BioHeadRobot::expressionYawn() { playExpression_("expressionYawn", 5); }

// A halted-fault message comes first, then the emergency-stop note, joined by "; ". error is true
// exactly when a message is present.
void BioHeadRobot::getState(RobotState& state) {
  fault_.check("getState");
  std::lock_guard<std::mutex> lk(mtx_);
  // The simulated head has no temperature or voltage sensors.
  state.temperature.clear();
  state.voltage.clear();
  state.joint_positions.assign(current_.begin(), current_.end());
  state.error_msg =
      stopped_ ? "head " + id_ + " is emergency-stopped: actuators frozen until the next motion command" : "";
  if (const std::string halted = fault_.halted(); !halted.empty()) {
    state.error_msg = halted + (state.error_msg.empty() ? "" : "; " + state.error_msg);
  }
  state.error = !state.error_msg.empty();
}

// A single late tick may pass several segment starts, for example at a low rate_hz. The loop then
// walks through each of them, so the return segment always sets target_ back to base_ before the
// end marker clears the expression.
void BioHeadRobot::advanceExpression_(Clock::time_point now) {
  while (segment_ + 1 < segments_.size() && now >= segments_[segment_ + 1].start) {
    ++segment_;
    if (segment_ + 1 == segments_.size()) {
      // Past the return segment: the expression is over and the face is on
      // its way back to (or at) the commanded pose.
      segments_.clear();
      segment_ = 0;
      return;
    }
    setTarget_(segments_[segment_].target, segments_[segment_].move_s, settings_.max_speed);
  }
}

// Exact float comparison works because step_ snaps an actuator onto its goal once it is within
// reach.
bool BioHeadRobot::active_() const { return speaking_ || !segments_.empty() || current_ != target_; }

// goal and speed are copies, so the speaking overlay never overwrites target_; after speakstop the
// mouth heads back to target_. Example: speak_rate_hz 3, amplitude 0.4, t = 1/6 s: cos(π) = -1, so
// open = 1, jaw 0.4, lower lip -0.2, upper lip 0.1. With max_speed 5 and dt 0.01, each actuator
// moves at most 0.05 per step. While speaking, active_ stays true, so the loop never rests.
bool BioHeadRobot::step_(Clock::time_point now, double dt) {
  std::lock_guard<std::mutex> lk(mtx_);
  if (!segments_.empty()) advanceExpression_(now);
  Pose goal = target_;
  auto speed = speed_;
  if (speaking_) {
    // One syllable per cycle: the jaw opens and closes smoothly, the lower lip
    // follows it down and the upper lip lifts a little.
    const double t = std::chrono::duration<double>(now - speak_start_).count();
    const double open = 0.5 * (1.0 - std::cos(2.0 * std::numbers::pi * settings_.speak_rate_hz * t));
    const double jaw = settings_.speak_amplitude * open;
    goal[kJawY] = static_cast<float>(jaw);
    goal[kLowerLipY] = static_cast<float>(-0.5 * jaw);
    goal[kUpperLipY] = static_cast<float>(0.25 * jaw);
    for (std::size_t i : {kJawY, kUpperLipY, kLowerLipY}) speed[i] = settings_.max_speed;
  }
  for (std::size_t i = 0; i < current_.size(); ++i) {
    const double diff = static_cast<double>(goal[i]) - current_[i];
    const double reach = speed[i] * dt;
    if (std::abs(diff) <= reach) {
      current_[i] = goal[i];
    } else {
      current_[i] = static_cast<float>(current_[i] + (diff > 0 ? reach : -reach));
    }
  }
  // Nothing to reach, play or speak: the loop rests until a command wakes it.
  return active_();
}

}  // namespace tovak::device

/*
 * Simulates one CAN servo joint at both ends of a SimCanbus. On the controller side, set, setMode,
 * the limit setters and brake encode commands into frames and send them. handleFeedback decodes
 * the motion and drive frames coming back into fb_. On the motor side, onCanFrame applies
 * commands, and step_ integrates a one-axis rigid-body model in small sub-steps driven by advance,
 * tick or update. The model also tracks drive current, supply sag and winding temperature with an
 * over-temperature trip, and post_ sends the feedback frames. One mutex covers both sides.
 */
#include "drivers/common/include/sim_motor.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <stdexcept>

#include "drivers/common/include/settings_table.h"

namespace tovak::device {

using tovak::msgs::RunMode;

// ---- frame codec -----------------------------------------------------------

void SimMotorProtocol::putFloat(CanFrame& f, int at, float v) {
  uint32_t bits;
  // memcpy copies the float's bits; the loop then writes them least significant byte first,
  // whatever the host byte order.
  std::memcpy(&bits, &v, 4);
  for (int i = 0; i < 4; ++i) f.data[static_cast<size_t>(at + i)] = static_cast<uint8_t>(bits >> (8 * i));
}

float SimMotorProtocol::getFloat(const CanFrame& f, int at) {
  uint32_t bits = 0;
  // Reassembles the bytes in the same least-significant-first order putFloat writes.
  for (int i = 0; i < 4; ++i) bits |= static_cast<uint32_t>(f.data[static_cast<size_t>(at + i)]) << (8 * i);
  float v;
  std::memcpy(&v, &bits, 4);
  return v;
}

void SimMotorProtocol::putInt16(CanFrame& f, int at, int16_t v) {
  const auto u = static_cast<uint16_t>(v);
  // Two's complement value stored low byte first.
  f.data[static_cast<size_t>(at)] = static_cast<uint8_t>(u & 0xFF);
  f.data[static_cast<size_t>(at + 1)] = static_cast<uint8_t>(u >> 8);
}

int16_t SimMotorProtocol::getInt16(const CanFrame& f, int at) {
  const uint16_t u = static_cast<uint16_t>(f.data[static_cast<size_t>(at)] |
                                           (static_cast<uint16_t>(f.data[static_cast<size_t>(at + 1)]) << 8));
  return static_cast<int16_t>(u);
}

CanFrame SimMotorProtocol::setpoint(uint8_t node, double q, double qd) {
  CanFrame f;
  // The node is masked to 7 bits and ORed into the function code, so the id carries both the
  // frame's kind and its target.
  f.id = kSetpoint | (node & 0x7F);
  f.len = 8;
  putFloat(f, 0, static_cast<float>(q));
  putFloat(f, 4, static_cast<float>(qd));
  return f;
}

CanFrame SimMotorProtocol::velocity(uint8_t node, double qd) {
  CanFrame f;
  f.id = kVelocity | (node & 0x7F);
  // Only the first four data bytes carry the velocity.
  f.len = 4;
  putFloat(f, 0, static_cast<float>(qd));
  return f;
}

CanFrame SimMotorProtocol::control(uint8_t node, uint8_t op, uint8_t arg, float value) {
  CanFrame f;
  f.id = kControl | (node & 0x7F);
  f.len = 8;
  // Layout: opcode in byte 0, argument in byte 1, float value in bytes 4 to 7; bytes 2 and 3 are
  // not written.
  f.data[0] = op;
  f.data[1] = arg;
  putFloat(f, 4, value);
  return f;
}

namespace {

int16_t toInt16(double v, double scale) {
  // Rounds to whole scale units and saturates; e.g. a torque of 400 at scale 0.01 gives 40000,
  // which is clamped to 32767.
  const double s = std::round(v / scale);
  return static_cast<int16_t>(std::clamp(s, -32768.0, 32767.0));
}

constexpr double kAmbient = 30.0;     // °C
constexpr double kFaultTemp = 85.0;   // °C
constexpr double kFaultClear = 70.0;  // °C
constexpr double kThermalTau = 60.0;  // s
// E.g. 10 A gives a 25 °C rise, so the winding settles at 55 °C.
constexpr double kHeatPerA2 = 0.25;   // °C of steady rise per A²
constexpr double kSupply = 48.0;      // V
constexpr double kSupplyR = 0.05;     // Ω
constexpr double kIdleCurrent = 0.2;  // A, drive on
constexpr double kMaxStep = 0.0005;   // s, integration sub-step
// Used only by integrate_; advance integrates any gap in full.
constexpr double kMaxCatchUp = 0.1;   // s, longest gap integrated at once

bool isPositionMode(RunMode m) {
  return m == tovak::msgs::RUN_MODE_PROFILE_POSITION || m == tovak::msgs::RUN_MODE_INTERPOLATED_POSITION ||
         m == tovak::msgs::RUN_MODE_CYCLIC_SYNC_POSITION;
}
bool isVelocityMode(RunMode m) {
  return m == tovak::msgs::RUN_MODE_VELOCITY || m == tovak::msgs::RUN_MODE_PROFILE_VELOCITY ||
         m == tovak::msgs::RUN_MODE_CYCLIC_SYNC_VELOCITY;
}

// The model's attributes of a Motor element; the wiring reads the others.
const SettingsTable<SimMotor::Model>& modelTable() {
  using M = SimMotor::Model;
  // Each row maps one Motor attribute to a Model field with its accepted range.
  static const SettingSpec<M> rows[] = {
      {.name = "inertia", .field = &M::inertia, .min = 1e-4, .max = 10.0},
      {.name = "damping", .field = &M::damping, .min = 0.0, .max = 100.0},
      {.name = "kp", .field = &M::kp, .min = 1.0, .max = 10000.0},
      {.name = "kd", .field = &M::kd, .min = 0.0, .max = 1000.0},
      {.name = "max_torque", .field = &M::max_torque, .min = 0.1, .max = 1000.0},
      {.name = "gravity", .field = &M::gravity, .min = 0.0, .max = 100.0},
      {.name = "rest", .field = &M::rest_q, .min = -10.0, .max = 10.0},
  };
  static const SettingsTable<M> table(rows);
  return table;
}

// owner names the joint in any range error.
SimMotor::Model readModel(const XmlNode& cfg, const std::string& owner) {
  SimMotor::Model m;
  modelTable().readRowAttributes(owner, m, cfg.getAllAttr());
  return m;
}

}  // namespace

// ---- construction ----------------------------------------------------------

SimMotor::SimMotor(const XmlNode& cfg, uint8_t node_id, std::string joint_name, std::shared_ptr<SimCanbus> bus,
                   double initial_q)
    : AbstractMotor(cfg, node_id),
      model_(readModel(cfg, "motor " + joint_name)),
      bus_(std::move(bus)),
      q_(initial_q),
      target_q_(initial_q) {
  // The id field keeps only 7 bits of the node, so 0 and anything above 127 are refused.
  if (node_id == 0 || node_id > 0x7F) {
    throw std::invalid_argument("motor " + joint_name + ": node id " + std::to_string(node_id) +
                                " is out of range (1 to 127)");
  }
  if (!bus_) throw std::invalid_argument("motor " + joint_name + ": no CAN bus");
  info_.id = node_id;
  info_.joint_name = std::move(joint_name);
  // id_ is set to the joint name, not the numeric node.
  id_ = info_.joint_name;
  fb_.q = initial_q;
  fb_.temperature = temperature_;
  fb_.voltage = kSupply;
  last_target_q_ = initial_q;
  protocol_ = std::make_shared<SimMotorProtocol>();
}

std::shared_ptr<SimMotor> SimMotor::create(const XmlNode& cfg, uint8_t node_id, std::string joint_name,
                                           std::shared_ptr<SimCanbus> bus, double initial_q) {
  // attach needs the finished shared_ptr, which the constructor cannot provide.
  auto m = std::make_shared<SimMotor>(cfg, node_id, std::move(joint_name), bus, initial_q);
  bus->attach(node_id, m);
  return m;
}

// ---- controller side -------------------------------------------------------

void SimMotor::sendFrame_(const CanFrame& frame) {
  int32_t n = 1;
  // Sends one frame; any status other than OK becomes a runtime_error carrying the bus's message.
  const auto rc = bus_->send({frame}, &n);
  if (rc != tovak::msgs::OK) {
    throw std::runtime_error("motor " + jointName() + ": " + bus_->getErrorString(rc));
  }
}

void SimMotor::setMode(RunMode mode) {
  // Checked before sending; the motor side also ignores unsupported modes in onCanFrame.
  if (mode != tovak::msgs::RUN_MODE_UNSPECIFIED && !isPositionMode(mode) && !isVelocityMode(mode)) {
    throw std::invalid_argument("motor " + jointName() + ": run mode " + tovak::msgs::RunMode_Name(mode) +
                                " is not supported (position, velocity or unspecified = drive off)");
  }
  // The mode travels as one byte in data[1]; getMode reports it only after the drive's feedback
  // echoes it.
  sendFrame_(SimMotorProtocol::control(node_id_, SimMotorProtocol::kOpMode, static_cast<uint8_t>(mode)));
}

RunMode SimMotor::getMode() {
  std::lock_guard<std::mutex> lk(mtx_);
  return fb_.mode;
}

void SimMotor::setLimitQ(double min_q, double max_q) {
  if (!std::isfinite(min_q) || !std::isfinite(max_q) || min_q >= max_q) {
    throw std::invalid_argument("motor " + jointName() + ": position limits [" + std::to_string(min_q) + ", " +
                                std::to_string(max_q) + "] must be finite with min < max");
  }
  sendFrame_(SimMotorProtocol::control(node_id_, SimMotorProtocol::kOpMinQ, 0, static_cast<float>(min_q)));
  sendFrame_(SimMotorProtocol::control(node_id_, SimMotorProtocol::kOpMaxQ, 0, static_cast<float>(max_q)));
  std::lock_guard<std::mutex> lk(mtx_);
  // limitQ stores the larger magnitude, e.g. limits -3.0 and 1.0 give 3.0.
  info_.limitQ = static_cast<float>(std::max(std::fabs(min_q), std::fabs(max_q)));
}

void SimMotor::setLimitQd(double max_qd) {
  if (!std::isfinite(max_qd) || max_qd <= 0) {
    throw std::invalid_argument("motor " + jointName() + ": velocity limit " + std::to_string(max_qd) +
                                " must be > 0 rad/s");
  }
  sendFrame_(SimMotorProtocol::control(node_id_, SimMotorProtocol::kOpMaxQd, 0, static_cast<float>(max_qd)));
  std::lock_guard<std::mutex> lk(mtx_);
  info_.limitQd = static_cast<float>(max_qd);
}

void SimMotor::setLimitQdd(double max_acc, double max_dec) {
  if (!std::isfinite(max_acc) || !std::isfinite(max_dec) || max_acc <= 0 || max_dec <= 0) {
    throw std::invalid_argument("motor " + jointName() + ": acceleration limits must be > 0 rad/s²");
  }
  sendFrame_(SimMotorProtocol::control(node_id_, SimMotorProtocol::kOpMaxAcc, 0, static_cast<float>(max_acc)));
  sendFrame_(SimMotorProtocol::control(node_id_, SimMotorProtocol::kOpMaxDec, 0, static_cast<float>(max_dec)));
}

void SimMotor::brake() { sendFrame_(SimMotorProtocol::control(node_id_, SimMotorProtocol::kOpBrake)); }

void SimMotor::setQ(double q) { set(q, 0.0); }

void SimMotor::set(double q, double qd) {
  if (!std::isfinite(q) || !std::isfinite(qd)) {
    throw std::invalid_argument("motor " + jointName() + ": set-point must be finite");
  }
  {
    std::lock_guard<std::mutex> lk(mtx_);
    // Records the set-point as sent, before the motor side clamps it; reachedTargetQ compares
    // feedback against this value.
    last_target_q_ = q;
  }
  sendFrame_(SimMotorProtocol::setpoint(node_id_, q, qd));
}

void SimMotor::setQd(double qd) {
  if (!std::isfinite(qd)) throw std::invalid_argument("motor " + jointName() + ": velocity must be finite");
  sendFrame_(SimMotorProtocol::velocity(node_id_, qd));
}

bool SimMotor::calibrateZeroQ() {
  sendFrame_(SimMotorProtocol::control(node_id_, SimMotorProtocol::kOpZero));
  return true;
}

bool SimMotor::reachedTargetQ() {
  std::lock_guard<std::mutex> lk(mtx_);
  // Requires at least one feedback frame, a position within 1e-3 of the last set-point and a speed
  // below 1e-2.
  return fb_.frames > 0 && std::fabs(fb_.q - last_target_q_) < 1e-3 && std::fabs(fb_.qd) < 1e-2;
}

double SimMotor::getQ() {
  std::lock_guard<std::mutex> lk(mtx_);
  return fb_.q;
}

double SimMotor::getQd() {
  std::lock_guard<std::mutex> lk(mtx_);
  return fb_.qd;
}

void SimMotor::handleFeedback(const CanFrame& f) {
  std::lock_guard<std::mutex> lk(mtx_);
  switch (SimMotorProtocol::function(f)) {
    case SimMotorProtocol::kMotion:
      fb_.q = SimMotorProtocol::getFloat(f, 0);
      fb_.qd = SimMotorProtocol::getFloat(f, 4);
      ++fb_.frames;
      break;
    case SimMotorProtocol::kDrive: {
      // Scales match post_: 0.01 per unit for torque and current, 0.1 for temperature, 0.25 V for
      // the voltage byte.
      fb_.torque = SimMotorProtocol::getInt16(f, 0) * 0.01;
      fb_.current = SimMotorProtocol::getInt16(f, 2) * 0.01;
      fb_.temperature = SimMotorProtocol::getInt16(f, 4) * 0.1;
      fb_.voltage = f.data[6] * 0.25;
      const uint8_t st = f.data[7];
      // Low bits of the status byte are ready, power, brake and fault flags; the high nibble is
      // the run mode.
      fb_.ready = st & 0x01;
      fb_.power_on = st & 0x02;
      fb_.brake = st & 0x04;
      fb_.fault = st & 0x08;
      fb_.mode = static_cast<RunMode>(st >> 4);
      ++fb_.frames;
      break;
    }
    default:
      break;  // not feedback of this motor's kind
  }
}

MotorFeedback SimMotor::feedback() const {
  std::lock_guard<std::mutex> lk(mtx_);
  return fb_;
}

// ---- motor side ------------------------------------------------------------

bool SimMotor::positionMode_() const { return isPositionMode(mode_); }
bool SimMotor::velocityMode_() const { return isVelocityMode(mode_); }

void SimMotor::onCanFrame(const CanFrame& f) {
  std::lock_guard<std::mutex> lk(mtx_);
  switch (SimMotorProtocol::function(f)) {
    case SimMotorProtocol::kSetpoint:
      // Set-points are clamped to the limits last received in control frames.
      target_q_ = std::clamp(static_cast<double>(SimMotorProtocol::getFloat(f, 0)), min_q_, max_q_);
      target_qd_ = std::clamp(static_cast<double>(SimMotorProtocol::getFloat(f, 4)), -max_qd_, max_qd_);
      break;
    case SimMotorProtocol::kVelocity:
      target_qd_ = std::clamp(static_cast<double>(SimMotorProtocol::getFloat(f, 0)), -max_qd_, max_qd_);
      break;
    case SimMotorProtocol::kControl: {
      const float value = SimMotorProtocol::getFloat(f, 4);
      switch (f.data[0]) {
        case SimMotorProtocol::kOpMode: {
          const auto mode = static_cast<RunMode>(f.data[1]);
          if (mode != tovak::msgs::RUN_MODE_UNSPECIFIED && !isPositionMode(mode) && !isVelocityMode(mode)) break;
          // Bumpless transfer: a drive switched on holds where the joint is.
          if (mode != mode_) {
            // Any mode change, including switching the drive off, resets the target to the current
            // position.
            target_q_ = q_;
            target_qd_ = 0.0;
          }
          // A faulted drive still accepts the off command; other modes are dropped here after the
          // target reset.
          if (mode != tovak::msgs::RUN_MODE_UNSPECIFIED && fault_) break;  // a faulted drive stays off
          mode_ = mode;
          // Any accepted mode command releases the brake.
          brake_ = false;
          break;
        }
        case SimMotorProtocol::kOpBrake:
          brake_ = true;
          qd_ = 0.0;
          target_q_ = q_;
          target_qd_ = 0.0;
          break;
        case SimMotorProtocol::kOpZero:
          // The offset accumulates across calls; e.g. zeroing at 0.4 and again 0.1 later gives
          // 0.5. The limits are not shifted.
          zero_offset_ += q_;
          q_ = 0.0;
          target_q_ = 0.0;
          break;
        case SimMotorProtocol::kOpMinQ:
          min_q_ = value;
          break;
        case SimMotorProtocol::kOpMaxQ:
          max_q_ = value;
          break;
        case SimMotorProtocol::kOpMaxQd:
          max_qd_ = value;
          break;
        case SimMotorProtocol::kOpMaxAcc:
          max_acc_ = value;
          break;
        case SimMotorProtocol::kOpMaxDec:
          max_dec_ = value;
          break;
        default:
          break;
      }
      break;
    }
    default:
      break;
  }
}

void SimMotor::step_(double dt) {
  double tau_drive = 0.0;
  double tau_ext = 0.0;
  if (brake_) {
    qd_ = 0.0;
  } else {
    if (positionMode_()) {
      // PD pull towards the target, plus damping times target_qd_, which offsets the viscous loss
      // in the qdd line at the target speed.
      tau_drive = model_.kp * (target_q_ - q_) + model_.kd * (target_qd_ - qd_) + model_.damping * target_qd_;
    } else if (velocityMode_()) {
      tau_drive = model_.kd * (target_qd_ - qd_) + model_.damping * target_qd_;
    } else {
      // With the drive off only gravity, pulling towards rest_q, and free damping act.
      tau_ext = -model_.gravity * std::sin(q_ - model_.rest_q) - model_.free_damping * qd_;
    }
    tau_drive = std::clamp(tau_drive, -model_.max_torque, model_.max_torque);
    // The viscous damping term applies in every mode.
    double qdd = (tau_drive + tau_ext - model_.damping * qd_) / model_.inertia;
    if (mode_ != tovak::msgs::RUN_MODE_UNSPECIFIED) {
      // Speeding up uses max_acc_ and slowing down uses max_dec_; e.g. qd 1 with qdd -5 uses
      // max_dec_.
      const double lim = (qdd * qd_ >= 0) ? max_acc_ : max_dec_;
      qdd = std::clamp(qdd, -lim, lim);
    }
    qd_ += qdd * dt;  // semi-implicit Euler: stable for these stiffness/step ratios
    // A driven joint never runs faster than the drive's velocity limit: the
    // PD drive lags behind an accelerating set-point and would otherwise
    // catch up by overshooting the set-point's velocity.
    if (mode_ != tovak::msgs::RUN_MODE_UNSPECIFIED) qd_ = std::clamp(qd_, -max_qd_, max_qd_);
    q_ += qd_ * dt;
    // Hard stops: the position is clamped and any velocity into the stop is dropped.
    if (q_ < min_q_) {
      q_ = min_q_;
      qd_ = std::max(qd_, 0.0);
    } else if (q_ > max_q_) {
      q_ = max_q_;
      qd_ = std::min(qd_, 0.0);
    }
  }
  const bool drive_on = mode_ != tovak::msgs::RUN_MODE_UNSPECIFIED;
  // A driven joint also carries its load's weight: that torque cancels the
  // sag in the dynamics above but shows in the drive's torque and current.
  tau_ = drive_on && !brake_ ? tau_drive + model_.gravity * std::sin(q_ - model_.rest_q) : tau_drive;
  // The idle current takes the sign of the torque, e.g. zero torque with the drive on reads +0.2
  // A.
  current_ = tau_ / model_.kt + (drive_on ? (tau_ >= 0 ? kIdleCurrent : -kIdleCurrent) : 0.0);
  const double steady = kAmbient + kHeatPerA2 * current_ * current_;
  // First-order lag: each sub-step closes dt/60 of the gap to the steady temperature.
  temperature_ += (steady - temperature_) * (dt / kThermalTau);
  // Trips above 85 °C and switches the drive off; it clears only below 70 °C, a 15 °C hysteresis.
  if (temperature_ > kFaultTemp && !fault_) {
    fault_ = true;
    mode_ = tovak::msgs::RUN_MODE_UNSPECIFIED;
  } else if (fault_ && temperature_ < kFaultClear) {
    fault_ = false;  // cooled down; the drive stays off until the next run-mode command
  }
}

void SimMotor::advance(double dt) {
  std::lock_guard<std::mutex> lk(mtx_);
  // Sub-steps of at most 0.5 ms with no catch-up cap, e.g. 1 s runs 2000 steps.
  while (dt > 1e-12) {
    const double h = std::min(dt, kMaxStep);
    step_(h);
    dt -= h;
  }
}

void SimMotor::integrate_(double dt) {
  // Gaps are capped at 0.1 s, e.g. a 0.35 s gap integrates only 0.1 s in 200 sub-steps.
  dt = std::min(dt, kMaxCatchUp);
  while (dt > 1e-12) {
    const double h = std::min(dt, kMaxStep);
    step_(h);
    dt -= h;
  }
}

void SimMotor::update() {
  {
    std::lock_guard<std::mutex> lk(mtx_);
    const auto now = std::chrono::steady_clock::now();
    // The first update only sets the reference time and integrates nothing.
    const double dt = updated_once_ ? std::chrono::duration<double>(now - last_update_).count() : 0.0;
    last_update_ = now;
    updated_once_ = true;
    integrate_(dt);
  }
  // post_ runs after the lock is released because it takes mtx_ itself.
  post_();
}

void SimMotor::tick(double dt) {
  {
    std::lock_guard<std::mutex> lk(mtx_);
    // A negative dt is treated as zero.
    integrate_(std::max(dt, 0.0));
  }
  post_();
}

// Returns true only when the joint is within 1e-6 of its rest position, moves slower than 1e-5,
// has a temperature within 0.01 °C of its steady value, and one full step leaves the state
// unchanged. On success the state stays snapped to rest; on failure the saved state is restored.
bool SimMotor::settle() {
  std::lock_guard<std::mutex> lk(mtx_);
  struct State {
    double q, qd, tau, current, temperature;
    bool fault;
    tovak::msgs::RunMode mode;
    bool operator==(const State&) const = default;
  };
  const auto save = [&] { return State{q_, qd_, tau_, current_, temperature_, fault_, mode_}; };
  const auto restore = [&](const State& s) {
    q_ = s.q;
    qd_ = s.qd;
    tau_ = s.tau;
    current_ = s.current;
    temperature_ = s.temperature;
    fault_ = s.fault;
    mode_ = s.mode;
  };
  // The rest position depends on the mode: where it stands when braked or in velocity mode, the
  // clamped target in position mode, and the clamped rest_q with the drive off.
  double rest = q_;
  if (brake_) {
    rest = q_;
  } else if (positionMode_()) {
    rest = std::clamp(target_q_, min_q_, max_q_);  // a set-point beyond a hard stop holds at the stop
  } else if (velocityMode_()) {
    // A velocity set-point other than zero is never at rest.
    if (target_qd_ != 0.0) return false;
  } else {
    rest = std::clamp(model_.rest_q, min_q_, max_q_);
  }
  if (std::fabs(q_ - rest) > 1e-6 || std::fabs(qd_) > 1e-5) return false;
  const State before = save();
  q_ = rest;
  qd_ = 0.0;
  // A zero dt leaves position and velocity alone and only recomputes torque, current and the
  // temperature step.
  step_(0.0);  // the drive's torque and current at rest
  const double steady = kAmbient + kHeatPerA2 * current_ * current_;
  if (std::fabs(temperature_ - steady) > 0.01) {
    restore(before);
    return false;
  }
  temperature_ = steady;
  // An equilibrium only if a full physics step leaves it exactly as it is.
  const State settled = save();
  // Any leftover torque or sag changes qd_ or q_ here and fails the comparison.
  step_(kMaxStep);
  if (!(save() == settled)) {
    restore(before);
    return false;
  }
  return true;
}

void SimMotor::post_() {
  CanFrame motion, drive;
  {
    std::lock_guard<std::mutex> lk(mtx_);
    // Feedback ids combine the function code and node the same way command ids do.
    motion.id = SimMotorProtocol::kMotion | node_id_;
    motion.len = 8;
    SimMotorProtocol::putFloat(motion, 0, static_cast<float>(q_));
    SimMotorProtocol::putFloat(motion, 4, static_cast<float>(qd_));
    drive.id = SimMotorProtocol::kDrive | node_id_;
    drive.len = 8;
    SimMotorProtocol::putInt16(drive, 0, toInt16(tau_, 0.01));
    SimMotorProtocol::putInt16(drive, 2, toInt16(current_, 0.01));
    SimMotorProtocol::putInt16(drive, 4, toInt16(temperature_, 0.1));
    // Supply voltage minus the drop across the supply resistance, in 0.25 V units; e.g. 10 A gives
    // 47.5 V, byte 190.
    drive.data[6] =
        static_cast<uint8_t>(std::clamp(std::round((kSupply - kSupplyR * std::fabs(current_)) / 0.25), 0.0, 255.0));
    uint8_t st = 0;
    // The status bits match those handleFeedback decodes.
    if (!fault_) st |= 0x01;
    if (mode_ != tovak::msgs::RUN_MODE_UNSPECIFIED) st |= 0x02;
    if (brake_) st |= 0x04;
    if (fault_) st |= 0x08;
    // Only the low 4 bits of the mode fit into the high nibble.
    st |= static_cast<uint8_t>((static_cast<int>(mode_) & 0x0F) << 4);
    drive.data[7] = st;
  }
  // Posted after the lock is released.
  bus_->post(motion);
  bus_->post(drive);
}

// The model's own position, whereas getQ returns the last position decoded from feedback.
double SimMotor::trueQ() const {
  std::lock_guard<std::mutex> lk(mtx_);
  return q_;
}

void SimMotor::setTemperature(double celsius) {
  std::lock_guard<std::mutex> lk(mtx_);
  temperature_ = celsius;
  // Setting the temperature directly trips or clears the fault at once, with no 70 °C hysteresis,
  // so e.g. 75 °C clears it.
  if (temperature_ > kFaultTemp) {
    fault_ = true;
    mode_ = tovak::msgs::RUN_MODE_UNSPECIFIED;
  } else {
    fault_ = false;
  }
}

}  // namespace tovak::device

/*
 * Runs the simulated humanoid body behind HumanoidRobot. Commands check their arguments and write
 * per-joint set-point state under one mutex; each control-loop step advances that state by a tick,
 * sends the set-points to the simulated motors, reads the feedback frames off every group's bus
 * and stores them for the reads. Cartesian commands are CartRt entries that own their chain joints
 * while they run, and moveL plans its path without the lock and finds its entry again by ticket.
 * HumanoidWorldBody turns measured positions into link poses and solids for the world, and the
 * loop rests until a command wakes it.
 */
#include "drivers/humanoid_robot/src/humanoid_body.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <stdexcept>

#include "drivers/humanoid_robot/include/trajectory.h"
#include "utils/base/include/client_text.h"
#include "utils/base/include/device_error.h"

namespace tovak::device {

namespace {

using Vec6 = motion::Twist;

// Cartesian limits of moveL and speedL: linear m/s, m/s²; angular rad/s, rad/s².
constexpr double kMaxLinVel = 1.0;
constexpr double kMaxLinAcc = 5.0;
constexpr double kMaxRotVel = 2.0;
constexpr double kMaxRotAcc = 10.0;
// A jog past its dead-man window stops at this Cartesian deceleration.
constexpr double kCartStopAcc = 2.0;
// A moveL goal or path point counts as reached within these.
constexpr double kIkPosTol = 1e-3;  // m
constexpr double kIkRotTol = 1e-2;  // rad
// A Cartesian jog that cannot follow by more than this stalls instead.
constexpr double kJogStallPos = 5e-3;
constexpr double kJogStallRot = 5e-2;
constexpr double kRestVel = 1e-6;  // rad/s: a joint slower than this is at rest
// Accepted range of max_move_s, the longest move a command may ask for.
constexpr double kMinMoveS = 1.0;
constexpr double kMaxMoveS = 3600.0;

std::string fmt(double v) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%.6g", v);
  return buf;
}

// Joins names with ", " for messages; an empty list gives an empty string.
std::string joinNames(const std::vector<std::string>& names) {
  std::string out;
  for (const auto& n : names) out += (out.empty() ? "" : ", ") + n;
  return out;
}

bool finite(double v) { return std::isfinite(v); }

// Names a direction value for error messages; values outside 0..10 read "unknown" instead of
// indexing past the table.
const char* dirName(int dir) {
  static const char* names[] = {"FORWARD",    "BACKWARD",   "X_POSITIVE", "X_NEGATIVE", "Y_POSITIVE", "Y_NEGATIVE",
                                "Z_POSITIVE", "Z_NEGATIVE", "ROTATE_X",   "ROTATE_Y",   "ROTATE_Z"};
  return (dir >= 0 && dir <= 10) ? names[dir] : "unknown";
}

}  // namespace

namespace {

// Four numeric rows carry their accepted ranges; tool_frame accepts only a link of the kinematic
// model and lists every link in its refusal. The lambda captures kin by reference, so the model
// must outlive the table.
SettingsTable<HumanoidSettings> settingsTable(const HumanoidKinematics& kin) {
  using S = HumanoidSettings;
  std::string links;
  for (const auto& l : kin.linkNames()) links += (links.empty() ? "" : ", ") + l;
  const SettingSpec<S> rows[] = {
      {.name = "rate_hz", .field = &S::rate_hz, .min = 200.0, .max = 1000.0},
      {.name = "deadman_ms", .field = &S::deadman_ms, .min = 20.0, .max = 5000.0},
      {.name = "limits_scale", .field = &S::limits_scale, .min = 0.1, .max = 1.0},
      {.name = "max_move_s", .field = &S::max_move_s, .min = kMinMoveS, .max = kMaxMoveS},
      {.name = "tool_frame",
       .field = &S::tool_frame,
       .expected = "a link: " + links,
       .accepts = [&kin](const std::string& v) { return kin.linkIndex(v) >= 0; }},
  };
  return SettingsTable<S>(rows);
}

// Parameters that are not settings: they act on the simulation at once.
const char* const kMotorTemperature = "motor_temperature";
const char* const kFault = "fault";

}  // namespace

// ---- the body in the world -------------------------------------------------------

HumanoidWorldBody::HumanoidWorldBody(const HumanoidKinematics& kin) : kin_(kin) {
  // Starts at the zero posture until the owner sets the measured one.
  q_ = Eigen::VectorXd::Zero(static_cast<Eigen::Index>(kin_.joints().size()));
  poses_ = kin_.linkPoses(q_);
}

void HumanoidWorldBody::setQ(const Eigen::VectorXd& q) {
  std::lock_guard<std::mutex> lk(mtx_);
  // Changes under 1e-7 rad on every joint are ignored, so revision advances only when the posture
  // really changed.
  if (q.size() == q_.size() && (q - q_).cwiseAbs().maxCoeff() < 1e-7) return;
  q_ = q;
  poses_ = kin_.linkPoses(q_);
  ++revision_;
}

bool HumanoidWorldBody::linkPose(const std::string& link, Eigen::Isometry3d& pose) const {
  // kin_ is only read, so only the copy of the pose needs the lock.
  const int i = kin_.linkIndex(link);
  if (i < 0) return false;
  std::lock_guard<std::mutex> lk(mtx_);
  pose = poses_[static_cast<size_t>(i)];
  return true;
}

uint64_t HumanoidWorldBody::revision() const {
  std::lock_guard<std::mutex> lk(mtx_);
  return revision_;
}

// Walks up through links no joint moves (joint < 0) to the first link a joint moves, or to the
// root; -1 stays -1. Links with the same result move rigidly together.
int HumanoidWorldBody::rigidRoot_(int link) const {
  const auto& links = kin_.links();
  while (link >= 0 && links[static_cast<size_t>(link)].joint < 0 && links[static_cast<size_t>(link)].parent >= 0)
    link = links[static_cast<size_t>(link)].parent;
  return link;
}

void HumanoidWorldBody::solids(std::vector<tovak::sim::Solid>& out, const std::string& viewer_link) const {
  using tovak::sim::Solid;
  // Torso and head are left out when they sit on the viewer's rigid piece, e.g. a camera on the
  // head does not see its own head; an unknown viewer gives -1, and then both are drawn.
  const int viewer = rigidRoot_(kin_.linkIndex(viewer_link));
  auto seen = [&](const char* link) { return viewer < 0 || rigidRoot_(kin_.linkIndex(link)) != viewer; };
  std::lock_guard<std::mutex> lk(mtx_);
  auto at = [&](const char* link) -> const Eigen::Isometry3d& {
    return poses_[static_cast<size_t>(kin_.linkIndex(link))];
  };
  // A capsule between two link origins.
  auto capsule = [&](const Eigen::Vector3d& a, const Eigen::Vector3d& b, double r, tovak::sim::Colour c) {
    const Eigen::Vector3d axis = b - a;
    const double len = axis.norm();
    // A zero-length segment has no axis and is skipped.
    if (len < 1e-9) return;
    Solid s;
    s.kind = Solid::kCapsule;
    s.pose = Eigen::Isometry3d::Identity();
    // The capsule's local z axis is turned onto the segment; it is centred at the segment's middle
    // with half-length len/2 along z.
    s.pose.linear() = Eigen::Quaterniond::FromTwoVectors(Eigen::Vector3d::UnitZ(), axis / len).toRotationMatrix();
    s.pose.translation() = (a + b) / 2;
    s.half = Eigen::Vector3d(r, r, len / 2);
    s.colour = c;
    out.push_back(s);
  };
  const tovak::sim::Colour shell{0.88f, 0.88f, 0.90f}, joint{0.30f, 0.32f, 0.36f};
  // The arms are drawn for every viewer, including one on an arm.
  for (const char* side : {"L_", "R_"}) {
    const std::string p = side;
    const Eigen::Vector3d shoulder = at((p + "SHOULDER_2").c_str()).translation();
    const Eigen::Vector3d elbow = at((p + "FOREARM").c_str()).translation();
    const Eigen::Vector3d wrist = at((p + "WRIST_2").c_str()).translation();
    const Eigen::Vector3d flange = at((p + "WRIST_3").c_str()).translation();
    capsule(shoulder, elbow, 0.045, shell);
    capsule(elbow, wrist, 0.038, shell);
    capsule(wrist, flange, 0.032, joint);
  }
  // Torso and head: what a camera on the body may catch at its edge.
  if (seen("TORSO")) {
    Solid torso;
    torso.kind = Solid::kBox;
    torso.pose = at("TORSO");
    // The offset is applied through the link pose, so it is in the torso's own frame.
    torso.pose.translation() = at("TORSO") * Eigen::Vector3d(-0.02, 0, 0.2);
    torso.half = Eigen::Vector3d(0.07, 0.15, 0.17);
    torso.colour = shell;
    out.push_back(torso);
  }
  if (seen("HEAD")) {
    Solid head;
    head.kind = Solid::kSphere;
    head.pose = at("HEAD");
    head.pose.translation() = at("HEAD") * Eigen::Vector3d(-0.02, 0, 0.02);
    head.half = Eigen::Vector3d::Constant(0.09);
    head.colour = shell;
    out.push_back(head);
  }
}

HumanoidBody::HumanoidBody(const XmlNode& cfg, const std::string& id, std::shared_ptr<tovak::sim::SimClock> clock,
                           std::shared_ptr<tovak::sim::World> world)
    : id_(id),
      clock_(clock ? std::move(clock) : tovak::sim::SimClock::steady()),
      pelvis_(kin_.linkIndex("PELVIS_S")),
      table_(settingsTable(kin_)) {
  // Every attribute but id goes through the settings table, which refuses unknown names and
  // out-of-range values before any motor is touched.
  const auto attrs = cfg.getAllAttrMap();
  table_.readAttributes(who_(), settings_, attrs, {"id"});

  auto info = MotorsInfo::getInstance();
  // The wiring must exist before construction; what is read here is what every later tick uses.
  if (!info->wired()) {
    throw tovak::InvalidArgument(id_,
                                 who_() + ": no motor wiring; MotorsInfo::init must run before the robot is built");
  }
  wiring_ = info->wiring();
  joint_of_node_.fill(-1);
  for (const auto& kj : kin_.joints()) {
    auto wired = std::find_if(wiring_.joints.begin(), wiring_.joints.end(),
                              [&](const MotorsInfo::JointWiring& s) { return s.name == kj.name; });
    auto motor = std::dynamic_pointer_cast<SimMotor>(wiring_.manager->getMotor(kj.name));
    if (wired == wiring_.joints.end() || !motor) {
      throw tovak::InvalidArgument(id_, who_() + ": joint " + kj.name + " has no simulated motor in the wiring");
    }
    JointRt j;
    j.name = kj.name;
    j.group = wired->group;
    j.enabled = wiring_.enabled[static_cast<size_t>(wired->group)];
    j.min_q = wired->min_q;
    j.max_q = wired->max_q;
    j.max_qd = wired->max_qd;
    j.max_qdd = wired->max_qdd;
    j.motor = motor;
    j.fb = motor->feedback();
    // Set-point and target start at the reported position, so the first ticks hold the body where
    // it is instead of pulling it.
    j.p = j.target = j.fb.q;
    // Maps a motor's bus node to its joint index so step_ can route feedback frames; entries
    // without a joint stay -1 and their frames are dropped.
    joint_of_node_[wired->node & 0x7F] = static_cast<int>(joints_.size());
    joints_.push_back(std::move(j));
  }

  // Without a world, world_body_ stays null, and step_ checks for that before updating it.
  if (world) {
    world_body_ = std::make_shared<HumanoidWorldBody>(kin_);
    world_body_->setQ(measured_());
    world->attachBody(world_body_);
  }

  // A late tick integrates at most 50 ms: the profiles and the motors take
  // no larger step.
  loop_ = std::make_unique<tovak::sim::SimLoop>(
      clock_, who_(), settings_.rate_hz, [this](time_point now, double dt) { return step_(now, dt); }, 0.05);
  // A step that throws stops this robot only: its calls fail from then on.
  loop_->onFault([this](const std::string& what) { faults.halt(id_, what); });
}

// The loop is stopped first, since its step function uses this object's members.
HumanoidBody::~HumanoidBody() { loop_->stop(); }

std::string HumanoidBody::defaultToolFrame() {
  std::lock_guard<std::mutex> lk(mtx_);
  return settings_.tool_frame;
}

// The flags are set under the lock, so a second call returns at once; motor modes and the loop
// start after the lock is released.
void HumanoidBody::init() {
  {
    std::lock_guard<std::mutex> lk(mtx_);
    if (initialised_) return;
    initialised_ = true;
    torque_on_ = true;
  }
  for (auto& j : joints_)
    if (j.enabled) j.motor->setMode(tovak::msgs::RUN_MODE_CYCLIC_SYNC_POSITION);
  loop_->start();
}

// Clears Cartesian commands and brakes every joint to rest at its own max_qdd; there is no
// initialisation or torque check.
void HumanoidBody::stop() {
  {
    std::lock_guard<std::mutex> lk(mtx_);
    carts_.clear();
    for (auto& j : joints_) stopJoint_(j);
  }
  wake_();
}

void HumanoidBody::updateParams(const std::pair<std::string, std::string>& param) {
  // Fault parameters are handled before faults.check, so a fault can be set even while one is
  // armed for updateParams.
  if (faults.handleParam(param, id_)) return;
  faults.check("updateParams");
  const auto& [name, value] = param;
  if (name == kMotorTemperature) {
    // The value is <joint>:<°C>; with no colon ji is -1 and the value is refused, as are an
    // unknown joint or a temperature outside -40..200.
    const auto colon = value.find(':');
    const int ji = colon == std::string::npos ? -1 : kin_.jointIndex(value.substr(0, colon));
    double t = 0;
    if (ji < 0 || !parseDouble(value.substr(colon + 1), &t) || t < -40.0 || t > 200.0) {
      refuseSetting(who_(), name, value,
                    "<joint>:<celsius from -40 to 200> with a joint of " + joinNames(kin_.jointNames()));
    }
    joints_[static_cast<size_t>(ji)].motor->setTemperature(t);
    // Waking lets the loop tick so the new temperature reaches the feedback.
    wake_();
    return;
  }
  table_.requireKnown(who_(), name, {kMotorTemperature, kFault});
  double rate = 0;
  {
    std::lock_guard<std::mutex> lk(mtx_);
    // The new settings are assigned only once updated() returns, so a refused value leaves
    // settings_ unchanged.
    settings_ = table_.updated(who_(), settings_, name, value);
    rate = settings_.rate_hz;
  }
  // setRate runs after the lock is released, with the rate read under it.
  loop_->setRate(rate);
  wake_();
}

// ---- control step ------------------------------------------------------------

bool HumanoidBody::step_(time_point now, double dt) {
  // An armed step fault throws here before any state changes; onFault then halts the robot.
  faults.check("step");
  // Set-points are copied under the lock and sent to the motors without it, so commands are not
  // held up by the simulation.
  std::vector<std::pair<double, double>> sp(joints_.size());
  bool still = false;
  {
    std::lock_guard<std::mutex> lk(mtx_);
    tick_(dt, now);
    for (size_t i = 0; i < joints_.size(); ++i) sp[i] = {joints_[i].p, joints_[i].v};
    // still is judged on the same state that produced the copied set-points.
    still = still_();
  }

  // Set-points out over each group's bus, physics, feedback back. Once no
  // set-point moves, every motor that has come to rest is placed on its
  // equilibrium; when all have, this tick's feedback is what every further
  // tick would read, and the loop rests until a command wakes it.
  for (size_t i = 0; i < joints_.size(); ++i)
    if (joints_[i].enabled) joints_[i].motor->set(sp[i].first, sp[i].second);
  bool settled = still;
  // settled is the right operand, so settle() runs on every motor even after one has not yet
  // settled.
  if (still)
    for (auto& j : joints_) settled = j.motor->settle() && settled;
  for (auto& j : joints_) j.motor->tick(dt);
  // Each bus's frames go to the motor of their joint; a bus whose receive fails is skipped this
  // tick.
  for (const auto& bus : wiring_.buses) {
    frames_.clear();
    int32_t n = 0;
    if (bus->receive(&frames_, &n) != tovak::msgs::OK) continue;
    for (const auto& f : frames_) {
      const int ji = joint_of_node_[SimMotorProtocol::node(f)];
      if (ji >= 0) joints_[static_cast<size_t>(ji)].motor->handleFeedback(f);
    }
  }
  std::vector<MotorFeedback> fbs;
  fbs.reserve(joints_.size());
  for (auto& j : joints_) fbs.push_back(j.motor->feedback());
  // One sample time, in system time, stamps every joint of this tick.
  const auto sampled = clock_->toSystem(now);

  std::lock_guard<std::mutex> lk(mtx_);
  for (size_t i = 0; i < joints_.size(); ++i) {
    joints_[i].fb = fbs[i];
    joints_[i].sampled = sampled;
  }
  // The world sees measured positions, not set-points.
  if (world_body_) world_body_->setQ(measured_());
  ++ticks_;
  // ticking_s_ sums the simulated dt of ticks only, so rests do not lower measured_rate_hz.
  ticking_s_ += dt;
  // A command between the check above and here changed the set-points: tick on.
  resting_ = settled && still_();
  // Returning false lets the loop rest; wake_() clears resting_ before waking it.
  return !resting_;
}

HumanoidBody::time_point HumanoidBody::deadline_(time_point now) const {
  // deadman_ms 200 gives now + 200000 µs; fractions of a microsecond are cut off.
  return now + std::chrono::microseconds(static_cast<int64_t>(settings_.deadman_ms * 1000.0));
}

bool HumanoidBody::resting() {
  std::lock_guard<std::mutex> lk(mtx_);
  return resting_;
}

// resting_ is cleared before the wake, so jointsState stops stamping samples with the current time
// even before the loop ticks.
void HumanoidBody::wake_() {
  {
    std::lock_guard<std::mutex> lk(mtx_);
    resting_ = false;
  }
  loop_->wake();
}

bool HumanoidBody::still_() const {
  // Any Cartesian command counts as motion, even a moveL still planning.
  if (!carts_.empty()) return false;
  return std::all_of(joints_.begin(), joints_.end(),
                     [](const JointRt& j) { return j.mode == JointRt::HOLD && j.v == 0.0 && !j.jog; });
}

void HumanoidBody::tick_(double dt, time_point now) {
  // With the drive off or emergency-stopped every command is dropped, and the body can rest once
  // its motors settle.
  if (!torque_on_ || estop_) {
    // No drive: the set-points follow the joints so that switching the drive
    // back on holds them where they are.
    for (auto& j : joints_) {
      j.p = j.fb.q;
      j.v = 0;
      j.mode = JointRt::HOLD;
      j.jog = false;
    }
    carts_.clear();
    return;
  }
  // A Cartesian command returning false has finished: its joints hold at zero velocity and it is
  // erased, erase() returning the next iterator.
  for (auto it = carts_.begin(); it != carts_.end();) {
    if (stepCart_(*it, dt, now)) {
      ++it;
    } else {
      for (const auto& pj : it->joints) {
        auto& j = joints_[static_cast<size_t>(pj.joint)];
        j.v = 0;
        j.mode = JointRt::HOLD;
      }
      it = carts_.erase(it);
    }
  }
  // CART joints were moved by their command above; TRAP joints step their trapezoid, and a jog
  // past its dead-man deadline first becomes a stop at the joint's max_qdd.
  for (auto& j : joints_) {
    if (j.mode == JointRt::TRAP) {
      if (j.jog && now >= j.jog_expiry) stopJoint_(j);
      stepTrap_(j, dt);
    } else if (j.mode == JointRt::HOLD) {
      j.v = 0;
    }
  }
}

void HumanoidBody::stepTrap_(JointRt& j, double dt) {
  // A jog keeps TRAP mode even after reaching its limit, so still_() stays false until the
  // deadline turns it into a stop; a plain move holds once it lands.
  if (motion::stepTrap(j.p, j.v, j.target, j.vmax, j.amax, dt) && !j.jog) j.mode = JointRt::HOLD;
}

bool HumanoidBody::stepCart_(CartRt& c, double dt, time_point now) {
  // While a moveL plans, and until its chain rests, the chain brakes towards the brake targets
  // moveL set; joints already resting on them are not stepped.
  if (c.kind == CartRt::PATH && c.braking) {
    bool rest = true;
    for (const auto& pj : c.joints) {
      auto& j = joints_[static_cast<size_t>(pj.joint)];
      if (j.p != j.target || j.v != 0.0) {
        motion::stepTrap(j.p, j.v, j.target, j.vmax, j.amax, dt);
        rest = rest && j.p == j.target && j.v == 0.0;
      }
    }
    if (rest && !c.table.empty()) c.braking = false;  // the path starts on the next tick
    return true;
  }
  if (c.kind == CartRt::PATH) {
    c.t += dt;
    // pos counts table rows: t 0.025 s with table_dt 0.01 gives pos 2.5, halfway between rows 2
    // and 3.
    const double pos = c.t / c.table_dt;
    const size_t last = c.table.size() - 1;
    // At or past the last row the chain lands on the final sample and the command ends; tick_ then
    // holds its joints at zero velocity.
    if (pos >= static_cast<double>(last)) {
      for (size_t k = 0; k < c.joints.size(); ++k)
        joints_[static_cast<size_t>(c.joints[k].joint)].p = c.table[last](static_cast<Eigen::Index>(k));
      return false;
    }
    const auto i = static_cast<size_t>(pos);
    const double frac = pos - static_cast<double>(i);
    for (size_t k = 0; k < c.joints.size(); ++k) {
      const auto kk = static_cast<Eigen::Index>(k);
      const double a = c.table[i](kk), b = c.table[i + 1](kk);
      auto& j = joints_[static_cast<size_t>(c.joints[k].joint)];
      j.p = a + (b - a) * frac;
      // The velocity set-point is the slope of the segment, constant across it.
      j.v = (b - a) / c.table_dt;
    }
    return true;
  }

  // JOG: ramp the twist towards its target (zero once the window is over).
  const bool live = now < c.expiry;
  // After the deadline the twist ramps to zero at no less than kCartStopAcc: a jog with acc 0.5
  // stops at 2.0 per second of the 6-D norm.
  const double rate = live ? c.acc : std::max(c.acc, kCartStopAcc);
  c.twist = motion::rampTwist(c.twist, live ? c.target_twist : Vec6::Zero(), rate, dt);
  // An expired jog ends only once its twist has ramped to zero.
  if (!live && c.twist.norm() < 1e-12) return false;
  motion::integrateTwist(c.desired, c.twist, dt);

  motion::JogRequest req;
  req.base = c.base;
  req.link = c.link;
  req.chain = c.joints;
  req.stall_pos = kJogStallPos;
  req.stall_rot = kJogStallRot;
  for (const auto& pj : c.joints) {
    const auto& j = joints_[static_cast<size_t>(pj.joint)];
    req.max_qd.push_back(j.max_qd);
    req.lower.push_back(lower_(j));
    req.upper.push_back(upper_(j));
  }
  // The step starts from the set-points, not the feedback, so the jog follows its own commanded
  // path.
  const auto r = motion::jogStep(kin_, setpoints_(), c.desired, req, dt);
  for (const auto& pj : c.joints) {
    auto& j = joints_[static_cast<size_t>(pj.joint)];
    const double np = r.q(pj.joint);
    // The velocity set-point is this tick's step divided by dt.
    j.v = (np - j.p) / dt;
    j.p = np;
  }
  // At a limit or the edge of the workspace: the tool stops where it got to.
  if (r.stalled) c.desired = r.reached;
  return true;
}

double HumanoidBody::brakeTarget_(const JointRt& j) const {
  // A joint at rest brakes where it is; otherwise it stops at its braking distance at max_qdd,
  // clamped into its limits: 1 rad/s at 5 rad/s² stops 0.1 rad ahead.
  if (std::fabs(j.v) < kRestVel) return j.p;
  return std::clamp(motion::stopPosition(j.p, j.v, j.max_qdd), lower_(j), upper_(j));
}

void HumanoidBody::stopJoint_(JointRt& j) {
  j.jog = false;
  if (std::fabs(j.v) < kRestVel) {
    j.v = 0;
    j.mode = JointRt::HOLD;
    return;
  }
  // The same stop point as brakeTarget_; vmax = |v| keeps the trapezoid from speeding up on the
  // way, since stepTrap never exceeds max(|v|, vmax).
  const double stop = j.p + j.v * std::fabs(j.v) / (2.0 * j.max_qdd);
  j.target = std::clamp(stop, lower_(j), upper_(j));
  j.vmax = std::fabs(j.v);
  j.amax = j.max_qdd;
  j.mode = JointRt::TRAP;
}

// Ends the first Cartesian command owning the joint; every joint of that command brakes to rest,
// not just this one.
void HumanoidBody::cancelCartOf_(int joint) {
  for (auto it = carts_.begin(); it != carts_.end(); ++it) {
    const bool has = std::any_of(it->joints.begin(), it->joints.end(),
                                 [&](const HumanoidKinematics::PathJoint& pj) { return pj.joint == joint; });
    if (!has) continue;
    for (const auto& pj : it->joints) stopJoint_(joints_[static_cast<size_t>(pj.joint)]);
    carts_.erase(it);
    return;
  }
}

// ---- helpers -------------------------------------------------------------------

void HumanoidBody::requireMotion_(const char* op) const {
  // Callers hold the lock. The checks run in a fixed order, which decides the message: not
  // initialised, then emergency stop, then torque off.
  if (!initialised_) throw tovak::NotReady(id_, std::string(op) + ": " + who_() + " is not initialised");
  if (estop_) {
    throw tovak::NotReady(id_,
                          std::string(op) + ": " + who_() + " is emergency-stopped; call torqueOn to re-enable motion");
  }
  if (!torque_on_) {
    throw tovak::NotReady(id_, std::string(op) + ": torque is off on " + who_() + "; call torqueOn before moving");
  }
}

void HumanoidBody::requireEnabled_(const char* op, const JointRt& j) const {
  if (!j.enabled) {
    throw tovak::Unsupported(id_, std::string(op) + ": joint " + j.name + " is in group " +
                                      MotorsInfo::groupName(j.group) + ", which is disabled in the Motors wiring of " +
                                      who_());
  }
}

int HumanoidBody::linkOrThrow_(const char* op, const std::string& name) const {
  const int l = kin_.linkIndex(name);
  if (l < 0) {
    throw tovak::NotFound(id_, std::string(op) + ": unknown link '" + tovak::clientValue(name) +
                                   "' (links: " + joinNames(kin_.linkNames()) + ")");
  }
  return l;
}

// The joints a Cartesian command may move: those between base and link,
// except the waist, which carries both arms and the head and holds.
std::vector<HumanoidKinematics::PathJoint> HumanoidBody::chain_(const char* op, int base, int link) const {
  std::vector<HumanoidKinematics::PathJoint> out;
  for (const auto& pj : kin_.path(base, link)) {
    if (joints_[static_cast<size_t>(pj.joint)].group == MotorsInfo::WAIST) continue;
    out.push_back(pj);
  }
  // A chain of waist joints only leaves nothing to move and is refused.
  if (out.empty()) {
    throw tovak::InvalidArgument(id_, std::string(op) + ": no joint other than the waist moves " +
                                          kin_.links()[static_cast<size_t>(link)].name + " relative to " +
                                          kin_.links()[static_cast<size_t>(base)].name);
  }
  for (const auto& pj : out) requireEnabled_(op, joints_[static_cast<size_t>(pj.joint)]);
  return out;
}

// Set-points are the commanded positions; measured_ gives the feedback positions. Both read
// joints_ and need the lock.
Eigen::VectorXd HumanoidBody::setpoints_() const {
  Eigen::VectorXd q(static_cast<Eigen::Index>(joints_.size()));
  for (size_t i = 0; i < joints_.size(); ++i) q(static_cast<Eigen::Index>(i)) = joints_[i].p;
  return q;
}

Eigen::VectorXd HumanoidBody::measured_() const {
  Eigen::VectorXd q(static_cast<Eigen::Index>(joints_.size()));
  for (size_t i = 0; i < joints_.size(); ++i) q(static_cast<Eigen::Index>(i)) = joints_[i].fb.q;
  return q;
}

void HumanoidBody::limits_(Eigen::VectorXd& lower, Eigen::VectorXd& upper) const {
  lower.resize(static_cast<Eigen::Index>(joints_.size()));
  upper.resize(static_cast<Eigen::Index>(joints_.size()));
  for (size_t i = 0; i < joints_.size(); ++i) {
    lower(static_cast<Eigen::Index>(i)) = lower_(joints_[i]);
    upper(static_cast<Eigen::Index>(i)) = upper_(joints_[i]);
  }
}

// ---- reads ---------------------------------------------------------------------

std::unordered_map<std::string, double> HumanoidBody::jointQ() {
  std::lock_guard<std::mutex> lk(mtx_);
  std::unordered_map<std::string, double> q;
  for (const auto& j : joints_) q[j.name] = j.fb.q;
  return q;
}

void HumanoidBody::jointsState(std::vector<JointState>& states) {
  std::lock_guard<std::mutex> lk(mtx_);
  // At rest every tick would sample the same feedback: it holds now.
  const auto resting_now = resting_ ? clock_->toSystem(clock_->now()) : std::chrono::system_clock::time_point{};
  states.clear();
  states.reserve(joints_.size());
  for (const auto& j : joints_) {
    JointState s;
    s.name = j.name;
    // A joint counts as ready only after at least one feedback frame has arrived.
    s.is_ready = j.fb.ready && j.fb.frames > 0;
    s.power_on = j.fb.power_on;
    s.position = j.fb.q;
    s.velocity = j.fb.qd;
    s.current = j.fb.current;
    s.torque = j.fb.torque;
    s.target_position = j.p;
    s.target_velocity = j.v;
    // The gain is reported only while the drive is powered.
    s.target_feedback_gain = j.fb.power_on ? static_cast<int>(j.motor->model().kp) : 0;
    s.target_feedforward_torque = 0.0;
    s.temperature = j.fb.temperature;
    s.voltage = j.fb.voltage;
    s.sample_time = resting_ ? resting_now : j.sampled;
    states.push_back(std::move(s));
  }
}

void HumanoidBody::state(RobotState& st) {
  std::lock_guard<std::mutex> lk(mtx_);
  // Starts from a fresh RobotState so no earlier vectors or message remain.
  st = RobotState{};
  std::string faults_text;
  for (const auto& j : joints_) {
    st.temperature.push_back(j.fb.temperature);
    st.voltage.push_back(j.fb.voltage);
    st.joint_positions.push_back(j.fb.q);
    if (j.fb.fault) faults_text += (faults_text.empty() ? "" : ", ") + j.name;
  }
  // Parts join with "; ": the halted simulation's text, then "emergency stop", then "drive fault
  // (over-temperature): " and the faulted joints joined with commas; error is true whenever any
  // part is present.
  st.error_msg = faults.halted();
  if (estop_) st.error_msg += (st.error_msg.empty() ? "" : "; ") + std::string("emergency stop");
  if (!faults_text.empty()) {
    st.error_msg += (st.error_msg.empty() ? "" : "; ") + std::string("drive fault (over-temperature): ") + faults_text;
  }
  st.error = !st.error_msg.empty();
}

Eigen::Isometry3d HumanoidBody::fk(const char* op, const std::string& base, const std::string& link) {
  const int b = kin_.linkIndex(base), l = kin_.linkIndex(link);
  if (b < 0 || l < 0) {
    std::vector<std::string> unknown;
    if (b < 0) unknown.push_back("'" + tovak::clientValue(base) + "'");
    // When base and link are the same unknown name it is listed once.
    if (l < 0 && !(b < 0 && link == base)) unknown.push_back("'" + tovak::clientValue(link) + "'");
    throw tovak::NotFound(id_, std::string(op) + ": unknown link" + (unknown.size() > 1 ? "s " : " ") +
                                   joinNames(unknown) + " (links: " + joinNames(kin_.linkNames()) + ")");
  }
  Eigen::VectorXd q;
  {
    std::lock_guard<std::mutex> lk(mtx_);
    q = measured_();
  }
  // The pose uses the measured positions copied under the lock and is computed after it is
  // released.
  return kin_.relative(q, b, l);
}

std::vector<double> HumanoidBody::ik(const std::string& base, const std::string& link,
                                     const tovak::msgs::Pose3d& pose) {
  // The solve starts from the measured posture within the limits of limits_, and the chain
  // excludes waist joints.
  const int b = linkOrThrow_("ik", base), l = linkOrThrow_("ik", link);
  const auto chain = chain_("ik", b, l);
  Eigen::VectorXd q, lower, upper;
  {
    std::lock_guard<std::mutex> lk(mtx_);
    q = measured_();
    limits_(lower, upper);
  }
  Eigen::Isometry3d target = Eigen::Isometry3d::Identity();
  target.translation() = Eigen::Vector3d(pose.position().x(), pose.position().y(), pose.position().z());
  target.linear() = rotationFromEuler(pose.euler().rx(), pose.euler().ry(), pose.euler().rz());
  const auto r = kin_.solveIk(q, b, l, target, chain, lower, upper);
  if (r.position_error > kIkPosTol || r.orientation_error > kIkRotTol) {
    throw tovak::InvalidArgument(id_, "ik: pose is out of reach of " + link + ": closest solution is " +
                                          fmt(r.position_error) + " m and " + fmt(r.orientation_error) + " rad away");
  }
  // Every joint's value is returned, not only the chain's, in the kinematic model's joint order.
  return {r.q.data(), r.q.data() + r.q.size()};
}

HumanoidRobot<14>::LoopStats HumanoidBody::loopStats() {
  // Work time is the loop's steady-clock figure: real time, also when the
  // robot runs on a manual clock.
  const tovak::sim::SimLoop::Stats work = loop_->stats();
  std::lock_guard<std::mutex> lk(mtx_);
  HumanoidRobot<14>::LoopStats s;
  s.ticks = ticks_;
  // The rate is ticks over simulated time ticked: 500 ticks over 2.0 s gives 250 Hz; 0 before the
  // first tick.
  s.measured_rate_hz = ticking_s_ > 0 ? static_cast<double>(ticks_) / ticking_s_ : 0.0;
  s.mean_tick_ms = work.mean_tick_ms;
  s.max_tick_ms = work.max_tick_ms;
  return s;
}

// ---- drive ---------------------------------------------------------------------

void HumanoidBody::torqueOn() {
  // Set-points, targets and modes reset to the measured posture before the drive returns, so
  // re-enabling holds the body where it is; this also clears an emergency stop.
  const WakeOnReturn wake(this);
  {
    std::lock_guard<std::mutex> lk(mtx_);
    if (!initialised_) throw tovak::NotReady(id_, "torqueOn: " + who_() + " is not initialised");
    for (auto& j : joints_) {
      j.p = j.target = j.fb.q;
      j.v = 0;
      j.mode = JointRt::HOLD;
      j.jog = false;
    }
    carts_.clear();
    torque_on_ = true;
    estop_ = false;
  }
  // Motor modes are set after the lock is released.
  for (auto& j : joints_)
    if (j.enabled) j.motor->setMode(tovak::msgs::RUN_MODE_CYCLIC_SYNC_POSITION);
}

void HumanoidBody::torqueOff() {
  const WakeOnReturn wake(this);
  {
    std::lock_guard<std::mutex> lk(mtx_);
    if (!initialised_) throw tovak::NotReady(id_, "torqueOff: " + who_() + " is not initialised");
    // Set-points are left alone: tick_ makes them follow the feedback while the drive is off.
    torque_on_ = false;
    carts_.clear();
  }
  for (auto& j : joints_) j.motor->torqueOff();
}

void HumanoidBody::eStop() {
  const WakeOnReturn wake(this);
  {
    std::lock_guard<std::mutex> lk(mtx_);
    if (!initialised_) throw tovak::NotReady(id_, "eStop: " + who_() + " is not initialised");
    // Drops every command and brakes each motor; only torqueOn clears estop_.
    estop_ = true;
    carts_.clear();
    for (auto& j : joints_) {
      j.v = 0;
      j.mode = JointRt::HOLD;
      j.jog = false;
    }
  }
  for (auto& j : joints_) j.motor->brake();
}

// ---- motion --------------------------------------------------------------------

void HumanoidBody::moveJ(const std::vector<JointPoint>& points, double vel, double acc) {
  // Everything is checked before anything changes, so a refused point leaves every joint as it
  // was.
  const WakeOnReturn wake(this);
  if (points.empty()) throw tovak::InvalidArgument(id_, "moveJ: no joint given");
  if (!finite(acc) || acc <= 0)
    throw tovak::InvalidArgument(id_, "moveJ: acceleration " + fmt(acc) + " must be > 0 rad/s²");
  if (!finite(vel) || vel < 0) {
    throw tovak::InvalidArgument(
        id_, "moveJ: overall velocity " + fmt(vel) + " must be >= 0 rad/s (0: every joint gives its own)");
  }
  // Accepted points are collected here and applied together once all have passed.
  struct Plan {
    size_t joint;
    double target, vmax;
  };
  std::vector<Plan> plan;
  // The lock is held to the end, so the checks and the applied plan see the same set-points.
  std::lock_guard<std::mutex> lk(mtx_);
  requireMotion_("moveJ");
  for (const auto& pt : points) {
    const int ji = kin_.jointIndex(pt.joint_name);
    if (ji < 0) {
      throw tovak::NotFound(id_, "moveJ: unknown joint '" + tovak::clientValue(pt.joint_name) +
                                     "' (joints: " + joinNames(kin_.jointNames()) + ")");
    }
    const auto& j = joints_[static_cast<size_t>(ji)];
    requireEnabled_("moveJ", j);
    for (const auto& p : plan) {
      if (p.joint == static_cast<size_t>(ji))
        throw tovak::InvalidArgument(id_, "moveJ: joint " + j.name + " is given twice");
    }
    if (!finite(pt.rad) || pt.rad < lower_(j) || pt.rad > upper_(j)) {
      throw tovak::InvalidArgument(id_, "moveJ: target " + fmt(pt.rad) + " rad for joint " + j.name +
                                            " is outside its limits [" + fmt(lower_(j)) + ", " + fmt(upper_(j)) +
                                            "] rad");
    }
    if (!finite(pt.vel) || pt.vel < 0) {
      throw tovak::InvalidArgument(id_, "moveJ: velocity " + fmt(pt.vel) + " for joint " + j.name +
                                            " must be >= 0 rad/s (0: use the overall velocity)");
    }
    // A joint's own vel wins; 0 falls back to the overall vel, and both 0 is refused.
    const double v = pt.vel > 0 ? pt.vel : vel;
    if (v <= 0) {
      throw tovak::InvalidArgument(
          id_, "moveJ: joint " + j.name + " has no velocity: give its vel or an overall vel > 0 rad/s");
    }
    if (v > j.max_qd) {
      throw tovak::InvalidArgument(id_, "moveJ: velocity " + fmt(v) + " rad/s for joint " + j.name +
                                            " exceeds its limit " + fmt(j.max_qd) + " rad/s");
    }
    if (acc > j.max_qdd) {
      throw tovak::InvalidArgument(id_, "moveJ: acceleration " + fmt(acc) + " rad/s² for joint " + j.name +
                                            " exceeds its limit " + fmt(j.max_qdd) + " rad/s²");
    }
    // From where the joint is and how fast it moves now: it must be able to
    // stop inside its limits and arrive within max_move_s.
    const double stop = motion::stopPosition(j.p, j.v, acc);
    // A joint at rest skips this check; a moving one must be able to stop inside its limits at the
    // requested acc.
    if (std::fabs(j.v) >= kRestVel && (stop < lower_(j) || stop > upper_(j))) {
      throw tovak::InvalidArgument(id_, "moveJ: joint " + j.name + " moving at " + fmt(j.v) +
                                            " rad/s cannot stop within [" + fmt(lower_(j)) + ", " + fmt(upper_(j)) +
                                            "] rad at acceleration " + fmt(acc) + " rad/s²");
    }
    // At rest, 0 to 1 rad at 0.5 rad/s and 1 rad/s² takes 1/0.5 + 0.5/1 = 2.5 s; !(duration <=
    // max_move_s) also refuses NaN.
    const double duration = motion::trapDuration(j.p, j.v, pt.rad, v, acc);
    if (!(duration <= settings_.max_move_s)) {
      throw tovak::InvalidArgument(id_, "moveJ: joint " + j.name + " would take " + fmt(duration) + " s to reach " +
                                            fmt(pt.rad) + " rad at " + fmt(v) + " rad/s and " + fmt(acc) +
                                            " rad/s², above the limit max_move_s = " + fmt(settings_.max_move_s) +
                                            " s of " + who_());
    }
    plan.push_back({static_cast<size_t>(ji), pt.rad, v});
  }
  for (const auto& p : plan) {
    auto& j = joints_[p.joint];
    // A joint owned by a Cartesian command cancels that whole command first; its other joints
    // brake to rest while this one takes the new target.
    if (j.mode == JointRt::CART) cancelCartOf_(static_cast<int>(p.joint));
    j.mode = JointRt::TRAP;
    j.jog = false;
    j.target = p.target;
    j.vmax = p.vmax;
    j.amax = acc;
  }
}

void HumanoidBody::speedJ(const std::string& joint, RobotJointIndexDirection dir, double vel, double acc) {
  const WakeOnReturn wake(this);
  const int ji = kin_.jointIndex(joint);
  if (ji < 0) {
    throw tovak::NotFound(id_, "speedJ: unknown joint '" + tovak::clientValue(joint) +
                                   "' (joints: " + joinNames(kin_.jointNames()) + ")");
  }
  if (dir != FORWARD && dir != BACKWARD) {
    throw tovak::InvalidArgument(id_, std::string("speedJ: direction ") + dirName(dir) + " (" + std::to_string(dir) +
                                          ") is not a joint direction; use FORWARD or BACKWARD");
  }
  std::lock_guard<std::mutex> lk(mtx_);
  requireMotion_("speedJ");
  auto& j = joints_[static_cast<size_t>(ji)];
  requireEnabled_("speedJ", j);
  if (!finite(vel) || vel <= 0 || vel > j.max_qd) {
    throw tovak::InvalidArgument(
        id_, "speedJ: velocity " + fmt(vel) + " rad/s for joint " + j.name + " is outside (0, " + fmt(j.max_qd) + "]");
  }
  if (!finite(acc) || acc <= 0 || acc > j.max_qdd) {
    throw tovak::InvalidArgument(id_, "speedJ: acceleration " + fmt(acc) + " rad/s² for joint " + j.name +
                                          " is outside (0, " + fmt(j.max_qdd) + "]");
  }
  if (j.mode == JointRt::CART) cancelCartOf_(ji);
  // Jogging is a move towards the limit in the jog's direction: it cannot
  // run past the limit, and it ends where the dead-man window runs out.
  j.mode = JointRt::TRAP;
  // The target is the limit in the jog's direction, so the trapezoid brakes before the limit even
  // if the deadline never comes.
  j.target = dir == FORWARD ? upper_(j) : lower_(j);
  j.vmax = vel;
  j.amax = acc;
  j.jog = true;
  // Each call renews the deadline: with deadman_ms 200 a call is needed at least every 200 ms to
  // keep moving.
  j.jog_expiry = deadline_(clock_->now());
}

void HumanoidBody::speedL(RobotCartesian axis, RobotJointIndexDirection dir, double vel, double acc,
                          const std::string& tool) {
  const WakeOnReturn wake(this);
  // defaultToolFrame takes the mutex itself, so it runs before this method takes it below.
  const std::string link_name = tool.empty() ? defaultToolFrame() : tool;
  const int link = kin_.linkIndex(link_name);
  if (link < 0) {
    throw tovak::NotFound(id_, "speedL: unknown tool frame '" + tovak::clientValue(link_name) +
                                   "' (links: " + joinNames(kin_.linkNames()) + ")");
  }
  static const char* axes[] = {"X", "Y", "Z", "RX", "RY", "RZ"};
  if (axis < X || axis > RZ) {
    throw tovak::InvalidArgument(id_, "speedL: axis " + std::to_string(axis) + " is not one of X, Y, Z, RX, RY, RZ");
  }
  // FORWARD and BACKWARD fit any axis; an axis's own positive direction gives +1 and
  // X/Y/Z_NEGATIVE give -1, so RX, RY and RZ reverse only through BACKWARD.
  double sign = 0;
  if (dir == FORWARD)
    sign = 1;
  else if (dir == BACKWARD)
    sign = -1;
  else if ((axis == X && dir == X_POSITIVE) || (axis == Y && dir == Y_POSITIVE) || (axis == Z && dir == Z_POSITIVE) ||
           (axis == RX && dir == ROTATE_X) || (axis == RY && dir == ROTATE_Y) || (axis == RZ && dir == ROTATE_Z))
    sign = 1;
  else if ((axis == X && dir == X_NEGATIVE) || (axis == Y && dir == Y_NEGATIVE) || (axis == Z && dir == Z_NEGATIVE))
    sign = -1;
  if (sign == 0) {
    throw tovak::InvalidArgument(id_, std::string("speedL: direction ") + dirName(dir) + " (" + std::to_string(dir) +
                                          ") does not fit axis " + axes[axis] +
                                          "; use FORWARD/BACKWARD or the axis's own direction");
  }
  const bool linear = axis <= Z;
  const double max_v = linear ? kMaxLinVel : kMaxRotVel, max_a = linear ? kMaxLinAcc : kMaxRotAcc;
  const char* vu = linear ? "m/s" : "rad/s";
  const char* au = linear ? "m/s²" : "rad/s²";
  if (!finite(vel) || vel <= 0 || vel > max_v) {
    throw tovak::InvalidArgument(id_,
                                 "speedL: velocity " + fmt(vel) + " " + vu + " is outside (0, " + fmt(max_v) + "]");
  }
  if (!finite(acc) || acc <= 0 || acc > max_a) {
    throw tovak::InvalidArgument(id_,
                                 "speedL: acceleration " + fmt(acc) + " " + au + " is outside (0, " + fmt(max_a) + "]");
  }
  Vec6 target = Vec6::Zero();
  // Components follow the axis order, linear X, Y, Z then angular RX, RY, RZ: Z at 0.1 m/s sets
  // component 2 to ±0.1.
  target(axis) = sign * vel;

  std::lock_guard<std::mutex> lk(mtx_);
  requireMotion_("speedL");
  const auto chain = chain_("speedL", pelvis_, link);
  const auto expiry = deadline_(clock_->now());
  // A jog of the same link from the pelvis is updated in place, keeping its desired pose and
  // current twist, so repeated calls steer it without a jump.
  for (auto& c : carts_) {
    if (c.kind == CartRt::JOG && c.link == link && c.base == pelvis_) {
      c.target_twist = target;
      c.acc = acc;
      c.expiry = expiry;
      return;
    }
  }
  for (const auto& pj : chain) {
    const auto& j = joints_[static_cast<size_t>(pj.joint)];
    // A new jog needs its whole chain idle: a joint under another Cartesian command or still
    // moving refuses it.
    if (j.mode == JointRt::CART || std::fabs(j.v) > kRestVel) {
      throw tovak::NotReady(id_, "speedL: joint " + j.name + " of the " + link_name +
                                     " chain is moving under another command; wait until it stops");
    }
  }
  CartRt c;
  c.kind = CartRt::JOG;
  c.base = pelvis_;
  c.link = link;
  c.joints = chain;
  c.target_twist = target;
  c.acc = acc;
  c.expiry = expiry;
  // The desired pose starts at the set-point pose, so the first step asks for no jump.
  c.desired = kin_.relative(setpoints_(), pelvis_, link);
  for (const auto& pj : chain) {
    auto& j = joints_[static_cast<size_t>(pj.joint)];
    j.mode = JointRt::CART;
    j.jog = false;
    j.v = 0;
  }
  carts_.push_back(std::move(c));
}

void HumanoidBody::moveL(const std::string& base, const std::string& link_name, const tovak::msgs::Pose3d& pose,
                         double vel, double acc) {
  const WakeOnReturn wake(this);
  const int b = linkOrThrow_("moveL", base), l = linkOrThrow_("moveL", link_name);
  const double vals[6] = {pose.position().x(), pose.position().y(), pose.position().z(),
                          pose.euler().rx(),   pose.euler().ry(),   pose.euler().rz()};
  static const char* names[6] = {"x", "y", "z", "rx", "ry", "rz"};
  for (int i = 0; i < 6; ++i)
    if (!finite(vals[i]))
      throw tovak::InvalidArgument(id_, std::string("moveL: target ") + names[i] + " is not finite");
  // vel and acc are checked against the linear limits; rotation uses the same numbers capped at
  // kMaxRotVel and kMaxRotAcc.
  if (!finite(vel) || vel <= 0 || vel > kMaxLinVel) {
    throw tovak::InvalidArgument(id_, "moveL: velocity " + fmt(vel) + " m/s is outside (0, " + fmt(kMaxLinVel) + "]");
  }
  if (!finite(acc) || acc <= 0 || acc > kMaxLinAcc) {
    throw tovak::InvalidArgument(id_,
                                 "moveL: acceleration " + fmt(acc) + " m/s² is outside (0, " + fmt(kMaxLinAcc) + "]");
  }
  Eigen::Isometry3d target = Eigen::Isometry3d::Identity();
  target.translation() = Eigen::Vector3d(vals[0], vals[1], vals[2]);
  target.linear() = rotationFromEuler(vals[3], vals[4], vals[5]);

  // Where the chain comes to rest if it brakes now: a moving chain is taken
  // over, and the straight line starts where it stops.
  motion::LineRequest req;
  req.base = b;
  req.link = l;
  req.link_name = link_name;
  req.target = target;
  req.vel = vel;
  req.acc = acc;
  req.max_rot_vel = kMaxRotVel;
  req.max_rot_acc = kMaxRotAcc;
  req.pos_tol = kIkPosTol;
  req.rot_tol = kIkRotTol;
  double max_move_s;
  {
    std::lock_guard<std::mutex> lk(mtx_);
    requireMotion_("moveL");
    req.chain = chain_("moveL", b, l);
    req.q0 = setpoints_();
    for (const auto& pj : req.chain) {
      const auto& j = joints_[static_cast<size_t>(pj.joint)];
      req.q0(pj.joint) = brakeTarget_(j);
      req.max_qd.push_back(j.max_qd);
      req.max_qdd.push_back(j.max_qdd);
    }
    limits_(req.lower, req.upper);
    max_move_s = settings_.max_move_s;
  }

  // Bounded before anything is planned: a slow enough move would otherwise
  // take unbounded time and memory to sample.
  const double total = motion::lineDuration(kin_.relative(req.q0, b, l), target, vel, acc, kMaxRotVel, kMaxRotAcc);
  // !(total <= max_move_s) also refuses a NaN duration.
  if (!(total <= max_move_s)) {
    throw tovak::InvalidArgument(id_, "moveL: the move of " + link_name + " would take " + fmt(total) + " s at " +
                                          fmt(vel) + " m/s, above the limit max_move_s = " + fmt(max_move_s) +
                                          " s of " + who_() + "; raise vel or split the move");
  }
  // The goal is solved first with 300 iterations, so an unreachable target fails before any joint
  // is taken over.
  const auto goal = kin_.solveIk(req.q0, b, l, target, req.chain, req.lower, req.upper, 300);
  if (goal.position_error > kIkPosTol || goal.orientation_error > kIkRotTol) {
    throw tovak::InvalidArgument(id_, "moveL: target pose (" + fmt(vals[0]) + ", " + fmt(vals[1]) + ", " +
                                          fmt(vals[2]) + " m; " + fmt(vals[3]) + ", " + fmt(vals[4]) + ", " +
                                          fmt(vals[5]) + " rad) of " + link_name + " in " + base +
                                          " is out of reach: the closest pose is " + fmt(goal.position_error) +
                                          " m and " + fmt(goal.orientation_error) + " rad away (tolerance " +
                                          fmt(kIkPosTol) + " m, " + fmt(kIkRotTol) + " rad)");
  }

  // Take over: whatever moved the chain ends, every chain joint brakes to
  // rest, and the path (planned below, without the lock) starts there.
  uint64_t ticket;
  {
    std::lock_guard<std::mutex> lk(mtx_);
    // Checked again: torque may have gone off or an emergency stop come between the two locks.
    requireMotion_("moveL");
    for (const auto& pj : req.chain)
      if (joints_[static_cast<size_t>(pj.joint)].mode == JointRt::CART) cancelCartOf_(pj.joint);
    CartRt c;
    c.kind = CartRt::PATH;
    c.base = b;
    c.link = l;
    c.joints = req.chain;
    c.braking = true;
    // The ticket lets this call find its own entry after the lock is dropped, whatever other
    // commands add or remove meanwhile.
    c.ticket = ticket = ++next_ticket_;
    // q0 is rebuilt from the set-points now, since the chain may have moved since the first lock;
    // the path starts at these brake targets.
    req.q0 = setpoints_();
    for (const auto& pj : req.chain) {
      auto& j = joints_[static_cast<size_t>(pj.joint)];
      j.target = brakeTarget_(j);
      // vmax of at least |v| keeps the brake from speeding up, and kRestVel keeps it non-zero for
      // a joint at rest.
      j.vmax = std::max(std::fabs(j.v), kRestVel);
      j.amax = j.max_qdd;
      j.mode = JointRt::CART;
      j.jog = false;
      req.q0(pj.joint) = j.target;
    }
    carts_.push_back(std::move(c));
  }
  wake_();  // the chain brakes while the path is planned

  motion::LinePlan plan;
  try {
    plan = motion::planLine(kin_, req);
  } catch (...) {
    // The chain has been taken over: it comes to rest where it was braking to.
    std::lock_guard<std::mutex> lk(mtx_);
    auto it = std::find_if(carts_.begin(), carts_.end(), [&](const CartRt& c) { return c.ticket == ticket; });
    if (it != carts_.end()) {
      for (const auto& pj : it->joints) {
        auto& j = joints_[static_cast<size_t>(pj.joint)];
        j.mode = JointRt::TRAP;  // towards its stop point, as set above
      }
      carts_.erase(it);
    }
    throw;
  }

  std::lock_guard<std::mutex> lk(mtx_);
  requireMotion_("moveL");
  auto it = std::find_if(carts_.begin(), carts_.end(), [&](const CartRt& c) { return c.ticket == ticket; });
  // A missing entry means the command was cancelled or dropped while planning; the plan is
  // discarded.
  if (it == carts_.end()) {
    throw tovak::NotReady(
        id_, "moveL: the " + link_name + " chain was taken over by another command while the path was planned");
  }
  it->table = std::move(plan.table);
  it->table_dt = plan.dt;
  it->t = 0;
  // With the table set, stepCart_ ends braking on the first tick the chain rests and starts the
  // path from row 0.
  it->ticket = 0;
}

}  // namespace tovak::device

/*
 * HumanoidRobot<N> is the AbstractRobot front end. It forwards each call to a HumanoidBody that
 * owns the simulated state, after calling the body's fault injector with the operation's name.
 * Only updateParams, loopStats and resting skip that call. Forward kinematics results come back as
 * transforms and are converted here into the interface's pose record and, for fk, its message
 * form.
 */
#include "drivers/humanoid_robot/include/humanoid_robot.h"

#include "drivers/humanoid_robot/src/humanoid_body.h"

namespace tovak::device {

namespace {

// A transform as the interface's pose record: position, Euler angles and the
// quaternion with a non-negative scalar part.
tovak::math::Pose3d toPose(const Eigen::Isometry3d& t) {
  tovak::math::Pose3d p;
  p.position = {t.translation().x(), t.translation().y(), t.translation().z()};
  // The Euler angles follow the rz·ry·rx order of rotationFromEuler.
  const Eigen::Vector3d e = eulerFromRotation(t.rotation());
  p.euler = {e.x(), e.y(), e.z()};
  Eigen::Quaterniond q(t.rotation());
  // q and -q give the same rotation, so fixing the sign of w makes the reported quaternion
  // repeatable for a given pose.
  if (q.w() < 0) q.coeffs() *= -1;
  p.quaternion = {q.w(), q.x(), q.y(), q.z()};
  return p;
}

// The message form fk returns, field for field.
tovak::msgs::Pose3d toMsg(const tovak::math::Pose3d& p) {
  tovak::msgs::Pose3d m;
  m.mutable_position()->set_x(p.position.x);
  m.mutable_position()->set_y(p.position.y);
  m.mutable_position()->set_z(p.position.z);
  m.mutable_euler()->set_rx(p.euler.rx);
  m.mutable_euler()->set_ry(p.euler.ry);
  m.mutable_euler()->set_rz(p.euler.rz);
  m.mutable_quaternion()->set_w(p.quaternion.w);
  m.mutable_quaternion()->set_x(p.quaternion.x);
  m.mutable_quaternion()->set_y(p.quaternion.y);
  m.mutable_quaternion()->set_z(p.quaternion.z);
  return m;
}

}  // namespace

// The AbstractRobot base is constructed first, so id_ is available to hand to the body. dof_ is
// always N, whatever the body's joint count.
template <int N>
HumanoidRobot<N>::HumanoidRobot(const XmlNode& cfg, std::shared_ptr<tovak::sim::SimClock> clock,
                                std::shared_ptr<tovak::sim::World> world)
    : AbstractRobot(cfg) {
  body_ = std::make_unique<HumanoidBody>(cfg, id_, std::move(clock), std::move(world));
  dof_ = N;
  toolFrame_ = body_->defaultToolFrame();
}

template <int N>
HumanoidRobot<N>::~HumanoidRobot() = default;

template <int N>
void HumanoidRobot<N>::init() {
  body_->faults.check("init");
  body_->init();
}

// Starting runs the body's init, the same body call as init(), checked under the name "start".
template <int N>
void HumanoidRobot<N>::start() {
  body_->faults.check("start");
  body_->init();
}

template <int N>
void HumanoidRobot<N>::stop() {
  body_->faults.check("stop");
  body_->stop();
}

// Goes straight to the body without a fault-injector call.
template <int N>
void HumanoidRobot<N>::updateParams(const std::pair<std::string, std::string>& param) {
  body_->updateParams(param);
}

template <int N>
int HumanoidRobot<N>::getDOF() {
  body_->faults.check("getDOF");
  return dof_;
}

template <int N>
std::vector<std::string> HumanoidRobot<N>::getJointNames() {
  body_->faults.check("getJointNames");
  return body_->jointNames();
}

template <int N>
std::unordered_map<std::string, double> HumanoidRobot<N>::getJointQ() {
  body_->faults.check("getJointQ");
  return body_->jointQ();
}

// Replaces the caller's whole map with the body's current joint angles.
template <int N>
void HumanoidRobot<N>::getJointQ(std::unordered_map<std::string, double>& q) {
  body_->faults.check("getJointQ");
  q = body_->jointQ();
}

template <int N>
std::vector<std::string> HumanoidRobot<N>::getLinkNames() {
  body_->faults.check("getLinkNames");
  return body_->linkNames();
}

template <int N>
void HumanoidRobot<N>::getJointsState(std::vector<JointState>& states) {
  body_->faults.check("getJointsState");
  body_->jointsState(states);
}

template <int N>
void HumanoidRobot<N>::getState(RobotState& state) {
  body_->faults.check("getState");
  body_->state(state);
}

// The body is given the operation's name along with the two frame names.
template <int N>
tovak::math::Pose3d HumanoidRobot<N>::getTransform(std::string& from, std::string& to) {
  body_->faults.check("getTransform");
  return toPose(body_->fk("getTransform", from, to));
}

template <int N>
void HumanoidRobot<N>::torqueOn() {
  body_->faults.check("torqueOn");
  body_->torqueOn();
}

template <int N>
void HumanoidRobot<N>::torqueOff() {
  body_->faults.check("torqueOff");
  body_->torqueOff();
}

template <int N>
void HumanoidRobot<N>::eStop() {
  body_->faults.check("eStop");
  body_->eStop();
}

template <int N>
void HumanoidRobot<N>::moveJ(std::vector<JointPoint>& points, double vel, double acc) {
  body_->faults.check("moveJ");
  body_->moveJ(points, vel, acc);
}

template <int N>
void HumanoidRobot<N>::moveL(const std::string& base, const std::string& link, tovak::msgs::Pose3d pose, double vel,
                             double acc) {
  body_->faults.check("moveL");
  body_->moveL(base, link, pose, vel, acc);
}

template <int N>
void HumanoidRobot<N>::speedJ(std::string& joint, RobotJointIndexDirection dir, double vel, double acc) {
  body_->faults.check("speedJ");
  body_->speedJ(joint, dir, vel, acc);
}

// Passes the current tool frame, so Cartesian jogging follows it.
template <int N>
void HumanoidRobot<N>::speedL(RobotCartesian axis, RobotJointIndexDirection dir, double vel, double acc) {
  body_->faults.check("speedL");
  body_->speedL(axis, dir, vel, acc, toolFrame());
}

template <int N>
tovak::msgs::Pose3d HumanoidRobot<N>::fk(const std::string& base, const std::string& link) {
  body_->faults.check("fk");
  return toMsg(toPose(body_->fk("fk", base, link)));
}

template <int N>
std::vector<double> HumanoidRobot<N>::ik(const std::string& base, const std::string& link, tovak::msgs::Pose3d pose) {
  body_->faults.check("ik");
  return body_->ik(base, link, pose);
}

// loopStats and resting have no fault-injector call either.
template <int N>
typename HumanoidRobot<N>::LoopStats HumanoidRobot<N>::loopStats() {
  return body_->loopStats();
}

template <int N>
bool HumanoidRobot<N>::resting() {
  return body_->resting();
}

// The member definitions live in this file, so N = 14 is the only instantiation callers can link
// against.
template class HumanoidRobot<14>;

}  // namespace tovak::device

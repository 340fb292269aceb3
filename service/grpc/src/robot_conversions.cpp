/*
 * Converts robot data between the API's protobuf types and the device and msgs types. Joint states
 * and poses go out, poses and joint commands come in, and two enums are converted by plain cast.
 * The casts rely on the static_asserts below, which check at compile time that each enumerator
 * pair has equal values and that the table reaches the API's largest enumerator.
 */
#include "service/grpc/include/robot_conversions.h"

#include <cstddef>
#include <utility>

#include "utils/base/include/grpc_utils.h"

namespace tovak::service {

namespace {

namespace api = tovak::api;
namespace dev = tovak::device;

// The robot takes the API's enumerator values as they are, so the two
// enumerations must agree value for value.
template <class Api, class Device, std::size_t N>
constexpr bool sameValues(const std::pair<Api, Device> (&pairs)[N], Api api_max) {
  for (const auto& [a, d] : pairs) {
    if (static_cast<int>(a) != static_cast<int>(d)) return false;
  }
  // With the 11 direction pairs, N - 1 is 10, so RobotJointIndexDirection_MAX must equal 10.
  return static_cast<std::size_t>(api_max) == N - 1;  // and no enumerator beyond the table
}

constexpr std::pair<api::RobotJointIndexDirection, dev::RobotJointIndexDirection> kDirections[] = {
    {api::FORWARD, dev::FORWARD},       {api::BACKWARD, dev::BACKWARD},     {api::X_POSITIVE, dev::X_POSITIVE},
    {api::X_NEGATIVE, dev::X_NEGATIVE}, {api::Y_POSITIVE, dev::Y_POSITIVE}, {api::Y_NEGATIVE, dev::Y_NEGATIVE},
    {api::Z_POSITIVE, dev::Z_POSITIVE}, {api::Z_NEGATIVE, dev::Z_NEGATIVE}, {api::ROTATE_X, dev::ROTATE_X},
    {api::ROTATE_Y, dev::ROTATE_Y},     {api::ROTATE_Z, dev::ROTATE_Z},
};
static_assert(sameValues(kDirections, api::RobotJointIndexDirection_MAX));

constexpr std::pair<api::RobotCartesian, dev::RobotCartesian> kAxes[] = {
    {api::X, dev::X}, {api::Y, dev::Y}, {api::Z, dev::Z}, {api::RX, dev::RX}, {api::RY, dev::RY}, {api::RZ, dev::RZ},
};
// Six axes, so RobotCartesian_MAX must be 5.
static_assert(sameValues(kAxes, api::RobotCartesian_MAX));

}  // namespace

void toProto(const std::vector<dev::JointState>& states, google::protobuf::RepeatedPtrField<api::JointState>* out) {
  for (const auto& s : states) {
    // The two waist joints are left out of the reply.
    if (s.name == "WAIST_P" || s.name == "WAIST_Y") continue;
    auto* joint = out->Add();
    // Each output JointState carries one-element name, position and velocity lists.
    joint->add_name(s.name);
    joint->add_position(s.position);
    joint->add_velocity(s.velocity);
    // The sample time is set only when it is known; otherwise the field stays absent.
    if (tovak::isKnownTime(s.sample_time)) tovak::setTimestamp(joint->mutable_sample_time(), s.sample_time);
  }
}

void toProto(const tovak::msgs::Pose3d& pose, api::Pose3D* out) {
  out->set_x(pose.position().x());
  out->set_y(pose.position().y());
  out->set_z(pose.position().z());
  out->set_rx(pose.euler().rx());
  out->set_ry(pose.euler().ry());
  out->set_rz(pose.euler().rz());
}

// Inverse of the toProto above: x, y, z become the position and rx, ry, rz the Euler angles.
tovak::msgs::Pose3d fromProto(const api::Pose3D& t) {
  tovak::msgs::Pose3d pose;
  pose.mutable_position()->set_x(t.x());
  pose.mutable_position()->set_y(t.y());
  pose.mutable_position()->set_z(t.z());
  pose.mutable_euler()->set_rx(t.rx());
  pose.mutable_euler()->set_ry(t.ry());
  pose.mutable_euler()->set_rz(t.rz());
  return pose;
}

std::vector<dev::JointPoint> fromProto(const google::protobuf::RepeatedPtrField<api::JointCmd>& cmds) {
  std::vector<dev::JointPoint> points;
  points.reserve(static_cast<size_t>(cmds.size()));
  // Points keep the commands' order, each built from the name, the angle in rad and the velocity.
  for (const auto& cmd : cmds) points.emplace_back(cmd.joint_name(), cmd.rad(), cmd.vel());
  return points;
}

dev::RobotJointIndexDirection fromProto(api::RobotJointIndexDirection dir) {
  return static_cast<dev::RobotJointIndexDirection>(dir);
}

dev::RobotCartesian fromProto(api::RobotCartesian axis) { return static_cast<dev::RobotCartesian>(axis); }

}  // namespace tovak::service

#pragma once

// Conversions between the robot's records (devices/robot) and the messages of
// HumanoidRobotService. No unit is converted: values pass as the client sent
// them or the robot reported them.

#include <google/protobuf/repeated_field.h>

#include <vector>

#include "devices/robot/abstract_robot.h"
#include "devices/state_define.h"
#include "tovak/api/humanoid_robot_command.pb.h"
#include "tovak/msgs/geometry.pb.h"

namespace tovak::service {

// One JointState entry per joint, in the robot's order: its name, position,
// velocity and, when the robot knows it, the time they were sampled. The
// waist joints "WAIST_P" and "WAIST_Y" are not reported to clients (the
// comparison is exact).
void toProto(const std::vector<tovak::device::JointState>& states,
             google::protobuf::RepeatedPtrField<tovak::api::JointState>* out);

// The position and Euler angles of a pose; its quaternion is not sent.
void toProto(const tovak::msgs::Pose3d& pose, tovak::api::Pose3D* out);

// A MoveL target as the robot takes it: position and Euler angles, the
// quaternion left at the message's defaults.
tovak::msgs::Pose3d fromProto(const tovak::api::Pose3D& pose);

// The joint set-points of a MoveJ, in the order the client sent them.
std::vector<tovak::device::JointPoint> fromProto(const google::protobuf::RepeatedPtrField<tovak::api::JointCmd>& cmds);

// The API's jog enumerations carry the robot's values unchanged (checked
// enumerator by enumerator where they are defined).
tovak::device::RobotJointIndexDirection fromProto(tovak::api::RobotJointIndexDirection dir);
tovak::device::RobotCartesian fromProto(tovak::api::RobotCartesian axis);

}  // namespace tovak::service

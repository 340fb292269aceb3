#pragma once

// Conversions between the robot's records (devices/robot) and the messages of
// HumanoidRobotService.

#include <google/protobuf/repeated_field.h>

#include <vector>

#include "devices/state_define.h"
#include "tovak/api/humanoid_robot_command.pb.h"
#include "utils/base/include/grpc_utils.h"

namespace tovak::service {

// One JointState entry per joint, in the robot's order: its name, position,
// velocity and, when the robot knows it, the time they were sampled. The
// waist joints "WAIST_P" and "WAIST_Y" are not reported to clients (the
// comparison is exact).
inline void appendJointStates(const std::vector<tovak::device::JointState>& states,
                              google::protobuf::RepeatedPtrField<tovak::api::JointState>* out) {
  for (const auto& s : states) {
    if (s.name == "WAIST_P" || s.name == "WAIST_Y") continue;
    auto* joint = out->Add();
    joint->add_name(s.name);
    joint->add_position(s.position);
    joint->add_velocity(s.velocity);
    if (tovak::isKnownTime(s.sample_time)) tovak::setTimestamp(joint->mutable_sample_time(), s.sample_time);
  }
}

}  // namespace tovak::service

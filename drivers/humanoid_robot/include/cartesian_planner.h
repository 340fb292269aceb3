#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include <Eigen/Dense>
#include <Eigen/Geometry>

#include "drivers/humanoid_robot/include/humanoid_kinematics.h"
#include "drivers/humanoid_robot/include/trajectory.h"

// The Cartesian planning of the humanoid driver: straight-line paths and the
// Cartesian jog's per-tick step, pure functions of the kinematic model and
// their inputs, kept apart from the control loop so that they can be checked
// without waiting for a motion.
namespace tovak::device::motion {

// Straight-line paths are sampled every kPathSample seconds, but never into
// more than kMaxPathSamples segments: a very slow move gets coarser samples
// instead of unbounded planning time and memory.
constexpr double kPathSample = 0.01;
constexpr std::size_t kMaxPathSamples = 2000;

// Duration of a straight move from `start` to `goal`: translation at vel m/s
// and acc m/s², rotation at the same numbers in rad/s, rad/s² (capped at
// max_rot_vel, max_rot_acc); the slower of the two sets it.
double lineDuration(const Eigen::Isometry3d& start, const Eigen::Isometry3d& goal, double vel, double acc,
                    double max_rot_vel, double max_rot_acc);

struct LineRequest {
  int base = 0, link = 0;
  std::string link_name;
  Eigen::VectorXd q0;  // all joints; the chain rests here at the start
  Eigen::Isometry3d target = Eigen::Isometry3d::Identity();
  std::vector<HumanoidKinematics::PathJoint> chain;  // the joints that may move
  Eigen::VectorXd lower, upper;                      // all joints
  std::vector<double> max_qd, max_qdd;               // one per chain joint
  double vel = 0, acc = 0, max_rot_vel = 0, max_rot_acc = 0;
  double pos_tol = 1e-3, rot_tol = 1e-2;  // a path point counts as reached within these
};

struct LinePlan {
  std::vector<Eigen::VectorXd> table;  // chain joint positions at 0, dt, 2·dt, ...; starts at q0
  double dt = kPathSample;
  double duration = 0;
};

// Samples the straight line from the link's pose at q0 to `target` (slerp for
// the orientation) on the trapezoidal profile and solves the inverse
// kinematics at every sample. Throws std::runtime_error when the path leaves
// the reachable space or needs a joint beyond its velocity or acceleration
// limit. At most kMaxPathSamples + 1 entries whatever the inputs.
LinePlan planLine(const HumanoidKinematics& kin, const LineRequest& req);

// ---- Cartesian jog -------------------------------------------------------------

using Twist = Eigen::Matrix<double, 6, 1>;  // linear m/s, then angular rad/s

// `twist` moved towards `goal` by at most rate·dt (in norm), landing on it.
Twist rampTwist(const Twist& twist, const Twist& goal, double rate, double dt);

// `pose` carried along `twist` for dt: translation added, rotation about the
// twist's axis applied in the base frame.
void integrateTwist(Eigen::Isometry3d& pose, const Twist& twist, double dt);

struct JogRequest {
  int base = 0, link = 0;
  std::vector<HumanoidKinematics::PathJoint> chain;  // the joints that may move
  std::vector<double> max_qd, lower, upper;          // one per chain joint
  double stall_pos = 0, stall_rot = 0;               // a tool further than these from its pose stalls
};

struct JogStepResult {
  Eigen::VectorXd q;  // all joints; the chain joints moved by one step
  Eigen::Isometry3d reached = Eigen::Isometry3d::Identity();
  bool stalled = false;  // at a limit or the edge of the workspace: the tool stops at `reached`
};

// One damped-least-squares step from the set-points `q` towards `desired`,
// every chain joint kept within its speed (max_qd·dt) and position limits.
JogStepResult jogStep(const HumanoidKinematics& kin, const Eigen::VectorXd& q, const Eigen::Isometry3d& desired,
                      const JogRequest& req, double dt);

}  // namespace tovak::device::motion

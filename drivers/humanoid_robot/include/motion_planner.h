#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include <Eigen/Dense>
#include <Eigen/Geometry>

#include "drivers/humanoid_robot/include/humanoid_kinematics.h"

// Motion profiles and the straight-line planner of the humanoid driver, kept
// apart from the control loop so that they can be checked without waiting
// for a real-time motion.
namespace tovak::device::motion {

// Straight-line paths are sampled every kPathSample seconds, but never into
// more than kMaxPathSamples segments: a very slow move gets coarser samples
// instead of unbounded planning time and memory.
constexpr double kPathSample = 0.01;
constexpr std::size_t kMaxPathSamples = 2000;

// Rest-to-rest trapezoidal (or triangular) profile over distance d >= 0.
double profileDuration(double d, double vmax, double amax);
// Distance covered at time t along that profile.
double profilePosition(double d, double vmax, double amax, double t);

// Where a set-point at p moving at v comes to rest when braking at amax.
double stopPosition(double p, double v, double amax);

// How long a joint at (p, v) takes to reach `target` at rest under the online
// trapezoid below: an upper bound (braking to rest first, then rest to rest).
double trapDuration(double p, double v, double target, double vmax, double amax);

// One step of the online trapezoid: accelerates towards vmax and brakes along
// v = sqrt(2·amax·distance) so the set-point arrives at rest. Starting from any
// (p, v) lets a new command take over a running one without a step in
// velocity; the velocity never changes by more than amax·dt per step and never
// exceeds max(|v|, vmax). Returns true once the set-point rests on `target`.
bool stepTrap(double& p, double& v, double target, double vmax, double amax, double dt);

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

}  // namespace tovak::device::motion

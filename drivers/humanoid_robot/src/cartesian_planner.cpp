/*
 * Plans the Cartesian motions of the humanoid driver as pure functions of the kinematic model,
 * keeping no state between calls. planLine turns a straight-line moveL into a table of chain joint
 * positions: it samples the line on the trapezoidal profile and solves the inverse kinematics at
 * each sample, seeding each solve with the previous one. rampTwist, integrateTwist and jogStep
 * advance a speedL jog by one control tick. They ramp a twist, integrate it into a desired pose
 * and pull the joints towards that pose with a damped least-squares step.
 */
#include "drivers/humanoid_robot/include/cartesian_planner.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <stdexcept>

namespace tovak::device::motion {

namespace {

// Formats numbers for error messages with six significant digits, so 0.0012345678 reads as
// 0.00123457.
std::string fmt(double v) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%.6g", v);
  return buf;
}

}  // namespace

// The angle is the quaternion angular distance between the orientations; the rotation profile runs
// at the smaller of the linear and rotational limits, e.g. vel 1 with max_rot_vel 2 gives 1 rad/s.
double lineDuration(const Eigen::Isometry3d& start, const Eigen::Isometry3d& goal, double vel, double acc,
                    double max_rot_vel, double max_rot_acc) {
  const double dist = (goal.translation() - start.translation()).norm();
  const double ang = Eigen::Quaterniond(start.rotation()).angularDistance(Eigen::Quaterniond(goal.rotation()));
  return std::max(profileDuration(dist, vel, acc),
                  profileDuration(ang, std::min(vel, max_rot_vel), std::min(acc, max_rot_acc)));
}

LinePlan planLine(const HumanoidKinematics& kin, const LineRequest& req) {
  const auto& chain = req.chain;
  const Eigen::Isometry3d start = kin.relative(req.q0, req.base, req.link);
  const double dist = (req.target.translation() - start.translation()).norm();
  const Eigen::Quaterniond qs(start.rotation()), qg(req.target.rotation());
  const double ang = qs.angularDistance(qg);
  const double rv = std::min(req.vel, req.max_rot_vel), ra = std::min(req.acc, req.max_rot_acc);
  const double t_lin = profileDuration(dist, req.vel, req.acc);
  const double t_rot = profileDuration(ang, rv, ra);
  // The slower profile becomes the path parameter. by_lin with dist 0 needs t_rot = 0 too, which
  // returns early below, and otherwise ang > 0, so the division by dist or ang never sees zero.
  const bool by_lin = t_lin >= t_rot;

  auto pick = [&](const Eigen::VectorXd& q) {
    Eigen::VectorXd v(static_cast<Eigen::Index>(chain.size()));
    for (size_t k = 0; k < chain.size(); ++k) v(static_cast<Eigen::Index>(k)) = q(chain[k].joint);
    return v;
  };
  LinePlan plan;
  plan.duration = std::max(t_lin, t_rot);
  plan.table.push_back(pick(req.q0));
  if (!(plan.duration > 0)) return plan;  // already there
  if (!std::isfinite(plan.duration)) throw std::runtime_error("moveL: the move has no finite duration");

  // A 0.123 s move gets ceil(12.3) = 13 segments of about 9.46 ms; a 30 s move gets 2000 segments
  // of 15 ms instead of 3000.
  const auto steps = static_cast<size_t>(
      std::clamp(std::ceil(plan.duration / kPathSample), 1.0, static_cast<double>(kMaxPathSamples)));
  const double dt = plan.duration / static_cast<double>(steps);
  plan.dt = dt;
  plan.table.reserve(steps + 1);
  // The path is interpolated in joint space between samples; at this spacing
  // the chord error stays far below the IK tolerance.
  Eigen::VectorXd q = req.q0;
  std::vector<double> prev_v(chain.size(), 0.0);
  for (size_t k = 1; k <= steps; ++k) {
    // min() keeps rounding from pushing the last sample past the duration, where profilePosition
    // returns the full distance and s is exactly 1.
    const double t = std::min(static_cast<double>(k) * dt, plan.duration);
    const double s = by_lin ? profilePosition(dist, req.vel, req.acc, t) / dist : profilePosition(ang, rv, ra, t) / ang;
    Eigen::Isometry3d pk = Eigen::Isometry3d::Identity();
    pk.translation() = start.translation() + s * (req.target.translation() - start.translation());
    pk.linear() = qs.slerp(s, qg).toRotationMatrix();
    // Each sample starts from the previous solution with 50 iterations, so consecutive rows start
    // from neighbouring postures; the goal pose itself is solved by moveL before planning.
    const auto r = kin.solveIk(q, req.base, req.link, pk, chain, req.lower, req.upper, 50);
    const int pct = static_cast<int>(std::lround(100.0 * s));
    if (r.position_error > req.pos_tol || r.orientation_error > req.rot_tol) {
      throw std::runtime_error("moveL: the straight path of " + req.link_name + " leaves the reachable space " +
                               std::to_string(pct) + "% of the way (" + fmt(r.position_error) + " m, " +
                               fmt(r.orientation_error) + " rad off)");
    }
    for (size_t j = 0; j < chain.size(); ++j) {
      const std::string& name = kin.joints()[static_cast<size_t>(chain[j].joint)].name;
      // The joint speed is the finite difference over the segment: 0.02 rad in a 10 ms segment is
      // 2 rad/s.
      const double v = (r.q(chain[j].joint) - q(chain[j].joint)) / dt;
      if (std::fabs(v) > req.max_qd[j]) {
        throw std::runtime_error("moveL: the straight path needs joint " + name + " at " + fmt(std::fabs(v)) +
                                 " rad/s, above its limit " + fmt(req.max_qd[j]) + " rad/s, " + std::to_string(pct) +
                                 "% of the way; lower vel or avoid the singular posture");
      }
      // The path starts and ends at rest: the first and the last segment
      // are reached from and left to zero velocity.
      const double a = std::max(std::fabs(v - prev_v[j]), k == steps ? std::fabs(v) : 0.0) / dt;
      if (a > req.max_qdd[j]) {
        throw std::runtime_error("moveL: the straight path needs joint " + name + " to accelerate at " + fmt(a) +
                                 " rad/s², above its limit " + fmt(req.max_qdd[j]) + " rad/s², " + std::to_string(pct) +
                                 "% of the way; lower acc or avoid the singular posture");
      }
      // prev_v starts at zero, so the first segment is also checked as an acceleration from rest.
      prev_v[j] = v;
    }
    q = r.q;
    plan.table.push_back(pick(q));
  }
  return plan;
}

// Moves the twist towards goal by at most rate·dt in the 6-D norm, which mixes linear and angular
// units: rate 2 at dt 0.004 changes it by at most 0.008, and it lands on goal once the gap is that
// small.
Twist rampTwist(const Twist& twist, const Twist& goal, double rate, double dt) {
  const Twist delta = goal - twist;
  const double dn = delta.norm();
  return dn <= rate * dt ? goal : Twist(twist + delta * (rate * dt / dn));
}

// Translation is integrated as an Euler step; rotation as an angle-axis step premultiplied on the
// orientation, about the axes of the frame the pose is given in. A zero angular part leaves the
// orientation alone and avoids dividing by zero.
void integrateTwist(Eigen::Isometry3d& pose, const Twist& twist, double dt) {
  pose.translation() += twist.head<3>() * dt;
  const double w = twist.tail<3>().norm();
  if (w > 0) pose.linear() = Eigen::AngleAxisd(w * dt, twist.tail<3>() / w).toRotationMatrix() * pose.linear();
}

JogStepResult jogStep(const HumanoidKinematics& kin, const Eigen::VectorXd& q, const Eigen::Isometry3d& desired,
                      const JogRequest& req, double dt) {
  JogStepResult out;
  out.q = q;
  const Twist e = HumanoidKinematics::poseError(kin.relative(q, req.base, req.link), desired);
  const Eigen::MatrixXd jac = kin.jacobian(q, req.base, req.link, req.chain);
  // Damped least squares: dq = Jᵀ(JJᵀ + λ²I)⁻¹e stays bounded near singular postures, where a
  // plain pseudo-inverse would ask for huge joint steps.
  const double lambda = 0.05;
  const Eigen::Matrix<double, 6, 6> jjt =
      jac * jac.transpose() + lambda * lambda * Eigen::Matrix<double, 6, 6>::Identity();
  Eigen::VectorXd dq = jac.transpose() * jjt.ldlt().solve(e);
  // One scale for all joints keeps the direction of the step: a joint asking 0.02 rad against a
  // 0.01 rad budget halves every joint's step.
  double scale = 1.0;
  for (size_t k = 0; k < req.chain.size(); ++k) {
    const double lim = req.max_qd[k] * dt;
    const double a = std::fabs(dq(static_cast<Eigen::Index>(k)));
    if (a > lim) scale = std::min(scale, lim / a);
  }
  dq *= scale;
  for (size_t k = 0; k < req.chain.size(); ++k) {
    const int j = req.chain[k].joint;
    // Here lower and upper are indexed by chain position, unlike the full-joint vectors of
    // LineRequest.
    out.q(j) = std::clamp(q(j) + dq(static_cast<Eigen::Index>(k)), req.lower[k], req.upper[k]);
  }
  out.reached = kin.relative(out.q, req.base, req.link);
  const Twist r = HumanoidKinematics::poseError(out.reached, desired);
  // Stalled means the scaled and clamped step left the link farther than stall_pos or stall_rot
  // from the desired pose; the caller then pulls the desired pose back to where the link got.
  out.stalled = r.head<3>().norm() > req.stall_pos || r.tail<3>().norm() > req.stall_rot;
  return out;
}

}  // namespace tovak::device::motion

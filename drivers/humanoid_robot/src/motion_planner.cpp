/*
 * Timing helpers for rest-to-rest moves along one axis under a speed and an acceleration limit,
 * plus a per-tick tracker that brakes onto a target. planLine uses the profiles to time a straight
 * Cartesian move of a link. It samples the move and solves IK at each sample, seeded from the
 * previous one. It rejects the whole plan with a runtime_error naming the joint and how far along
 * the path it failed when tolerance, joint speed or joint acceleration limits are exceeded.
 */
#include "drivers/humanoid_robot/include/motion_planner.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <stdexcept>

namespace tovak::device::motion {

namespace {

// Six significant digits; the 32-byte buffer holds any %.6g double.
std::string fmt(double v) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%.6g", v);
  return buf;
}

}  // namespace

// Time to cover d from rest to rest. Below vmax²/amax the peak never reaches vmax and the profile
// is a triangle. For example, d = 0.2 and amax = 2 take 2·sqrt(0.1) ≈ 0.63 s, while d = 1, vmax =
// 1 and amax = 2 take 1 + 0.5 = 1.5 s. A distance of zero or less takes 0.
double profileDuration(double d, double vmax, double amax) {
  if (d <= 0) return 0.0;
  if (d < vmax * vmax / amax) return 2.0 * std::sqrt(d / amax);
  return d / vmax + vmax / amax;
}

// The acceleration phase lasts ta, the cruise tc (0 for a triangle), and the deceleration mirrors
// the start from the end. With d = 1, vmax = 1, amax = 2: ta = 0.5, tc = 0.5, and at t = 1 the
// position is 0.25 + 0.5 = 0.75.
double profilePosition(double d, double vmax, double amax, double t) {
  const double total = profileDuration(d, vmax, amax);
  if (t >= total) return d;
  if (t <= 0) return 0.0;
  const double vpeak = std::min(vmax, std::sqrt(d * amax));
  const double ta = vpeak / amax;
  if (t < ta) return 0.5 * amax * t * t;
  const double tc = total - 2 * ta;
  if (t < ta + tc) return 0.5 * amax * ta * ta + vpeak * (t - ta);
  const double td = total - t;
  return d - 0.5 * amax * td * td;
}

// v·|v| keeps the sign of v, so p = 0, v = -2, amax = 4 stops at -0.5.
double stopPosition(double p, double v, double amax) { return p + v * std::fabs(v) / (2.0 * amax); }

// Time to brake to rest, then a rest-to-rest move from that stopping point to the target.
double trapDuration(double p, double v, double target, double vmax, double amax) {
  return std::fabs(v) / amax + profileDuration(std::fabs(target - stopPosition(p, v, amax)), vmax, amax);
}

// Advances p and v by one tick of dt toward target; returns true once they are set exactly to the
// target at rest.
bool stepTrap(double& p, double& v, double target, double vmax, double amax, double dt) {
  const double e = target - p;
  if (std::fabs(e) < 1e-12 && std::fabs(v) < 1e-12) {
    p = target;
    v = 0;
    return true;
  }
  const double dir = e >= 0 ? 1.0 : -1.0;
  // The braking curve of a set-point that moves v·dt per step and sheds
  // amax·dt per step: v²/(2·amax) + v·dt/2 = distance. The continuous curve
  // sqrt(2·amax·distance) arrives too fast and has to settle back.
  const double v_brake = amax * (std::sqrt(0.25 * dt * dt + 2.0 * std::fabs(e) / amax) - 0.5 * dt);
  const double v_des = dir * std::min(vmax, v_brake);
  // The velocity changes by at most amax·dt per tick.
  const double v_new = v + std::clamp(v_des - v, -amax * dt, amax * dt);
  // Land on the target only when stopping there is itself within amax: both
  // the velocity left over and the one just reached are at most amax·dt.
  const double slack = amax * dt * (1.0 + 1e-9);
  if (v_new * dt * dir >= std::fabs(e) && std::fabs(v) <= slack && std::fabs(v_new) <= slack) {
    p = target;
    v = 0;
    return true;
  }
  // Otherwise integrates the position with the new velocity.
  p += v_new * dt;
  v = v_new;
  return false;
}

// The rotation profile is limited by the smaller of the linear and rotational caps, so vel and acc
// bound the turn as well.
double lineDuration(const Eigen::Isometry3d& start, const Eigen::Isometry3d& goal, double vel, double acc,
                    double max_rot_vel, double max_rot_acc) {
  const double dist = (goal.translation() - start.translation()).norm();
  const double ang = Eigen::Quaterniond(start.rotation()).angularDistance(Eigen::Quaterniond(goal.rotation()));
  return std::max(profileDuration(dist, vel, acc),
                  profileDuration(ang, std::min(vel, max_rot_vel), std::min(acc, max_rot_acc)));
}

// table[0] holds the chain's starting angles and each later row one sample, dt apart. Each
// sample's angles come from IK seeded with the previous sample's solution. The slower of the
// translation and rotation profiles drives a fraction s from 0 to 1 that both interpolations
// share, so position and orientation arrive together.
LinePlan planLine(const HumanoidKinematics& kin, const LineRequest& req) {
  const auto& chain = req.chain;
  const Eigen::Isometry3d start = kin.relative(req.q0, req.base, req.link);
  const double dist = (req.target.translation() - start.translation()).norm();
  const Eigen::Quaterniond qs(start.rotation()), qg(req.target.rotation());
  const double ang = qs.angularDistance(qg);
  const double rv = std::min(req.vel, req.max_rot_vel), ra = std::min(req.acc, req.max_rot_acc);
  const double t_lin = profileDuration(dist, req.vel, req.acc);
  const double t_rot = profileDuration(ang, rv, ra);
  // The driving axis has the longer time, so once the duration is positive its distance is nonzero
  // and the division by dist or ang is defined.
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

  // The sample count is ceil(duration / kPathSample), clamped to [1, kMaxPathSamples], so long
  // moves get a dt larger than kPathSample.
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
    // Clamped so that rounding cannot push the last sample past the end of the profile.
    const double t = std::min(static_cast<double>(k) * dt, plan.duration);
    const double s = by_lin ? profilePosition(dist, req.vel, req.acc, t) / dist : profilePosition(ang, rv, ra, t) / ang;
    Eigen::Isometry3d pk = Eigen::Isometry3d::Identity();
    pk.translation() = start.translation() + s * (req.target.translation() - start.translation());
    pk.linear() = qs.slerp(s, qg).toRotationMatrix();
    // Each sample gets at most 50 iterations; the result is then judged against the request's own
    // tolerances.
    const auto r = kin.solveIk(q, req.base, req.link, pk, chain, req.lower, req.upper, 50);
    const int pct = static_cast<int>(std::lround(100.0 * s));
    if (r.position_error > req.pos_tol || r.orientation_error > req.rot_tol) {
      throw std::runtime_error("moveL: the straight path of " + req.link_name + " leaves the reachable space " +
                               std::to_string(pct) + "% of the way (" + fmt(r.position_error) + " m, " +
                               fmt(r.orientation_error) + " rad off)");
    }
    for (size_t j = 0; j < chain.size(); ++j) {
      const std::string& name = kin.joints()[static_cast<size_t>(chain[j].joint)].name;
      // A finite-difference speed between consecutive samples; max_qd and max_qdd are indexed by
      // position in the chain, not by joint index.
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
      prev_v[j] = v;
    }
    // The accepted solution seeds the next sample and is the base for the next speed difference.
    q = r.q;
    plan.table.push_back(pick(q));
  }
  return plan;
}

}  // namespace tovak::device::motion

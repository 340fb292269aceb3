#pragma once

#include <algorithm>
#include <cmath>

// The trapezoidal joint profiles of the humanoid driver: pure functions of
// distances, limits and time steps, free of any loop or clock, so that they
// can be checked step by step without waiting for a motion.
namespace tovak::device::motion {

// Rest-to-rest trapezoidal (or triangular) profile over distance d >= 0.
inline double profileDuration(double d, double vmax, double amax) {
  if (d <= 0) return 0.0;
  if (d < vmax * vmax / amax) return 2.0 * std::sqrt(d / amax);
  return d / vmax + vmax / amax;
}

// Distance covered at time t along that profile.
inline double profilePosition(double d, double vmax, double amax, double t) {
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

// Where a set-point at p moving at v comes to rest when braking at amax.
inline double stopPosition(double p, double v, double amax) { return p + v * std::fabs(v) / (2.0 * amax); }

// How long a joint at (p, v) takes to reach `target` at rest under the online
// trapezoid below: an upper bound (braking to rest first, then rest to rest).
inline double trapDuration(double p, double v, double target, double vmax, double amax) {
  return std::fabs(v) / amax + profileDuration(std::fabs(target - stopPosition(p, v, amax)), vmax, amax);
}

// One step of the online trapezoid: accelerates towards vmax and brakes along
// v = sqrt(2·amax·distance) so the set-point arrives at rest. Starting from any
// (p, v) lets a new command take over a running one without a step in
// velocity; the velocity never changes by more than amax·dt per step and never
// exceeds max(|v|, vmax). Returns true once the set-point rests on `target`.
inline bool stepTrap(double& p, double& v, double target, double vmax, double amax, double dt) {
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
  const double v_new = v + std::clamp(v_des - v, -amax * dt, amax * dt);
  // Land on the target only when stopping there is itself within amax: both
  // the velocity left over and the one just reached are at most amax·dt.
  const double slack = amax * dt * (1.0 + 1e-9);
  if (v_new * dt * dir >= std::fabs(e) && std::fabs(v) <= slack && std::fabs(v_new) <= slack) {
    p = target;
    v = 0;
    return true;
  }
  p += v_new * dt;
  v = v_new;
  return false;
}

}  // namespace tovak::device::motion

/*
 * Provides time sources for simulation loops: a shared steady clock backed by
 * std::chrono::steady_clock, and a manual clock that moves only when advance is called. The manual
 * clock also drives the SimLoops attached to it. advance fires each due loop in deadline order on
 * the advancing thread, and detach waits until a running step of that loop has finished.
 */
#include "drivers/common/include/sim_clock.h"

#include <algorithm>

#include "drivers/common/include/sim_loop.h"

namespace tovak::sim {

std::shared_ptr<SimClock> SimClock::steady() {
  static const std::shared_ptr<SimClock> clock = std::make_shared<SteadyClock>();
  return clock;
}

std::chrono::system_clock::time_point SteadyClock::toSystem(time_point t) const {
  // Maps a steady time to wall time by subtracting its age from the current wall time; the two
  // now() calls are separate, so results differ slightly between calls.
  const auto ago = std::chrono::steady_clock::now() - t;
  return std::chrono::system_clock::now() - std::chrono::duration_cast<std::chrono::system_clock::duration>(ago);
}

// Far enough from the steady clock's epoch that "a second before start" is
// still a valid time point.
ManualClock::ManualClock()
    : now_(time_point{} + std::chrono::hours(1)), system_at_start_(std::chrono::system_clock::now()), start_(now_) {}

ManualClock::~ManualClock() = default;

SimClock::time_point ManualClock::now() const {
  std::lock_guard<std::mutex> lk(mtx_);
  return now_;
}

std::chrono::system_clock::time_point ManualClock::toSystem(time_point t) const {
  // A fixed mapping from the manual timeline to the wall clock read at construction.
  return system_at_start_ + std::chrono::duration_cast<std::chrono::system_clock::duration>(t - start_);
}

void ManualClock::advance(duration d) {
  std::unique_lock<std::mutex> lk(mtx_);
  // A negative advance is treated as zero.
  const time_point target = now_ + std::max(d, duration::zero());
  for (;;) {
    SimLoop* due = nullptr;
    time_point when = target;
    for (SimLoop* loop : loops_) {
      const time_point t = loop->nextDue_();
      // Picks the earliest deadline at or before the target; on a tie the loop attached first
      // wins, since later loops need a strictly earlier time.
      if (t <= when && (due == nullptr || t < when)) {
        due = loop;
        when = t;
      }
    }
    if (due == nullptr) break;
    // A loop whose deadline is already past fires at the current time, so now_ does not move
    // backwards.
    now_ = std::max(now_, when);
    firing_ = due;
    const time_point at = now_;
    // The lock is released so the step may call now() or wake() on this clock without deadlock.
    lk.unlock();
    due->fire_(at);
    lk.lock();
    firing_ = nullptr;
    // Lets a detach that was waiting on this loop proceed.
    idle_cv_.notify_all();
  }
  now_ = target;
}

void ManualClock::advanceSeconds(double s) {
  advance(std::chrono::duration_cast<duration>(std::chrono::duration<double>(s)));
}

// pred is checked before every step and the limit is counted in whole steps; e.g. a limit of 1 s
// with a step of 0.3 s allows four steps, 1.2 s in all.
bool ManualClock::advanceUntil(const std::function<bool()>& pred, duration limit, duration step) {
  duration spent{};
  while (!pred()) {
    if (spent >= limit) return false;
    advance(step);
    spent += step;
  }
  return true;
}

void ManualClock::attach(SimLoop* loop) {
  std::lock_guard<std::mutex> lk(mtx_);
  if (std::find(loops_.begin(), loops_.end(), loop) == loops_.end()) loops_.push_back(loop);
}

void ManualClock::detach(SimLoop* loop) {
  std::unique_lock<std::mutex> lk(mtx_);
  // A step of this loop may be running on the advancing thread right now.
  idle_cv_.wait(lk, [&] { return firing_ != loop; });
  loops_.erase(std::remove(loops_.begin(), loops_.end(), loop), loops_.end());
}

}  // namespace tovak::sim

/*
 * Runs a step callback at a fixed rate on a SimClock, either on its own thread or, when the clock
 * drives loops, from the clock's advance call. State shared by the callers, the runner and fire_
 * lives under mtx_: running_ and quit_ for lifecycle, idle_ for rest, next_ and last_ for the
 * deadline grid and dt, plus the fault and timing statistics. A step that returns false puts the
 * loop to rest until wake(). A step that throws marks it faulted, and it is not stepped again. The
 * destructor calls stop.
 */
#include "drivers/common/include/sim_loop.h"

#include <algorithm>
#include <exception>
#include <stdexcept>

#include <glog/logging.h>

#include "utils/base/include/thread_priority.h"

namespace tovak::sim {

SimLoop::SimLoop(std::shared_ptr<SimClock> clock, std::string name, double rate_hz, Step step, double max_dt)
    : clock_(clock ? std::move(clock) : SimClock::steady()),
      name_(std::move(name)),
      step_(std::move(step)),
      max_dt_(max_dt),
      rate_hz_(rate_hz) {
  // Written as !(rate_hz > 0) so NaN is refused along with zero and negatives.
  if (!(rate_hz > 0)) throw std::invalid_argument(name_ + ": loop rate must be above 0 Hz");
}

SimLoop::~SimLoop() { stop(); }

SimClock::duration SimLoop::period_() const {
  // The rate is read on each call, e.g. 500 Hz gives 2 ms, so setRate takes effect at the next
  // rearm.
  return std::chrono::duration_cast<SimClock::duration>(std::chrono::duration<double>(1.0 / rate_hz_.load()));
}

void SimLoop::setRate(double hz) {
  if (!(hz > 0)) throw std::invalid_argument(name_ + ": loop rate must be above 0 Hz");
  rate_hz_.store(hz);
}

double SimLoop::rate() const { return rate_hz_.load(); }

bool SimLoop::running() const {
  std::lock_guard<std::mutex> lk(mtx_);
  return running_;
}

bool SimLoop::resting() const {
  std::lock_guard<std::mutex> lk(mtx_);
  return running_ && idle_;
}

void SimLoop::start() {
  // The clock is read before mtx_ is taken, because the manual clock's advance holds its own lock
  // while calling nextDue_, which takes mtx_.
  const auto now = clock_->now();
  {
    std::lock_guard<std::mutex> lk(mtx_);
    // A second start while running does nothing.
    if (running_) return;
    running_ = true;
    quit_ = false;
    idle_ = faulted_;  // a faulted model is never stepped again
    last_ = now;
    // The first tick comes one period after start.
    next_ = now + period_();
  }
  if (clock_->drivesLoops()) {
    // Attached after mtx_ is released, keeping the clock-then-loop lock order.
    clock_->attach(this);
  } else {
    thread_ = std::thread([this] { run_(); });
  }
}

void SimLoop::stop() {
  {
    std::lock_guard<std::mutex> lk(mtx_);
    if (!running_) return;
    running_ = false;
    quit_ = true;
  }
  // Wakes run_ from either of its waits so it sees quit_.
  cv_.notify_all();
  if (clock_->drivesLoops()) {
    // detach blocks until a step of this loop running on the advancing thread has returned.
    clock_->detach(this);
  } else if (thread_.joinable()) {
    thread_.join();
  }
}

void SimLoop::wake() {
  const auto now = clock_->now();
  {
    std::lock_guard<std::mutex> lk(mtx_);
    // Counts every call, even while the loop is active, so fire_ can tell whether a wake arrived
    // during a step.
    ++wakes_;
    if (!idle_ || faulted_) return;
    idle_ = false;
    // The grid restarts from now, so the first tick after rest gets one period of dt rather than
    // the whole rest time.
    last_ = now;
    next_ = now + period_();
  }
  cv_.notify_all();
}

SimClock::time_point SimLoop::nextDue_() const {
  std::lock_guard<std::mutex> lk(mtx_);
  // time_point::max() keeps the manual clock from choosing a stopped or resting loop.
  if (!running_ || idle_) return SimClock::time_point::max();
  return next_;
}

void SimLoop::fire_(SimClock::time_point now) {
  double dt = 0;
  uint64_t wakes = 0;
  {
    std::lock_guard<std::mutex> lk(mtx_);
    // dt is clamped to the range 0 to max_dt; e.g. after a 0.5 s gap with max_dt 0.1 the step gets
    // 0.1.
    dt = std::min(std::chrono::duration<double>(now - last_).count(), max_dt_);
    dt = std::max(dt, 0.0);
    last_ = now;
    wakes = wakes_;
  }
  const auto work_start = std::chrono::steady_clock::now();
  bool active = false;
  // Starts true so both catch branches leave it set.
  bool threw = true;
  std::string what;
  try {
    active = step_(now, dt);
    threw = false;
  } catch (const std::exception& e) {
    what = e.what();
  } catch (...) {
    what = "unknown error";
  }
  // Measured in wall time, even when a manual clock drives the loop.
  const double work_ms =
      std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - work_start).count();
  FaultHandler handler;
  {
    std::lock_guard<std::mutex> lk(mtx_);
    ++ticks_;
    work_sum_ms_ += work_ms;
    work_max_ms_ = std::max(work_max_ms_, work_ms);
    if (threw) {
      faulted_ = true;
      fault_ = what;
      idle_ = true;
      // The handler is copied under the lock and called after it is released, so it may call back
      // into this loop.
      handler = on_fault_;
    } else if (!active && wakes == wakes_) {
      // A wake() that came while the step decided it was at rest wins.
      idle_ = true;
      return;
    } else {
      rearm_(now);
      return;
    }
  }
  // Logged outside the lock.
  LOG(ERROR) << "[SimLoop]: " << name_ << ": the simulation step threw: " << what << "; it is not stepped again";
  if (handler) handler(what);
}

void SimLoop::onFault(FaultHandler handler) {
  std::lock_guard<std::mutex> lk(mtx_);
  on_fault_ = std::move(handler);
}

void SimLoop::runBelowCalls(tovak::Background level) {
  std::lock_guard<std::mutex> lk(mtx_);
  background_ = level;
}

std::string SimLoop::fault() const {
  std::lock_guard<std::mutex> lk(mtx_);
  return fault_;
}

SimLoop::Stats SimLoop::stats() const {
  std::lock_guard<std::mutex> lk(mtx_);
  Stats s;
  s.ticks = ticks_;
  s.mean_tick_ms = ticks_ ? work_sum_ms_ / static_cast<double>(ticks_) : 0.0;
  s.max_tick_ms = work_max_ms_;
  return s;
}

// Caller holds mtx_. Deadline pacing: the grid is kept; a tick that overran
// is followed at once by one more, never by a burst.
void SimLoop::rearm_(SimClock::time_point now) {
  // Example with a 10 ms period: next 100 ms, now 125 ms; next becomes 110, which is past, so it
  // is set to 125 and the loop fires again at once.
  next_ += period_();
  if (next_ < now) next_ = now;
}

void SimLoop::run_() {
  tovak::Background level;
  {
    std::lock_guard<std::mutex> lk(mtx_);
    // Read once when the thread starts, so runBelowCalls must come before start to affect this
    // thread.
    level = background_;
  }
  if (!tovak::lowerThreadPriority(level)) {
    PLOG(WARNING) << "[SimLoop]: " << name_ << ": cannot lower the priority of its thread";
  }
  std::unique_lock<std::mutex> lk(mtx_);
  while (!quit_) {
    if (idle_) {
      // Returns on quit or wake; continue re-checks quit_ before anything else.
      cv_.wait(lk, [this] { return quit_ || !idle_; });
      continue;
    }
    const auto due = next_;
    // true means quit_ or idle_ became set before the deadline; false means the deadline passed.
    if (cv_.wait_until(lk, due, [this] { return quit_ || idle_; })) continue;
    if (next_ != due) continue;  // woken from rest meanwhile: the grid moved
    lk.unlock();
    // mtx_ is released first because fire_ takes it itself.
    fire_(clock_->now());
    lk.lock();
  }
}

}  // namespace tovak::sim

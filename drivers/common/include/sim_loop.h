#pragma once

#include <atomic>
#include <cstdint>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "drivers/common/include/sim_clock.h"
#include "utils/base/include/thread_priority.h"

namespace tovak::sim {

// The fixed-rate loop every simulated device model steps on. step(now, dt)
// advances the model to `now`; dt is the time since the previous step, never
// more than `max_dt` (a late wake-up must not become one huge jump). A step
// that returns false says the model is at rest: the loop then sleeps, costing
// nothing, until wake() says a command gave it work.
//
// On a SteadyClock the loop owns one thread and paces by deadline: a tick that
// overran is followed at once by the next, never by a burst of catch-up ticks.
// On a ManualClock there is no thread: ticks run inside ManualClock::advance.
//
// The step runs with no lock of the loop's held; it takes the model's own.
// stop() returns only once no step is running and none will start.
//
// A step that throws faults the loop, not the process: the loop logs it, never
// steps again (start() and wake() included), and hands the exception's text
// to the fault handler once, on the thread that ran the step; the device then
// refuses its calls (FaultInjector::halt).
//
// The loop's own thread runs below the RPC threads (Background::kModel, or
// the level given to runBelowCalls; utils/base/include/thread_priority.h): a
// call never waits for a step. Under a ManualClock the steps run on the
// caller's thread, which keeps its own priority.
//
// Each step's work time is measured on the steady clock, whatever the loop's
// clock: it is the real time the model costs, also under a ManualClock.
class SimLoop {
 public:
  using Step = std::function<bool(SimClock::time_point now, double dt)>;
  using FaultHandler = std::function<void(const std::string& what)>;

  // Real work time of the steps so far (steady clock), throwing ones included.
  struct Stats {
    uint64_t ticks = 0;
    double mean_tick_ms = 0.0;
    double max_tick_ms = 0.0;
  };

  static constexpr double kDefaultMaxDt = 0.1;

  SimLoop(std::shared_ptr<SimClock> clock, std::string name, double rate_hz, Step step, double max_dt = kDefaultMaxDt);
  ~SimLoop();

  SimLoop(const SimLoop&) = delete;
  SimLoop& operator=(const SimLoop&) = delete;

  void start();  // idempotent
  void stop();   // idempotent; must not be called from inside step
  bool running() const;
  // Started, and asleep since a step reported rest (no wake() since).
  bool resting() const;

  // New rate from the next tick on. Must be > 0.
  void setRate(double hz);
  double rate() const;

  // The model has work again (no-op while it is already ticking, or faulted).
  void wake();

  // Called once when a step throws; set it before start().
  void onFault(FaultHandler handler);
  // How far below the RPC threads the loop's thread runs; set it before
  // start(). Rendering and encoding run at Background::kMedia.
  void runBelowCalls(tovak::Background level);
  // The text of the exception that stopped the loop; empty while it has none.
  std::string fault() const;
  Stats stats() const;

  const std::shared_ptr<SimClock>& clock() const { return clock_; }
  const std::string& name() const { return name_; }

 private:
  friend class ManualClock;

  SimClock::duration period_() const;
  void run_();
  // ManualClock side: the time of the next tick; time_point::max() at rest.
  SimClock::time_point nextDue_() const;
  void fire_(SimClock::time_point now);  // called with no lock held
  void rearm_(SimClock::time_point now);

  const std::shared_ptr<SimClock> clock_;
  const std::string name_;
  const Step step_;
  const double max_dt_;
  std::atomic<double> rate_hz_;

  mutable std::mutex mtx_;
  std::condition_variable cv_;
  bool running_ = false;
  bool quit_ = false;
  bool idle_ = false;
  uint64_t wakes_ = 0;
  bool faulted_ = false;
  std::string fault_;
  FaultHandler on_fault_;
  tovak::Background background_ = tovak::Background::kModel;
  uint64_t ticks_ = 0;
  double work_sum_ms_ = 0.0;
  double work_max_ms_ = 0.0;
  SimClock::time_point last_{};
  SimClock::time_point next_{};
  std::thread thread_;
};

}  // namespace tovak::sim

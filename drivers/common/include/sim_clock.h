#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

namespace tovak::sim {

class SimLoop;

// The time every simulated device model runs on. Production uses the steady
// clock; tests use ManualClock, which moves only when told to and runs the
// loops' ticks on the caller's thread, so a test of "the arm arrives after
// 2 s" takes microseconds and never races the machine's load.
class SimClock {
 public:
  using time_point = std::chrono::steady_clock::time_point;
  using duration = std::chrono::steady_clock::duration;

  virtual ~SimClock() = default;

  virtual time_point now() const = 0;
  // Wall-clock time of `t` (capture times sent to clients).
  virtual std::chrono::system_clock::time_point toSystem(time_point t) const = 0;

  // The process-wide steady clock.
  static std::shared_ptr<SimClock> steady();

 protected:
  friend class SimLoop;
  // A manual clock drives its loops itself; a real one lets each loop run its
  // own thread.
  virtual bool drivesLoops() const { return false; }
  virtual void attach(SimLoop*) {}
  virtual void detach(SimLoop*) {}
};

class SteadyClock final : public SimClock {
 public:
  time_point now() const override { return std::chrono::steady_clock::now(); }
  std::chrono::system_clock::time_point toSystem(time_point t) const override;
};

// Time that stands still until advance(). Every SimLoop started on it ticks
// synchronously inside advance(), in time order, at exact multiples of its
// period. now() may be read from any thread.
class ManualClock final : public SimClock {
 public:
  ManualClock();
  ~ManualClock() override;

  time_point now() const override;
  std::chrono::system_clock::time_point toSystem(time_point t) const override;

  // Moves time forward by `d`, running every tick that falls due on the way.
  void advance(duration d);
  void advanceSeconds(double s);

  // Advances in `step`s until pred() holds or `limit` of simulated time has
  // passed; returns pred(). The one way tests wait for a simulated device.
  bool advanceUntil(const std::function<bool()>& pred, duration limit, duration step = std::chrono::milliseconds(1));

 protected:
  bool drivesLoops() const override { return true; }
  void attach(SimLoop* loop) override;
  void detach(SimLoop* loop) override;

 private:
  mutable std::mutex mtx_;
  std::condition_variable idle_cv_;
  time_point now_;
  std::chrono::system_clock::time_point system_at_start_;
  time_point start_;
  std::vector<SimLoop*> loops_;
  SimLoop* firing_ = nullptr;  // the loop whose step runs now (mtx_ released)
};

}  // namespace tovak::sim

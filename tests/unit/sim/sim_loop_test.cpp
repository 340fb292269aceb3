/*
 * Tests SimLoop, which calls a step function at a fixed rate on a shared SimClock. The clock is
 * either a ManualClock, whose advance() runs the due steps while it moves time, or the steady
 * clock, which runs steps on the loop's own thread. Each step gets the current time and dt in
 * seconds and returns whether its model is still busy. A false return puts the loop at rest until
 * wake(), and a throwing step stops only its own loop and is reported through onFault and fault().
 * The last test checks that FaultInjector's halt refuses every operation except the stops and the
 * state query.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "drivers/common/include/fault_injector.h"
#include "drivers/common/include/sim_loop.h"

namespace tovak::sim {
namespace {

using std::chrono::milliseconds;

// One recorded step, kept so that time order and step length can be checked afterwards.
struct Tick {
  double at;  // seconds since the clock's start
  // The step length in seconds, as passed to the step function.
  double dt;
};

TEST(ManualClockTest, LoopsTickAtExactMultiplesOfTheirPeriodInTimeOrder) {
  auto clock = std::make_shared<ManualClock>();
  const auto t0 = clock->now();
  std::vector<std::pair<char, Tick>> ticks;
  // Builds one step function per loop, tagged with who, that appends to the shared ticks. It
  // returns true so the loop never rests.
  auto rec = [&](char who) {
    return [&, who](SimClock::time_point now, double dt) {
      ticks.push_back({who, {std::chrono::duration<double>(now - t0).count(), dt}});
      return true;
    };
  };
  SimLoop fast(clock, "fast", 100, rec('f'));
  SimLoop slow(clock, "slow", 40, rec('s'));
  fast.start();
  slow.start();
  clock->advance(milliseconds(100));
  // A 100 ms advance gives 10 steps at the 10 ms period of 100 Hz, and 4 steps at the 25 ms period
  // of 40 Hz (25, 50, 75 and 100 ms).
  ASSERT_EQ(ticks.size(), 14u);  // 10 at 100 Hz, 4 at 40 Hz
  for (size_t i = 1; i < ticks.size(); ++i) EXPECT_LE(ticks[i - 1].second.at, ticks[i].second.at);
  // dt is exactly one period: 1/100 = 0.01 s and 1/40 = 0.025 s.
  for (const auto& [who, t] : ticks) EXPECT_NEAR(t.dt, who == 'f' ? 0.01 : 0.025, 1e-9) << who << " at " << t.at;
  // advance() moves the clock by exactly the amount asked, without overshooting to the next tick.
  EXPECT_EQ(clock->now() - t0, milliseconds(100));

  // A stopped loop never steps again; the other goes on.
  slow.stop();
  ticks.clear();
  clock->advance(milliseconds(50));
  // In 50 ms at 100 Hz the fast loop steps 5 times and the stopped slow loop steps none.
  EXPECT_EQ(ticks.size(), 5u);
  for (const auto& [who, t] : ticks) EXPECT_EQ(who, 'f');
}

TEST(ManualClockTest, ALoopAtRestSleepsUntilWokenAndResumesWithOnePeriod) {
  auto clock = std::make_shared<ManualClock>();
  int steps = 0;
  bool busy = true;
  double last_dt = -1;
  SimLoop loop(clock, "model", 50, [&](SimClock::time_point, double dt) {
    ++steps;
    last_dt = dt;
    return busy;
  });
  loop.start();
  // With a 20 ms period (50 Hz), 100 ms gives 5 busy steps.
  clock->advance(milliseconds(100));
  EXPECT_EQ(steps, 5);
  busy = false;
  // The sixth step returns false, so the loop goes to rest.
  clock->advance(milliseconds(20));  // this step reports rest
  EXPECT_EQ(steps, 6);
  clock->advance(std::chrono::seconds(10));
  EXPECT_EQ(steps, 6) << "a model at rest must not be stepped";

  busy = true;
  // After wake() the next step comes one period (20 ms) later, and its dt is 0.02 s rather than
  // the roughly 10 s spent at rest.
  loop.wake();
  clock->advance(milliseconds(20));
  EXPECT_EQ(steps, 7);
  EXPECT_NEAR(last_dt, 0.02, 1e-9) << "the time at rest is not one long step";
}

TEST(ManualClockTest, AWakeDuringTheStepThatReportsRestKeepsTheLoopTicking) {
  auto clock = std::make_shared<ManualClock>();
  int steps = 0;
  // self is filled in after construction because the step needs the loop's address. It is first
  // read only when a step runs, which is after start().
  SimLoop* self = nullptr;
  SimLoop loop(clock, "model", 100, [&](SimClock::time_point, double) {
    // A command arrives on another thread between the model's check and the
    // loop going to rest.
    if (++steps == 1) self->wake();
    return false;
  });
  self = &loop;
  loop.start();
  clock->advance(milliseconds(30));
  // The first step woke the loop, so a second step ran at 20 ms. The second step returned false
  // with no wake, so no step ran at 30 ms.
  EXPECT_EQ(steps, 2);
}

TEST(ManualClockTest, AdvanceUntilStopsWhenThePredicateHoldsOrTheLimitPasses) {
  auto clock = std::make_shared<ManualClock>();
  const auto t0 = clock->now();
  int steps = 0;
  SimLoop loop(clock, "model", 1000, [&](SimClock::time_point, double) {
    ++steps;
    return true;
  });
  loop.start();
  // At 1000 Hz there is one step per millisecond, so 250 steps are reached at 250 ms, well inside
  // the 1 s limit.
  EXPECT_TRUE(clock->advanceUntil([&] { return steps >= 250; }, std::chrono::seconds(1)));
  EXPECT_EQ(clock->now() - t0, milliseconds(250));
  // The predicate never holds, so the whole 40 ms limit passes and the result is false. The clock
  // ends at 250 + 40 = 290 ms.
  EXPECT_FALSE(clock->advanceUntil([] { return false; }, milliseconds(40), milliseconds(10)));
  EXPECT_EQ(clock->now() - t0, milliseconds(290));
}

TEST(ManualClockTest, StopFromAnotherThreadWaitsForTheRunningStep) {
  auto clock = std::make_shared<ManualClock>();
  std::atomic<bool> in_step{false};
  std::atomic<bool> release{false};
  std::atomic<int> after_stop{0};
  std::atomic<bool> stopped{false};
  SimLoop loop(clock, "model", 100, [&](SimClock::time_point, double) {
    if (stopped) ++after_stop;
    in_step = true;
    while (!release) std::this_thread::yield();
    return true;
  });
  loop.start();
  // advance() runs the steps on this thread, so the blocking step stalls only the advancer.
  std::thread advancer([&] { clock->advance(milliseconds(50)); });
  while (!in_step) std::this_thread::yield();
  std::thread stopper([&] {
    loop.stop();
    stopped = true;
  });
  // 20 ms is enough time for stop() to return if it did not wait for the running step.
  std::this_thread::sleep_for(milliseconds(20));
  EXPECT_FALSE(stopped) << "stop() returned while a step was running";
  release = true;
  stopper.join();
  advancer.join();
  EXPECT_TRUE(stopped);
  // The advancer still had ticks left in its 50 ms, yet no step began once stop() had returned.
  EXPECT_EQ(after_stop, 0);
}

TEST(SteadyLoopTest, RunsOnItsThreadClampsLateStepsAndStopsCleanly) {
  std::atomic<int> steps{0};
  std::atomic<double> max_dt{0};
  SimLoop loop(
      SimClock::steady(), "model", 200,
      [&](SimClock::time_point, double dt) {
        // One slow step: the next dt would be ~0.3 s without the clamp.
        if (steps++ == 2) std::this_thread::sleep_for(milliseconds(300));
        if (dt > max_dt) max_dt = dt;
        return true;
      },
      0.05);
  loop.start();
  // A second start() on a running loop does nothing.
  loop.start();  // idempotent
  while (steps < 6) std::this_thread::sleep_for(milliseconds(5));
  loop.stop();
  const int at_stop = steps;
  std::this_thread::sleep_for(milliseconds(30));
  // At 200 Hz, 30 ms would allow about 6 more steps if stop() had not ended the thread.
  EXPECT_EQ(steps, at_stop) << "stepped after stop()";
  // The 300 ms stall is clamped to 0.05 s, and every other dt is one 5 ms period.
  EXPECT_LE(max_dt, 0.05);
  EXPECT_GT(max_dt, 0.0);
  // Restartable, as a device is after stop/start.
  loop.start();
  while (steps < at_stop + 2) std::this_thread::sleep_for(milliseconds(5));
  loop.stop();
}

TEST(SteadyLoopTest, ALoopAtRestCostsNoStepsUntilWoken) {
  std::atomic<int> steps{0};
  std::atomic<bool> busy{false};
  SimLoop loop(SimClock::steady(), "model", 500, [&](SimClock::time_point, double) {
    ++steps;
    return busy.load();
  });
  loop.start();
  while (steps < 1) std::this_thread::sleep_for(milliseconds(1));
  std::this_thread::sleep_for(milliseconds(50));
  // The first step reported rest, so in 50 ms at 500 Hz (about 25 periods) no further step ran.
  EXPECT_EQ(steps, 1);
  busy = true;
  loop.wake();
  while (steps < 10) std::this_thread::sleep_for(milliseconds(1));
  loop.stop();
}

TEST(SimLoopFaultTest, AThrowingStepStopsItsLoopOnlyAndIsReportedOnce) {
  auto clock = std::make_shared<ManualClock>();
  int good_steps = 0;
  int bad_steps = 0;
  std::vector<std::string> reported;
  SimLoop good(clock, "good", 100, [&](SimClock::time_point, double) {
    ++good_steps;
    return true;
  });
  SimLoop bad(clock, "bad", 100, [&](SimClock::time_point, double) -> bool {
    // The third step throws, and the loop does not step again after that.
    if (++bad_steps == 3) throw std::runtime_error("model diverged");
    return true;
  });
  bad.onFault([&](const std::string& what) { reported.push_back(what); });
  good.start();
  bad.start();
  EXPECT_EQ(bad.fault(), "");

  // The exception is caught inside the loop, so the other loop's steps on the same advance still
  // run.
  clock->advance(milliseconds(100));  // nothing escapes advance()
  EXPECT_EQ(bad_steps, 3);
  EXPECT_EQ(good_steps, 10) << "the other loop on the same clock goes on";
  EXPECT_EQ(reported, std::vector<std::string>{"model diverged"});
  EXPECT_EQ(bad.fault(), "model diverged");
  // The faulted loop still reports running() even though it no longer steps.
  EXPECT_TRUE(bad.running());

  // Neither a wake, nor a restart, nor time steps it again.
  bad.wake();
  clock->advance(milliseconds(100));
  bad.stop();
  bad.start();
  clock->advance(milliseconds(50));
  EXPECT_EQ(bad_steps, 3);
  // The good loop gets 10 steps from the first 100 ms, 10 from the second and 5 from the last 50
  // ms, giving 25 in all.
  EXPECT_EQ(good_steps, 25);
  EXPECT_EQ(reported.size(), 1u);
  EXPECT_EQ(bad.stats().ticks, 3u) << "the throwing step counts as a tick";
}

TEST(SimLoopFaultTest, AThrowThatIsNotAStdExceptionIsAnUnknownError) {
  auto clock = std::make_shared<ManualClock>();
  std::string reported;
  SimLoop loop(clock, "model", 100, [](SimClock::time_point, double) -> bool { throw 42; });
  loop.onFault([&](const std::string& what) { reported = what; });
  loop.start();
  // The first step, at 10 ms, throws an int. Its text becomes "unknown error".
  clock->advance(milliseconds(30));
  EXPECT_EQ(reported, "unknown error");
  EXPECT_EQ(loop.fault(), "unknown error");
}

TEST(SimLoopFaultTest, OnItsOwnThreadAThrowingStepLeavesTheLoopStoppable) {
  std::atomic<int> steps{0};
  std::atomic<bool> reported{false};
  SimLoop loop(SimClock::steady(), "model", 500, [&](SimClock::time_point, double) -> bool {
    if (++steps == 2) throw std::runtime_error("boom");
    return true;
  });
  loop.onFault([&](const std::string&) { reported = true; });
  loop.start();
  while (!reported) std::this_thread::sleep_for(milliseconds(1));
  // At 500 Hz, 30 ms would allow about 15 more steps if the fault had not stopped the loop's
  // thread.
  std::this_thread::sleep_for(milliseconds(30));
  EXPECT_EQ(steps, 2);
  EXPECT_EQ(loop.fault(), "boom");
  // stop() still returns after the loop's thread has ended on a fault.
  loop.stop();
}

TEST(SimLoopStatsTest, TickWorkIsMeasuredInRealTimeAlsoOnAManualClock) {
  auto clock = std::make_shared<ManualClock>();
  SimLoop loop(clock, "model", 100, [](SimClock::time_point, double) {
    // Real work: the manual clock does not move during a step.
    std::this_thread::sleep_for(milliseconds(3));
    return true;
  });
  // Before any step, the count and the mean are zero rather than undefined.
  EXPECT_EQ(loop.stats().ticks, 0u);
  EXPECT_EQ(loop.stats().mean_tick_ms, 0.0);
  loop.start();
  clock->advance(milliseconds(50));
  const SimLoop::Stats s = loop.stats();
  EXPECT_EQ(s.ticks, 5u);
  // Each step sleeps 3 ms of real time while the manual clock stands still, so the mean is at
  // least 3 ms.
  EXPECT_GE(s.mean_tick_ms, 3.0);
  EXPECT_GE(s.max_tick_ms, s.mean_tick_ms);
}

TEST(FaultInjectorHaltTest, AHaltedDeviceRefusesEverythingButTheStopsAndItsState) {
  tovak::device::FaultInjector faults{"moveJ", "stop"};
  EXPECT_EQ(faults.halted(), "");
  EXPECT_NO_THROW(faults.check("moveJ"));
  // simulationStopped builds the text that halt() stores and that check() throws.
  const std::string text = tovak::device::FaultInjector::simulationStopped("arm", "model diverged");
  EXPECT_EQ(text, "simulation of arm stopped: model diverged");
  faults.halt("arm", "model diverged");
  // Only the first halt is kept. A later one does not replace the text.
  faults.halt("arm", "a later fault");  // the first halt stays
  EXPECT_EQ(faults.halted(), text);
  // After a halt every other operation throws the halt text, including operations the injector was
  // not constructed with.
  for (const char* op : {"moveJ", "updateParams", "start", "anything"}) {
    try {
      faults.check(op);
      ADD_FAILURE() << op << " was not refused";
    } catch (const std::runtime_error& e) {
      EXPECT_EQ(std::string(e.what()), text) << op;
    }
  }
  for (const char* op : {"stop", "eStop", "getState"}) EXPECT_NO_THROW(faults.check(op)) << op;
}

}  // namespace
}  // namespace tovak::sim

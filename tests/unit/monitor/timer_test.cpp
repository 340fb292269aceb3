/*
 * Tests FDTimer, which runs a callback at a fixed period on a worker thread, and AbstractMonitor,
 * whose run drives a check step and an action step through its timer. The FDTimer tests pin down
 * start's argument checks, stop's idempotence and promptness, stop waiting for a running callback,
 * stopping from inside the callback, restart after stop, and logging of exceptions thrown by the
 * callback. AlternatingMonitor is a minimal subclass whose check succeeds on every second call,
 * used to show run only acts after a successful check. Counters are atomics because callbacks run
 * on the timer's thread.
 */
#include <atomic>
#include <chrono>
#include <memory>
#include <stdexcept>
#include <thread>

#include <gtest/gtest.h>

#include "monitor/abstract_monitor.h"
#include "tests/support/log_capture.h"
#include "tests/support/wait.h"
#include "tests/unit/registry/registry_test_util.h"
#include "utils/base/include/timer.h"

namespace {

using namespace std::chrono_literals;
using tovak::test::waitFor;

// Measures one call on the steady clock so wall-clock changes cannot skew the result.
template <class Call>
std::chrono::milliseconds timed(Call call) {
  const auto start = std::chrono::steady_clock::now();
  call();
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
}

TEST(FDTimerTest, TicksAtRoughlyItsPeriodOnItsOwnThread) {
  FDTimer timer;
  std::atomic<int> ticks{0};
  std::atomic<bool> on_caller_thread{false};
  // Captured before start so the callback can compare its own thread against the test's.
  const auto caller = std::this_thread::get_id();
  timer.start(20ms, [&] {
    if (std::this_thread::get_id() == caller) on_caller_thread = true;
    ++ticks;
  });
  EXPECT_TRUE(timer.is_running());
  std::this_thread::sleep_for(300ms);
  timer.stop();
  // 15 ticks expected; the bounds only catch a wrong unit or a stuck timer.
  EXPECT_GE(ticks.load(), 5);
  EXPECT_LE(ticks.load(), 25);
  EXPECT_FALSE(on_caller_thread.load());
  EXPECT_FALSE(timer.is_running());
}

// A 10 s period with a 1 s bound shows both stop and the destructor wake the worker instead of
// sleeping until expiry; no tick can occur in 20 ms.
TEST(FDTimerTest, StopAndDestructionDoNotWaitForTheNextExpiry) {
  std::atomic<int> ticks{0};
  auto timer = std::make_unique<FDTimer>();
  timer->start(10s, [&] { ++ticks; });
  std::this_thread::sleep_for(20ms);
  EXPECT_LT(timed([&] { timer->stop(); }), 1000ms);
  EXPECT_FALSE(timer->is_running());

  timer->start(10s, [&] { ++ticks; });
  std::this_thread::sleep_for(20ms);
  EXPECT_LT(timed([&] { timer.reset(); }), 1000ms);
  EXPECT_EQ(ticks.load(), 0);
}

TEST(FDTimerTest, StopIsIdempotentAndTheTimerCanBeRestarted) {
  FDTimer timer;
  // Stopping a timer that never started must be a no-op.
  timer.stop();  // never started
  std::atomic<int> ticks{0};
  timer.start(5ms, [&] { ++ticks; });
  ASSERT_TRUE(waitFor([&] { return ticks >= 2; }));
  timer.stop();
  timer.stop();
  // Read after stop returns; the 30 ms sleep then shows no callback runs late.
  const int after_stop = ticks;
  std::this_thread::sleep_for(30ms);
  EXPECT_EQ(ticks.load(), after_stop);

  timer.start(5ms, [&] { ++ticks; });
  EXPECT_TRUE(waitFor([&] { return ticks >= after_stop + 2; }));
}

// Zero and negative periods and an empty callback throw std::invalid_argument and leave the timer
// stopped; a second start while running throws std::logic_error and the first run continues.
TEST(FDTimerTest, RefusesBadArgumentsAndADoubleStart) {
  FDTimer timer;
  EXPECT_THROW(timer.start(0ms, [] {}), std::invalid_argument);
  EXPECT_THROW(timer.start(-5ms, [] {}), std::invalid_argument);
  EXPECT_THROW(timer.start(5ms, FDTimer::Callback()), std::invalid_argument);
  EXPECT_FALSE(timer.is_running());
  timer.start(1s, [] {});
  EXPECT_THROW(timer.start(1s, [] {}), std::logic_error);
  EXPECT_TRUE(timer.is_running());
}

TEST(FDTimerTest, StopWaitsForARunningCallback) {
  FDTimer timer;
  std::atomic<bool> entered{false};
  std::atomic<bool> finished{false};
  timer.start(1ms, [&] {
    // exchange lets only the first call sleep; later ticks return at once, so stop has exactly one
    // slow callback to wait for.
    if (entered.exchange(true)) return;
    std::this_thread::sleep_for(100ms);
    finished = true;
  });
  ASSERT_TRUE(waitFor([&] { return entered.load(); }));
  timer.stop();
  // finished is set before the sleep ends, so seeing it true means stop returned only after the
  // callback completed.
  EXPECT_TRUE(finished.load());
}

TEST(FDTimerTest, CallbackMayStopItsOwnTimer) {
  FDTimer timer;
  std::atomic<int> ticks{0};
  timer.start(2ms, [&] {
    // stop is called from the timer's own thread here, so it must not wait for that thread to
    // finish.
    if (++ticks == 3) timer.stop();
  });
  ASSERT_TRUE(waitFor([&] { return !timer.is_running(); }));
  std::this_thread::sleep_for(30ms);
  EXPECT_EQ(ticks.load(), 3);
  // The ended worker is joined by the next start.
  timer.start(2ms, [&] { ++ticks; });
  EXPECT_TRUE(waitFor([&] { return ticks >= 5; }));
}

TEST(FDTimerTest, ThrowingCallbackIsLoggedAndTheTimerGoesOn) {
  tovak::test::LogCapture logs;
  FDTimer timer;
  std::atomic<int> ticks{0};
  timer.start(2ms, [&] {
    ++ticks;
    throw std::runtime_error("sensor gone");
  });
  ASSERT_TRUE(waitFor([&] { return ticks >= 3; }));
  EXPECT_TRUE(timer.is_running());
  timer.stop();
  // Every call throws, so the number of log lines must equal the tick count; reading ticks after
  // stop keeps the two in step.
  EXPECT_EQ(logs.count("[FDTimer]: callback failed: sensor gone", google::GLOG_ERROR), ticks.load());
}

// A monitor whose check finds something on every second tick.
class AlternatingMonitor : public tovak::monitor::AbstractMonitor {
 public:
  using AbstractMonitor::AbstractMonitor;
  // Stops the timer before the counters are destroyed, because callbacks run by timer_ touch
  // checks and executions.
  ~AlternatingMonitor() override { timer_->stop(); }
  void halt() { timer_->stop(); }
  int freq() const { return freq_; }
  std::atomic<int> checks{0};
  std::atomic<int> executions{0};

 protected:
  // Pre-increment makes the first check 1, so checks 2, 4, 6 succeed.
  bool check_() override { return ++checks % 2 == 0; }
  bool execution_() override {
    ++executions;
    return true;
  }
};

// After halt, executions are half the checks rounded down: 11 checks give 5 actions.
TEST(AbstractMonitorTest, RunActsOnlyOnTicksWhoseCheckFoundSomething) {
  AlternatingMonitor monitor(tovak::test::parseXml(R"(<Probe freq="200"/>)"));
  EXPECT_EQ(monitor.freq(), 200);
  monitor.run();
  ASSERT_TRUE(waitFor([&] { return monitor.checks >= 10; }));
  monitor.halt();
  EXPECT_EQ(monitor.executions.load(), monitor.checks.load() / 2);
}

// The constructor accepts freq 0 and only run rejects it; an element without freq gets 1.
TEST(AbstractMonitorTest, RunRefusesAFrequencyBelowOne) {
  AlternatingMonitor monitor(tovak::test::parseXml(R"(<Probe freq="0"/>)"));
  EXPECT_THROW(monitor.run(), std::invalid_argument);
  AlternatingMonitor by_default(tovak::test::parseXml(R"(<Probe/>)"));
  EXPECT_EQ(by_default.freq(), 1);
}

}  // namespace

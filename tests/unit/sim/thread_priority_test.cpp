/*
 * Tests, on Linux, that lowerThreadPriority and SimLoop::runBelowCalls lower only the calling
 * thread, by reading each thread's own nice value and scheduling policy through its kernel thread
 * id. current() is the probe. Bystander keeps a second thread alive that answers probes on
 * request, which shows that lowering one thread leaves its siblings unchanged. The expected nice
 * value is the larger of the caller's and the Background level cast to int, and the expected
 * policy is SCHED_BATCH.
 */
#include <gtest/gtest.h>

#include <sched.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <condition_variable>
#include <future>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "drivers/common/include/sim_loop.h"
#include "utils/base/include/thread_priority.h"

namespace tovak {
namespace {

struct Priority {
  int nice = 0;
  int policy = -1;
  bool operator==(const Priority&) const = default;
};

// The calling thread's own nice value and policy (not the process's).
Priority current() {
  // With PRIO_PROCESS, getpriority given a thread id reads that single thread. The process id
  // would read only the main thread.
  const auto tid = static_cast<pid_t>(::syscall(SYS_gettid));
  // getpriority can legitimately return -1, so errno is the only sign of failure.
  errno = 0;
  Priority p;
  p.nice = ::getpriority(PRIO_PROCESS, static_cast<id_t>(tid));
  EXPECT_EQ(errno, 0);
  p.policy = ::sched_getscheduler(tid);
  return p;
}

// A thread that only waits, to show that lowering one thread leaves its
// siblings alone.
class Bystander {
 public:
  // Blocks until the new thread has recorded its starting priority, so before() holds it before
  // any test lowers anything.
  Bystander() : thread_([this] { run(); }) { seen_ = seen_future_.get(); }
  ~Bystander() {
    {
      std::lock_guard<std::mutex> lk(mtx_);
      // 2 tells run() to return. It is set under the lock so that the wait's predicate sees it.
      asked_ = 2;
    }
    cv_.notify_all();
    thread_.join();
  }
  Priority before() const { return seen_; }
  // Hands the thread a promise and blocks until the thread answers with its own current().
  Priority now() {
    std::promise<Priority> p;
    auto f = p.get_future();
    {
      std::lock_guard<std::mutex> lk(mtx_);
      // Points at a promise that is local to now(). This is valid because now() waits on the
      // future until the value is set.
      reply_ = &p;
      asked_ = 1;
    }
    cv_.notify_all();
    return f.get();
  }

 private:
  void run() {
    seen_promise_.set_value(current());
    std::unique_lock<std::mutex> lk(mtx_);
    for (;;) {
      cv_.wait(lk, [this] { return asked_ != 0; });
      if (asked_ == 2) return;
      // Resets to 0 so that the next probe or the exit request wakes the wait again.
      reply_->set_value(current());
      asked_ = 0;
    }
  }
  std::promise<Priority> seen_promise_;
  std::future<Priority> seen_future_ = seen_promise_.get_future();
  Priority seen_;
  std::mutex mtx_;
  std::condition_variable cv_;
  // 0 means idle, 1 means a probe is asked for, and 2 means exit.
  int asked_ = 0;
  std::promise<Priority>* reply_ = nullptr;
  // Declared last so that the promise, future, mutex and flags are constructed before run() starts
  // on the new thread.
  std::thread thread_;
};

TEST(ThreadPriorityTest, LowersTheCallingThreadOnlyAndNeverRaisesIt) {
  struct Case {
    const char* name;
    std::vector<Background> calls;
    Background expected;
  };
  const Case cases[] = {
      {"model", {Background::kModel}, Background::kModel},
      {"media", {Background::kMedia}, Background::kMedia},
      {"model then media", {Background::kModel, Background::kMedia}, Background::kMedia},
      {"media then model stays media", {Background::kMedia, Background::kModel}, Background::kMedia},
  };
  const Priority main_before = current();
  // If the caller were already SCHED_BATCH, the policy check could not show any change.
  ASSERT_NE(main_before.policy, SCHED_BATCH) << "run the test from a thread of the default policy";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Bystander sibling;
    Priority lowered;
    std::thread worker([&] {
      // The calls run in order. In the last case kModel after kMedia must not undo the lower
      // kMedia level.
      for (Background b : c.calls) EXPECT_TRUE(lowerThreadPriority(b)) << std::strerror(errno);
      lowered = current();
    });
    worker.join();
    // Lowering never raises the priority: a caller already nicer than the level keeps its own nice
    // value.
    EXPECT_EQ(lowered.nice, std::max(main_before.nice, static_cast<int>(c.expected)));
    EXPECT_EQ(lowered.policy, SCHED_BATCH);
    // The worker was a new thread, so lowering it left the thread that created it unchanged.
    EXPECT_EQ(current(), main_before) << "the thread that started the worker";
    EXPECT_EQ(sibling.now(), sibling.before()) << "a thread running beside it";
  }
}

TEST(ThreadPriorityTest, ASimulationLoopOnTheSteadyClockStepsBelowItsCaller) {
  struct Case {
    const char* name;
    std::optional<Background> asked;  // none: the loop's default
    Background expected;
  };
  const Case cases[] = {
      {"a model's loop", std::nullopt, Background::kModel},
      {"a camera's loop (render and encode)", Background::kMedia, Background::kMedia},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Priority caller = current();
    std::promise<Priority> seen;
    auto future = seen.get_future();
    std::once_flag once;
    // The step returns false, so the loop rests after its first step. call_once keeps set_value
    // from running twice if a later step ran.
    sim::SimLoop loop(sim::SimClock::steady(), "model", 200, [&](sim::SimClock::time_point, double) {
      std::call_once(once, [&] { seen.set_value(current()); });
      return false;
    });
    // Without runBelowCalls the loop uses its default level, kModel.
    if (c.asked) loop.runBelowCalls(*c.asked);
    loop.start();
    // Waits until the first step has run on the loop's own thread, which is where the lowered
    // priority is seen.
    const Priority step = future.get();
    loop.stop();
    EXPECT_EQ(step.nice, std::max(caller.nice, static_cast<int>(c.expected)));
    EXPECT_EQ(step.policy, SCHED_BATCH);
    EXPECT_EQ(current(), caller) << "the thread that started the loop";
  }
}

}  // namespace
}  // namespace tovak

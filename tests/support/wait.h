#pragma once

// The two ways a test waits. A test of a simulated device model advances a
// ManualClock (drivers/common/include/sim_clock.h: advanceUntil) and never
// sleeps. A test of something that runs on real time (a server process, a
// gRPC stream, an encoder thread) polls a condition with waitFor; the limit
// is only a safety net and never part of what the test asserts.

#include <chrono>
#include <thread>

namespace tovak::test {

// Polls `done` until it holds or `limit` has passed; the result of the last
// poll.
template <class Pred>
bool waitFor(Pred done, std::chrono::milliseconds limit = std::chrono::seconds(5)) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return done();
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

}  // namespace tovak::test

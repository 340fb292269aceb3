/*
 * Checks the helpers that fill a protobuf Timestamp from a nanosecond count and from a
 * system-clock instant. Each table row gives an input and the expected seconds and nanos fields.
 * The loop fills a fresh Timestamp for each row, compares both fields and streams the input, so a
 * failure names its row. The last test brackets setCurrentTimestamp between two clock readings.
 */
#include "utils/base/include/grpc_utils.h"

#include <gtest/gtest.h>

#include <chrono>

namespace {

// One input in nanoseconds, with the whole seconds and the leftover nanoseconds expected for it.
struct Case {
  long long nanos;
  long long seconds;
  int nanos_part;
};

TEST(TimestampTest, SplitsNanosecondsSinceEpoch) {
  // The -1 row fixes rounding toward negative infinity: -1 ns must become seconds -1 plus
  // 999,999,999 nanos, not seconds 0 with nanos -1.
  const Case cases[] = {
      {2'500'000'000LL, 2, 500'000'000},
      {7'000'000'001LL, 7, 1},
      {0, 0, 0},
      {999'999'999LL, 0, 999'999'999},
      // Before the epoch the nanos part must stay non-negative.
      {-1LL, -1, 999'999'999},
  };
  for (const auto& c : cases) {
    google::protobuf::Timestamp ts;
    tovak::setTimestampFromNanos(&ts, c.nanos);
    EXPECT_EQ(ts.seconds(), c.seconds) << c.nanos;
    EXPECT_EQ(ts.nanos(), c.nanos_part) << c.nanos;
  }
}

// Devices hand over system-clock instants; the epoch means "not known".
TEST(TimestampTest, InstantsOfTheSystemClock) {
  using std::chrono::system_clock;
  struct InstantCase {
    system_clock::time_point t;
    long long seconds;
    int nanos_part;
    bool known;
  };
  const InstantCase cases[] = {
      {system_clock::time_point{}, 0, 0, false},
      {system_clock::time_point{} + std::chrono::nanoseconds(1'765'000'000'123'456'789LL), 1'765'000'000, 123'456'789,
       true},
      {system_clock::time_point{} + std::chrono::milliseconds(1500), 1, 500'000'000, true},
      {system_clock::time_point{} - std::chrono::nanoseconds(1), -1, 999'999'999, true},
  };
  for (const auto& c : cases) {
    // The instant's offset from the epoch is computed only to label failures.
    const long long ns = std::chrono::duration_cast<std::chrono::nanoseconds>(c.t.time_since_epoch()).count();
    google::protobuf::Timestamp ts;
    tovak::setTimestamp(&ts, c.t);
    EXPECT_EQ(ts.seconds(), c.seconds) << ns;
    EXPECT_EQ(ts.nanos(), c.nanos_part) << ns;
    EXPECT_EQ(tovak::isKnownTime(c.t), c.known) << ns;
  }
}

TEST(TimestampTest, CurrentTimestampIsNow) {
  const auto before = std::chrono::system_clock::now();
  google::protobuf::Timestamp ts;
  setCurrentTimestamp(&ts);
  const auto after = std::chrono::system_clock::now();
  // The two fields are summed back into a system_clock instant so it can be ordered against the
  // readings taken just before and just after the call.
  const auto stamped =
      std::chrono::system_clock::time_point(std::chrono::duration_cast<std::chrono::system_clock::duration>(
          std::chrono::seconds(ts.seconds()) + std::chrono::nanoseconds(ts.nanos())));
  EXPECT_LE(before, stamped);
  EXPECT_LE(stamped, after);
}

}  // namespace

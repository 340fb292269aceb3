/*
 * Tests DiskMonitor against a fake statvfs so the used share of a 1000-block file system can be
 * set from the test while the monitor samples it on its own timer. FakeDisk hands the monitor a
 * callable that counts every call, records the path of the first one and fails with EIO on demand.
 * The tests cover the defaults, refused settings and their exact error text, a real path that does
 * not exist, and the log lines written when use crosses the threshold or the file system cannot be
 * read. Fields are atomics because the timer thread reads them while the test thread writes them.
 */
#include <atomic>
#include <cerrno>
#include <chrono>
#include <ostream>
#include <stdexcept>
#include <string>

#include <gtest/gtest.h>

#include "monitor/diskmonitor/include/disk_monitor.h"
#include "tests/support/log_capture.h"
#include "tests/support/wait.h"
#include "tests/unit/registry/registry_test_util.h"

namespace tovak::monitor {
namespace {

using tovak::test::parseXml;
using tovak::test::waitFor;

// A file system of 1000 blocks whose use the test sets; counts the samples.
struct FakeDisk {
  std::atomic<int> used_percent{50};
  std::atomic<bool> fail{false};
  std::atomic<int> samples{0};
  std::string last_path;  // written before the timer starts only

  // The lambda captures this, so the FakeDisk must outlive every monitor built with it; each test
  // declares the disk before the monitor so it is destroyed last.
  DiskMonitor::StatvfsFunction fn() {
    return [this](const char* path, struct statvfs* out) {
      ++samples;
      // Only the first call writes the string, so the timer thread never writes it while the test
      // reads it.
      if (samples == 1) last_path = path;
      if (fail) {
        errno = EIO;
        return -1;
      }
      *out = {};
      out->f_frsize = 4096;
      out->f_blocks = 1000;
      // Free blocks are derived from the percentage: 95 gives 1000 - 950 = 50 free, which the
      // monitor reports as "95.0% full" in the crossing test.
      out->f_bfree = static_cast<fsblkcnt_t>(1000 - used_percent * 10);
      // With f_bavail zero, a reading based on available blocks would show the disk 100% full at
      // every setting, so the expected percentages show the monitor uses f_bfree.
      out->f_bavail = 0;  // reserved blocks still count as free
      return 0;
    };
  }
};

// The path is checked right after construction with no wait, so the constructor takes one sample
// itself before any tick.
TEST(DiskMonitorTest, DefaultsWatchTheRootOncePerSecondAtNinetyPercent) {
  FakeDisk disk;
  DiskMonitor monitor(parseXml("<DiskMonitor/>"), disk.fn());
  EXPECT_EQ(monitor.path(), "/");
  EXPECT_EQ(monitor.freq(), 1);
  EXPECT_EQ(monitor.threshold(), 90);
  EXPECT_EQ(disk.last_path, "/");
}

struct SettingCase {
  const char* name;
  std::string attrs;
  std::string expected_error;
};
// Names the parameter in gtest failure output instead of dumping the struct's bytes.
void PrintTo(const SettingCase& c, std::ostream* os) { *os << c.name; }

class DiskMonitorSettingsTest : public ::testing::TestWithParam<SettingCase> {};

// Only std::invalid_argument is caught; any other exception fails the test as an error, and
// accepting the value reaches FAIL.
TEST_P(DiskMonitorSettingsTest, RefusedWithTheValueNamed) {
  FakeDisk disk;
  try {
    DiskMonitor monitor(parseXml("<DiskMonitor " + GetParam().attrs + "/>"), disk.fn());
    FAIL() << "accepted";
  } catch (const std::invalid_argument& e) {
    EXPECT_EQ(std::string(e.what()), GetParam().expected_error);
  }
}

// Both ranges share the same tail; each case prefixes it with the setting's name and the value as
// given, so an empty value yields "''".
const std::string kFreqRange = "' is not valid (accepted: an integer from 1 to 1000)";
const std::string kThresholdRange = "' is not valid (accepted: an integer from 1 to 100)";
// A value as long as a hostile configuration may make it is shown cut and
// quoted, not copied whole into the error.
const std::string kLongValue(5000, '9');

// The hostile case expects the 5000-digit value quoted, cut to its first 200 characters and
// followed by its length in bytes, while short values appear unquoted inside the single quotes.
INSTANTIATE_TEST_SUITE_P(
    DiskMonitor, DiskMonitorSettingsTest,
    ::testing::Values(
        SettingCase{"freq_zero", R"(freq="0")", "[DiskMonitor]: setting freq = '0" + kFreqRange},
        SettingCase{"freq_negative", R"(freq="-2")", "[DiskMonitor]: setting freq = '-2" + kFreqRange},
        SettingCase{"freq_fraction", R"(freq="1.5")", "[DiskMonitor]: setting freq = '1.5" + kFreqRange},
        SettingCase{"freq_text", R"(freq="fast")", "[DiskMonitor]: setting freq = 'fast" + kFreqRange},
        SettingCase{"freq_empty", R"(freq="")", "[DiskMonitor]: setting freq = '" + kFreqRange},
        SettingCase{"freq_too_high", R"(freq="1001")", "[DiskMonitor]: setting freq = '1001" + kFreqRange},
        SettingCase{"freq_beyond_int", R"(freq="99999999999")",
                    "[DiskMonitor]: setting freq = '99999999999" + kFreqRange},
        SettingCase{"threshold_zero", R"(threshold="0")", "[DiskMonitor]: setting threshold = '0" + kThresholdRange},
        SettingCase{"threshold_over_100", R"(threshold="101")",
                    "[DiskMonitor]: setting threshold = '101" + kThresholdRange},
        SettingCase{"threshold_percent_sign", R"(threshold="90%")",
                    "[DiskMonitor]: setting threshold = '90%" + kThresholdRange},
        SettingCase{
            "threshold_hostile_length", "threshold=\"" + kLongValue + "\"",
            "[DiskMonitor]: setting threshold = '\"" + std::string(200, '9') + "\"... (5000 bytes)" + kThresholdRange},
        SettingCase{"path_empty", R"(path="")", "[DiskMonitor]: setting path = '' is not valid (accepted: a path)"}),
    [](const auto& info) { return std::string(info.param.name); });

// No fake is passed, so the real statvfs runs and the error ends with the system's text for
// ENOENT.
TEST(DiskMonitorTest, RefusesAPathThatDoesNotExist) {
  try {
    DiskMonitor monitor(parseXml(R"(<DiskMonitor path="/no/such/folder/tovak"/>)"));
    FAIL() << "accepted";
  } catch (const std::invalid_argument& e) {
    EXPECT_EQ(std::string(e.what()),
              "[DiskMonitor]: path '/no/such/folder/tovak' cannot be watched: No such file or directory");
  }
}

TEST(DiskMonitorTest, CrossingTheThresholdIsReportedOnceEachWay) {
  tovak::test::LogCapture logs;
  FakeDisk disk;
  DiskMonitor monitor(parseXml(R"(<DiskMonitor path="/data" freq="200" threshold="90"/>)"), disk.fn());
  const std::string full = "[DiskMonitor]: /data is 95.0% full (threshold 90%)";
  const std::string back = "[DiskMonitor]: /data is back below its threshold: 40.0% full (threshold 90%)";
  // The target is fixed when the lambda is called, so each call waits for n samples beyond those
  // already taken, not an absolute count.
  auto samplesAfter = [&](int n) {
    const int target = disk.samples + n;
    return waitFor([&] { return disk.samples >= target; });
  };

  // Three samples at the fake's initial 50% must log nothing.
  ASSERT_TRUE(samplesAfter(3));
  EXPECT_EQ(logs.count("[DiskMonitor]"), 0);

  disk.used_percent = 95;
  ASSERT_TRUE(waitFor([&] { return logs.contains(full); }));
  // Ten more samples while still above the threshold prove the warning is not repeated on every
  // tick.
  ASSERT_TRUE(samplesAfter(10));
  EXPECT_EQ(logs.count(full, google::GLOG_WARNING), 1);

  disk.used_percent = 40;
  ASSERT_TRUE(waitFor([&] { return logs.contains(back); }));
  ASSERT_TRUE(samplesAfter(10));
  EXPECT_EQ(logs.count(back, google::GLOG_INFO), 1);
  // Two lines in all: one warning going up and one info line coming back down.
  EXPECT_EQ(logs.count("[DiskMonitor]"), 2);
}

TEST(DiskMonitorTest, AFileSystemAlreadyFullIsReportedAtConstruction) {
  tovak::test::LogCapture logs;
  FakeDisk disk;
  disk.used_percent = 90;  // at the threshold counts as full
  DiskMonitor monitor(parseXml(R"(<DiskMonitor path="/data" threshold="90"/>)"), disk.fn());
  EXPECT_EQ(logs.count("[DiskMonitor]: /data is 90.0% full (threshold 90%)", google::GLOG_WARNING), 1);
}

// The failure starts after construction, so the constructor's own sample succeeds and all ten
// waited-for samples fail, yet only one ERROR line is expected.
TEST(DiskMonitorTest, AFileSystemThatCannotBeReadIsReportedOnce) {
  tovak::test::LogCapture logs;
  FakeDisk disk;
  DiskMonitor monitor(parseXml(R"(<DiskMonitor path="/data" freq="200"/>)"), disk.fn());
  disk.fail = true;
  const int before = disk.samples;
  ASSERT_TRUE(waitFor([&] { return disk.samples >= before + 10; }));
  EXPECT_EQ(logs.count("[DiskMonitor]: cannot read /data: Input/output error", google::GLOG_ERROR), 1);
}

}  // namespace
}  // namespace tovak::monitor

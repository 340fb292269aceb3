// Lookups by a client-supplied id answer with a bounded text, whatever the
// client sent.

#include <functional>
#include <memory>
#include <stdexcept>
#include <string>

#include <gtest/gtest.h>

#include "device_manager/include/device_manager.h"
#include "tests/support/log_capture.h"
#include "tests/unit/registry/registry_test_util.h"

namespace tovak::device {
namespace {

// Runs the call and returns the text of the std::runtime_error it throws, or "nothing thrown" when
// it returns normally; any other exception type escapes to the test.
std::string errorOf(const std::function<void()>& call) {
  try {
    call();
  } catch (const std::runtime_error& e) {
    return e.what();
  }
  return "nothing thrown";
}

TEST(LookupTextTest, UnknownIdsAreQuotedAndCutInTheErrorAndTheLog) {
  // "body" is registered as an empty robot pointer, so looking it up as a camera takes the
  // type-mismatch path rather than not-found.
  DeviceManager& dm = DeviceManager::createForTesting({{"body", std::shared_ptr<AbstractRobot>()}});
  // An id of 1 << 20 = 1048576 bytes, far longer than any message or log line should grow.
  const std::string huge(1 << 20, 'x');
  // Expected rendering of that id: the first 200 characters in quotes, then "..." and the full
  // byte count, so the 1 MiB id shrinks to about 220 characters.
  const std::string shown = "\"" + std::string(200, 'x') + "\"... (1048576 bytes)";
  tovak::test::LogCapture logs;

  const struct {
    const char* name;
    std::function<void()> call;
    std::string expected;
  } cases[] = {
      {"lookup", [&] { dm.getDevice<AbstractCamera>(huge); }, "[DeviceManager]: Device ID " + shown + " not found."},
      {"update",
       [&] {
         dm.updateParam(huge, {"volume", "1"});
       },
       "[DeviceManager]: Device ID " + shown + " not found."},
      {"odd_characters", [&] { dm.getDevice<AbstractCamera>("body\n"); },
       "[DeviceManager]: Device ID \"body\\n\" not found."},
      // An ordinary id reads as it always did.
      {"ordinary", [&] { dm.getDevice<AbstractCamera>("cam9"); }, "[DeviceManager]: Device ID cam9 not found."},
      {"type_mismatch", [&] { dm.getDevice<AbstractCamera>("body"); },
       "[DeviceManager]: Device ID body type mismatch."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    logs.clear();
    EXPECT_EQ(errorOf(c.call), c.expected);
    // The thrown text must also appear in the log exactly once, at WARNING.
    EXPECT_EQ(logs.count(c.expected, google::GLOG_WARNING), 1);
    // No captured log line may reach 300 characters, a bound the huge id would exceed if it were
    // logged whole.
    for (const auto& line : logs.lines()) EXPECT_LT(line.text.size(), 300u);
  }
}

}  // namespace
}  // namespace tovak::device

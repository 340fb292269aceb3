// Whole-registry operations on registries installed with createForTesting, so
// the devices can be small recording fakes.

#include <algorithm>
#include <list>
#include <optional>
#include <stdexcept>
#include <ostream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "device_manager/include/device_manager.h"
#include "tests/support/fake_devices.h"
#include "tests/support/log_capture.h"
#include "tests/unit/registry/registry_test_util.h"

namespace tovak::device {
namespace {

using Journal = std::vector<std::string>;
using tovak::test::BatteryOp;
using tovak::test::FakeBattery;
using tovak::test::FakeHead;
using tovak::test::FakeRobot;

// `fake` writes every call into the journal as "<id>:<operation>[ <argument>]",
// and its operation `fail_on` throws "<id> <operation> jammed".
template <class Fake>
std::shared_ptr<Fake> journaled(std::shared_ptr<Fake> fake, const std::string& id, Journal& journal,
                                std::optional<typename Fake::Op> fail_on = std::nullopt) {
  // Records every call. A call text such as "updateParams:volume=30" becomes "b1:updateParams
  // volume=30", and one without a colon, such as "stop", becomes "b1:stop".
  fake->onCall([id, &journal](const std::string& call) {
    const size_t colon = call.find(':');
    journal.push_back(id + ":" +
                      (colon == std::string::npos ? call : call.substr(0, colon) + " " + call.substr(colon + 1)));
  });
  // Only the fail_on operation also throws; the operation name is cut before any colon, giving
  // e.g. "b3 start jammed". The tests below expect that failing call to appear in the journal as
  // well.
  if (fail_on) {
    fake->onCall(*fail_on, [id](const std::string& call) {
      throw std::runtime_error(id + " " + call.substr(0, call.find(':')) + " jammed");
    });
  }
  return fake;
}

// A journaled FakeBattery, optionally failing on one operation.
std::shared_ptr<FakeBattery> battery(const std::string& id, Journal& journal,
                                     std::optional<BatteryOp> fail_on = std::nullopt) {
  return journaled(std::make_shared<FakeBattery>(), id, journal, fail_on);
}

// Ids in the order getDeviceList yields them, which the walk test uses as the registry's own
// iteration order.
std::vector<std::string> iterationOrder(DeviceManager& dm) {
  std::list<std::pair<std::string, std::string>> list;
  dm.getDeviceList(list);
  std::vector<std::string> ids;
  for (const auto& entry : list) ids.push_back(entry.first);
  return ids;
}

// Catches any std::exception, so errors a device throws come back as text whatever their exact
// type.
template <class Call>
std::string errorOf(Call call) {
  try {
    call();
  } catch (const std::exception& e) {
    return e.what();
  }
  return "(no exception)";
}

struct WalkCase {
  const char* name;
  // Operation the test calls on the registry: "start", "stop" or "restart".
  const char* call;     // start, stop or restart
  const char* fail_on;  // operation the device b3 fails
  BatteryOp fail_op;    // the same operation
  // Registry text that must come before the device's own error in the thrown message.
  const char* expected_prefix;
};
void PrintTo(const WalkCase& c, std::ostream* os) { *os << c.name; }

class LifecycleWalkTest : public ::testing::TestWithParam<WalkCase> {};

// Start-all goes through the registry in its own order and stops at the
// device that throws: the ones after it are not reached. Stop-all reaches
// every device (by id among devices of one kind) and names the one that
// failed.
TEST_P(LifecycleWalkTest, StartStopsAtTheDeviceThatThrowsStopGoesOn) {
  const WalkCase& c = GetParam();
  Journal journal;
  std::unordered_map<std::string, DeviceVariant> devices;
  // Five batteries, of which only b3 fails, and only on the operation under test.
  for (const std::string id : {"b1", "b2", "b3", "b4", "b5"}) {
    devices[id] = battery(id, journal, id == "b3" ? std::optional<BatteryOp>(c.fail_op) : std::nullopt);
  }
  DeviceManager& dm = DeviceManager::createForTesting(std::move(devices));
  const std::vector<std::string> order = iterationOrder(dm);
  const std::string call = c.call;
  // For restart, fail_on names the walk that fails: restart_failing_stop fails in its stop walk,
  // restart_failing_start in its start walk.
  const std::string walked = (call == "restart") ? c.fail_on : call;
  // The stop walk is expected in id order (b1 to b5, all of one kind); the start walk follows the
  // registry's iteration order.
  const std::vector<std::string> walk_order =
      walked == "stop" ? std::vector<std::string>{"b1", "b2", "b3", "b4", "b5"} : order;

  tovak::test::LogCapture logs;
  const std::string error = errorOf([&] {
    if (call == "start") dm.start();
    if (call == "stop") dm.stop();
    if (call == "restart") dm.restart();
  });
  // A stop failure carries the failing id before the device text, e.g. "...stop failed: b3: b3
  // stop jammed"; a start failure carries only the device text.
  EXPECT_EQ(error, std::string(c.expected_prefix) + (walked == "stop" ? "b3: " : "") + "b3 " + c.fail_on + " jammed");
  EXPECT_EQ(logs.count("[DeviceManager]: b3 " + std::string(c.fail_on) + " jammed", google::GLOG_ERROR), 1);

  // Restart stops everything first; a walk that fails ends at b3.
  Journal expected;
  // Only a restart whose start walk fails shows a full stop pass first. When the stop walk fails,
  // nothing is started, so restart_failing_stop expects just the five stops.
  const bool stops_all_first = call == "restart" && std::string(c.fail_on) == "start";
  if (stops_all_first) {
    for (const std::string id : {"b1", "b2", "b3", "b4", "b5"}) expected.push_back(id + ":stop");
  }
  // The stop walk reaches all five devices; the start walk ends once b3's call is recorded.
  for (const auto& id : walk_order) {
    expected.push_back(id + ":" + walked);
    if (id == "b3" && walked == "start") break;
  }
  EXPECT_EQ(journal, expected);

  const std::string verb = walked == "start" ? "Start" : "Stop";
  // On start, each device before b3 logs one INFO success line; on stop, every device except b3
  // does.
  for (const auto& id : walk_order) {
    if (id == "b3" && walked == "start") break;
    if (id == "b3") continue;
    EXPECT_EQ(logs.count("[DeviceManager]: " + verb + " device " + id + " Success", google::GLOG_INFO), 1) << id;
  }
  EXPECT_FALSE(logs.contains(verb + " device b3 Success"));
}

INSTANTIATE_TEST_SUITE_P(Registry, LifecycleWalkTest,
                         ::testing::Values(WalkCase{"stop", "stop", "stop", BatteryOp::stop,
                                                    "[DeviceManager] (stop): Device manager stop failed: "},
                                           WalkCase{"start", "start", "start", BatteryOp::start,
                                                    "[DeviceManager] (start): Device manager start failed: "},
                                           WalkCase{"restart_failing_stop", "restart", "stop", BatteryOp::stop,
                                                    "[DeviceManager] (stop): Device manager stop failed: "},
                                           WalkCase{"restart_failing_start", "restart", "start", BatteryOp::start,
                                                    "[DeviceManager] (start): Device manager start failed: "}),
                         [](const auto& info) { return std::string(info.param.name); });

// The empty camera pointer "ghost" draws one warning and does not end the walk. The journal is
// sorted because the order among these devices is not checked here.
TEST(RegistryOperationsTest, StopAllWarnsAboutEmptyEntriesAndGoesOn) {
  Journal journal;
  DeviceManager& dm = DeviceManager::createForTesting({
      {"b1", battery("b1", journal)},
      {"ghost", std::shared_ptr<AbstractCamera>()},
      {"b2", battery("b2", journal)},
  });
  tovak::test::LogCapture logs;
  dm.stop();
  std::sort(journal.begin(), journal.end());
  EXPECT_EQ(journal, (Journal{"b1:stop", "b2:stop"}));
  EXPECT_EQ(logs.count("[DeviceManager]: Null pointer for device ghost", google::GLOG_WARNING), 1);
}

// Motion stops first, and no failing device keeps the others running: every
// failure is reported, in walk order, after the one prefix.
TEST(RegistryOperationsTest, StopAllStopsMotionFirstAndEveryDeviceWhateverFails) {
  // The robot and the head stop first whatever their ids; the batteries then follow by id:
  // a_speakerish, m_ok, z_last.
  Journal journal;
  DeviceManager& dm = DeviceManager::createForTesting({
      {"a_speakerish", battery("a_speakerish", journal, BatteryOp::stop)},
      {"z_last", battery("z_last", journal, BatteryOp::stop)},
      {"m_ok", battery("m_ok", journal)},
      {"y_face", journaled(std::make_shared<FakeHead>(), "y_face", journal)},
      {"x_body", journaled(std::make_shared<FakeRobot>(), "x_body", journal)},
  });
  tovak::test::LogCapture logs;
  // Both failures come after the single prefix, in walk order, joined by "; ".
  EXPECT_EQ(errorOf([&] { dm.stop(); }),
            "[DeviceManager] (stop): Device manager stop failed: a_speakerish: a_speakerish stop jammed; "
            "z_last: z_last stop jammed");
  EXPECT_EQ(journal, (Journal{"x_body:stop", "y_face:stop", "a_speakerish:stop", "m_ok:stop", "z_last:stop"}));
  EXPECT_EQ(logs.count("[DeviceManager]: z_last stop jammed", google::GLOG_ERROR), 1);
  EXPECT_EQ(logs.count("[DeviceManager]: Stop device m_ok Success", google::GLOG_INFO), 1);

  // The same walk without the exception, for callers that report otherwise.
  journal.clear();
  // stopAllDevices returns the same "id: error" entries instead of throwing, and still reaches all
  // five devices.
  EXPECT_EQ(dm.stopAllDevices(),
            (std::vector<std::string>{"a_speakerish: a_speakerish stop jammed", "z_last: z_last stop jammed"}));
  EXPECT_EQ(journal.size(), 5u);
}

TEST(RegistryOperationsTest, DeviceListNamesEachKindAndReplacesTheListContent) {
  // Each entry is an empty pointer of a different abstract type, so the listed kind comes from the
  // type alone.
  DeviceManager& dm = DeviceManager::createForTesting({
      {"agv", std::shared_ptr<AbstractAGV>()},
      {"battery", std::shared_ptr<AbstractBattery>()},
      {"cam0", std::shared_ptr<AbstractCamera>()},
      {"hand", std::shared_ptr<AbstractDexHand>()},
      {"gripper", std::shared_ptr<AbstractGripper>()},
      {"mic", std::shared_ptr<AbstractMicrophone>()},
      {"body", std::shared_ptr<AbstractRobot>()},
      {"spk", std::shared_ptr<AbstractSpeaker>()},
      {"head", std::shared_ptr<AbstractBiohead>()},
  });
  tovak::test::LogCapture logs;
  // The stale entry is gone after the call, so getDeviceList replaces the list's content rather
  // than appending to it.
  std::list<std::pair<std::string, std::string>> list = {{"stale", "Camera"}};
  dm.getDeviceList(list);
  std::vector<std::pair<std::string, std::string>> sorted(list.begin(), list.end());
  std::sort(sorted.begin(), sorted.end());
  const std::vector<std::pair<std::string, std::string>> expected = {
      {"agv", "AGV"},      {"battery", "Battery"}, {"body", "Robot"},     {"cam0", "Camera"}, {"gripper", "Gripper"},
      {"hand", "DexHand"}, {"head", "BioHead"},    {"mic", "Microphone"}, {"spk", "Speaker"}};
  EXPECT_EQ(sorted, expected);
  EXPECT_EQ(logs.count("[DeviceManager] (getDeviceList): get device list success", google::GLOG_INFO), 1);
}

TEST(RegistryOperationsTest, UpdateParamReachesTheDeviceOrNamesTheId) {
  Journal journal;
  DeviceManager& dm = DeviceManager::createForTesting({
      {"b1", battery("b1", journal)},
      {"b2", battery("b2", journal, BatteryOp::updateParams)},
  });
  tovak::test::LogCapture logs;

  // The parameter pair reaches the device as "volume=30".
  dm.updateParam("b1", {"volume", "30"});
  EXPECT_EQ(journal, (Journal{"b1:updateParams volume=30"}));

  // The device's own error passes through untouched.
  EXPECT_EQ(errorOf([&] { dm.updateParam("b2", {"volume", "30"}); }), "b2 updateParams jammed");

  // An unknown id gives the registry's not-found error and logs one WARNING.
  EXPECT_EQ(errorOf([&] { dm.updateParam("b9", {"volume", "30"}); }), "[DeviceManager]: Device ID b9 not found.");
  EXPECT_EQ(logs.count("[DeviceManager]: Device ID b9 not found.", google::GLOG_WARNING), 1);
}

TEST(RegistryOperationsTest, TypedLookup) {
  Journal journal;
  auto b1 = battery("b1", journal);
  // "body" is registered with the robot type, so looking it up as a camera is a type mismatch.
  DeviceManager& dm = DeviceManager::createForTesting({{"b1", b1}, {"body", std::shared_ptr<AbstractRobot>()}});
  tovak::test::LogCapture logs;

  // The lookup returns the very shared_ptr that was installed.
  EXPECT_EQ(dm.getDevice<AbstractBattery>("b1"), b1);
  EXPECT_EQ(errorOf([&] { dm.getDevice<AbstractCamera>("body"); }), "[DeviceManager]: Device ID body type mismatch.");
  EXPECT_EQ(errorOf([&] { dm.getDevice<AbstractCamera>("cam9"); }), "[DeviceManager]: Device ID cam9 not found.");
  EXPECT_EQ(logs.count("[DeviceManager]: Device ID body type mismatch.", google::GLOG_WARNING), 1);
  EXPECT_EQ(logs.count("[DeviceManager]: Device ID cam9 not found.", google::GLOG_WARNING), 1);
}

TEST(RegistryOperationsTest, TestRegistryReplacesTheSingletonAndIsNotRebuilt) {
  Journal journal;
  DeviceManager::createForTesting({{"old", battery("old", journal)}});
  // This second call replaces the registry built just before, and the SystemInfo passed here is
  // what getSystemInfo reports.
  DeviceManager& installed =
      DeviceManager::createForTesting({{"new", battery("new", journal)}}, SystemInfo{"9", "fake", "", "", "", ""});
  EXPECT_EQ(&DeviceManager::getInstance(), &installed);
  // A configuration without Devices would end the process if it were built.
  EXPECT_EQ(&DeviceManager::getInstance(tovak::test::parseXml("<DeviceManager/>")), &installed);
  EXPECT_EQ(iterationOrder(installed), (std::vector<std::string>{"new"}));
  SystemInfo info;
  installed.getSystemInfo(info);
  EXPECT_EQ(info.version, "9");
  EXPECT_EQ(info.name, "fake");
}

}  // namespace
}  // namespace tovak::device

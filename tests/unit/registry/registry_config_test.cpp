// The registry built from configuration. Building it is a once-per-process
// affair, so every test here needs a process of its own: CTest runs each test
// separately, and a test that finds a registry already built is skipped.

#include <sys/utsname.h>

#include <algorithm>
#include <fstream>
#include <list>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include <gflags/gflags.h>
#include <gtest/gtest.h>

#include "device_manager/include/device_manager.h"
#include "drivers/common/include/config_flags.h"
#include "drivers/realsense_camera/include/realsense_camera.h"
#include "drivers/uvc_camera/include/uvc_camera.h"
#include "tests/support/log_capture.h"
#include "tests/unit/registry/registry_test_util.h"

namespace tovak::device {
namespace {

using tovak::test::deviceManagerXml;
using tovak::test::literalRegex;
using tovak::test::parseXml;
using tovak::test::ScratchDir;

// Text the registry prints before the reason when start-up ends the process; FatalStartupTest
// appends each case's expected reason to it.
const std::string kFatalPrefix = "[DeviceManager] (DeviceManager): Device manager initialization failed: ";

// getInstance without arguments throws std::runtime_error while no registry exists, so a normal
// return means an earlier test in this process has already built one.
bool registryExists() {
  try {
    DeviceManager::getInstance();
    return true;
  } catch (const std::runtime_error&) {
    return false;
  }
}

// Skips, rather than fails, a test that must build the registry itself. Once a registry exists, a
// later build returns the first registry (see LaterGetInstanceReturnsTheFirstRegistry), so the
// test would check the wrong devices.
#define REQUIRE_FRESH_PROCESS() \
  if (registryExists()) GTEST_SKIP() << "the registry was built earlier in this process; run through ctest"

// Points the two flags at files in a scratch folder. nullopt leaves the file
// missing.
class RegistryConfigTest : public ::testing::Test {
 protected:
  // Both flags always point into the scratch folder, so a nullopt argument gives a path to a file
  // that does not exist rather than leaving an old flag value. Call it before getInstance builds
  // the registry.
  void useFiles(const std::optional<std::string>& cameras, const std::optional<std::string>& hands) {
    FLAGS_camera_config_file = dir_.file("cameras.pb.txt");
    FLAGS_dexhand_config_file = dir_.file("hands.pb.txt");
    if (cameras) dir_.write("cameras.pb.txt", *cameras);
    if (hands) dir_.write("hands.pb.txt", *hands);
  }

  // getDeviceList fills the list in the registry's own order; sorting by id and then kind makes
  // the comparison independent of that order.
  static std::vector<std::pair<std::string, std::string>> sortedDeviceList(DeviceManager& dm) {
    std::list<std::pair<std::string, std::string>> list;
    dm.getDeviceList(list);
    std::vector<std::pair<std::string, std::string>> sorted(list.begin(), list.end());
    std::sort(sorted.begin(), sorted.end());
    return sorted;
  }

  // Scratch folder holding both config files for the length of one test.
  ScratchDir dir_;
};

TEST_F(RegistryConfigTest, BuildsEveryKindInOrder) {
  REQUIRE_FRESH_PROCESS();
  // A realsense record sits between two uvc records, so the printed indices show counting within
  // each list: c1 is UVCCamera[1], and rs0 is RealsenseCamera[0], not index 1.
  useFiles(R"(uvc_cameras { id: "c0" } realsense_cameras { id: "rs0" } uvc_cameras { id: "c1" })",
           R"(rh56dftp_dexhands { id: "h0" side: "left" })");
  // One device in each XML group this test checks, so every group's success line can be looked
  // for.
  const XmlNode cfg = parseXml(deviceManagerXml({{"Robot", R"(<Humanoid id="body"/>)"},
                                                 {"Microphone", R"(<ffmpegMicPhone id="mic"/>)"},
                                                 {"Speaker", R"(<ffmpegSpeaker id="spk"/>)"},
                                                 {"BioHead", R"(<esp32 id="head"/>)"}}));
  tovak::test::LogCapture logs;
  ::testing::internal::CaptureStdout();
  // The first and only build in this process; it reads both flag files and the XML.
  DeviceManager& dm = DeviceManager::getInstance(cfg);
  const std::string out = ::testing::internal::GetCapturedStdout();

  // Indices count within each record list; cameras come before hands.
  EXPECT_NE(out.find("UVCCamera[0]: c0\nUVCCamera[1]: c1\nRealsenseCamera[0]: rs0\nDexHand[0]: h0\n"),
            std::string::npos)
      << out;

  // The files are read between the XML kinds AGV and Robot, and the XML kinds
  // follow in their fixed order.
  const std::vector<std::string> in_order = {
      "FLAGS_camera_config_file = " + FLAGS_camera_config_file,
      "FLAGS_dexhand_config_file = " + FLAGS_dexhand_config_file,
      "[DeviceManager]: Init Robot body Success",
      "[DeviceManager]: Init Microphone mic Success",
      "[DeviceManager]: Init Speaker spk Success",
      "[BioHead]: Init biohead head Success",
  };
  // The captured lines are searched in sequence to check the order of the expected lines.
  const auto lines = logs.lines();
  size_t next = 0;
  for (const std::string& expected : in_order) {
    // Each search starts just past the previous match, so the expected lines must appear in this
    // order, though other lines may come between them.
    auto it = std::find_if(lines.begin() + next, lines.end(), [&](const auto& l) { return l.text == expected; });
    // ASSERT ends the test at the first miss, because a failed search leaves it at end(), which
    // cannot be used to advance next.
    ASSERT_NE(it, lines.end()) << "missing, or out of order: " << expected;
    EXPECT_EQ(it->severity, google::GLOG_INFO) << expected;
    // For example, a match at index 4 makes the next search begin at index 5.
    next = static_cast<size_t>(it - lines.begin()) + 1;
  }
  // Record kinds log no success line.
  EXPECT_FALSE(logs.contains("c0 Success"));

  // Sorted by id, so records from two different camera lists mix here; every camera reads "Camera"
  // whatever its list, and the hand record reads "DexHand".
  const std::vector<std::pair<std::string, std::string>> expected_list = {
      {"body", "Robot"},   {"c0", "Camera"},      {"c1", "Camera"},  {"h0", "DexHand"},
      {"head", "BioHead"}, {"mic", "Microphone"}, {"rs0", "Camera"}, {"spk", "Speaker"}};
  EXPECT_EQ(sortedDeviceList(dm), expected_list);

  // Each record reached the driver chosen by its list.
  EXPECT_NE(std::dynamic_pointer_cast<UVCCamera>(dm.getDevice<AbstractCamera>("c1")), nullptr);
  // The realsense_cameras record gives a RealsenseCamera, just as the uvc record c1 gives a
  // UVCCamera.
  EXPECT_NE(std::dynamic_pointer_cast<RealsenseCamera>(dm.getDevice<AbstractCamera>("rs0")), nullptr);
  EXPECT_EQ(dm.getDevice<AbstractCamera>("c1")->id(), "c1");
  EXPECT_EQ(dm.getDevice<AbstractDexHand>("h0")->id(), "h0");
  EXPECT_EQ(dm.getDevice<AbstractRobot>("body")->id(), "body");
  // The inner handler checks the message and then rethrows, so EXPECT_THROW still sees a
  // std::runtime_error.
  EXPECT_THROW(
      {
        try {
          dm.getDevice<AbstractCamera>("body");
        } catch (const std::runtime_error& e) {
          EXPECT_STREQ(e.what(), "[DeviceManager]: Device ID body type mismatch.");
          throw;
        }
      },
      std::runtime_error);
}

TEST_F(RegistryConfigTest, LaterGetInstanceReturnsTheFirstRegistry) {
  REQUIRE_FRESH_PROCESS();
  // An empty camera file and a missing hand file add no devices, so the registry holds only what
  // the XML lists.
  useFiles("", {});
  DeviceManager& first =
      DeviceManager::getInstance(parseXml(deviceManagerXml({{"Speaker", R"(<ffmpegSpeaker id="spk"/>)"}})));
  // This second configuration is ignored: it would register "head", yet the list below shows only
  // "spk".
  DeviceManager& second =
      DeviceManager::getInstance(parseXml(deviceManagerXml({{"BioHead", R"(<esp32 id="head"/>)"}})));
  EXPECT_EQ(&first, &second);
  // The no-argument getInstance returns the same object too.
  EXPECT_EQ(&first, &DeviceManager::getInstance());
  const std::vector<std::pair<std::string, std::string>> only_first = {{"spk", "Speaker"}};
  EXPECT_EQ(sortedDeviceList(second), only_first);
}

// This test has no fixture and writes no files, and it passes only if it runs before anything in
// the process builds a registry; REQUIRE_FRESH_PROCESS skips it otherwise.
TEST(RegistrySingletonTest, GetInstanceBeforeCreationThrows) {
  REQUIRE_FRESH_PROCESS();
  try {
    DeviceManager::getInstance();
    FAIL() << "no exception";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(),
                 "[DeviceManager] (getInstance): DeviceManager not initialized. Call getInstance(const XmlNode&) "
                 "first.");
  }
}

// The expected value fills only version, name and description; the last three SystemInfo fields
// stay empty and are checked against the host instead.
struct InfoCase {
  const char* name;
  const char* attrs;
  SystemInfo expected;  // version, name, description only
};
// gtest prints a parameter through PrintTo; printing only the case name keeps the test output
// short.
void PrintTo(const InfoCase& c, std::ostream* os) { *os << c.name; }

class SystemInfoTest : public RegistryConfigTest, public ::testing::WithParamInterface<InfoCase> {};

TEST_P(SystemInfoTest, AttributesAndHostFacts) {
  REQUIRE_FRESH_PROCESS();
  useFiles("", {});
  // The attribute text goes in as deviceManagerXml's third argument, with no device groups and
  // nothing omitted.
  DeviceManager& dm = DeviceManager::getInstance(parseXml(deviceManagerXml({}, {}, GetParam().attrs)));
  SystemInfo info;
  dm.getSystemInfo(info);
  EXPECT_EQ(info.version, GetParam().expected.version);
  EXPECT_EQ(info.name, GetParam().expected.name);
  EXPECT_EQ(info.description, GetParam().expected.description);

  // kernel_version and architecture must equal the release and machine fields that uname reports
  // on the host running the test.
  struct utsname uts {};
  ASSERT_EQ(uname(&uts), 0);
  EXPECT_EQ(info.kernel_version, uts.release);
  EXPECT_EQ(info.architecture, uts.machine);
  // info.os must equal what readPrettyName derives from /etc/os-release, starting from "(no
  // os-release)".
  std::string os = "(no os-release)";
  std::ifstream os_release("/etc/os-release");
  readPrettyName(os_release, os);
  EXPECT_EQ(info.os, os);
}

// "defaults" shows that a file with no attributes gives version "1.0", name "tovak_es" and
// description "empty". "present_but_empty" shows that an attribute set to "" is used as given and
// not replaced by its default. The final lambda names each instance after its case, e.g.
// Registry/SystemInfoTest.AttributesAndHostFacts/configured.
INSTANTIATE_TEST_SUITE_P(
    Registry, SystemInfoTest,
    ::testing::Values(InfoCase{"defaults", "", {"1.0", "tovak_es", "empty", "", "", ""}},
                      InfoCase{"configured",
                               R"( ver="2.5" name="pelmo" description="test rig")",
                               {"2.5", "pelmo", "test rig", "", "", ""}},
                      InfoCase{"present_but_empty", R"( ver="" name="" description="")", {"", "", "", "", "", ""}}),
    [](const auto& info) { return std::string(info.param.name); });

// Files that cannot be read, or hold nothing, give a registry without
// cameras or hands, and start-up goes on; a file that breaks off after valid
// entries yields none of them.
struct FilesCase {
  // Case name, used for the instance name and by PrintTo.
  const char* name;
  std::optional<std::string> cameras;  // nullopt: file missing
  // Hand file content; nullopt leaves that file missing.
  std::optional<std::string> hands;
  // When true, both flags are cleared after useFiles, so no path is given at all, which differs
  // from a path to a missing file.
  bool empty_flags;
  // The (id, kind) pairs the built registry must hold, sorted.
  std::vector<std::pair<std::string, std::string>> expected;
};
void PrintTo(const FilesCase& c, std::ostream* os) { *os << c.name; }

class ConfigFilesRegistryTest : public RegistryConfigTest, public ::testing::WithParamInterface<FilesCase> {};

TEST_P(ConfigFilesRegistryTest, RegistryHoldsWhatTheFilesList) {
  REQUIRE_FRESH_PROCESS();
  useFiles(GetParam().cameras, GetParam().hands);
  // The clearing must come after useFiles, because useFiles always sets both flags.
  if (GetParam().empty_flags) {
    FLAGS_camera_config_file = "";
    FLAGS_dexhand_config_file = "";
  }
  // One robot is always configured, so the expected list is never empty.
  DeviceManager& dm = DeviceManager::getInstance(parseXml(deviceManagerXml({{"Robot", R"(<Humanoid id="body"/>)"}})));
  EXPECT_EQ(sortedDeviceList(dm), GetParam().expected);
}

// In broken_after_first_entry, "colour: 3" names no field and "not a proto" is not valid text, so
// both files are rejected whole and only body remains. In good_cameras_truncated_hands, the hand
// file ends in the middle of a field, which drops both hand records but keeps camera "a".
INSTANTIATE_TEST_SUITE_P(
    Registry, ConfigFilesRegistryTest,
    ::testing::Values(FilesCase{"empty_files", "", "", false, {{"body", "Robot"}}},
                      FilesCase{"missing_files", std::nullopt, std::nullopt, false, {{"body", "Robot"}}},
                      FilesCase{"empty_flags", "", "", true, {{"body", "Robot"}}},
                      // A file that failed to parse registers none of its entries, not even
                      // those before the fault; the other file is unaffected.
                      FilesCase{"broken_after_first_entry",
                                R"(uvc_cameras { id: "a" } colour: 3)",
                                R"(rh56dftp_dexhands { id: "h" } not a proto)",
                                false,
                                {{"body", "Robot"}}},
                      FilesCase{"good_cameras_truncated_hands",
                                R"(uvc_cameras { id: "a" })",
                                R"(rh56dftp_dexhands { id: "h" } rh56dftp_dexhands { id: "h2" side:)",
                                false,
                                {{"a", "Camera"}, {"body", "Robot"}}}),
    [](const auto& info) { return std::string(info.param.name); });

// Start-up failures end the process through one FATAL line.
struct FatalCase {
  // Case name, used for the instance name and by PrintTo.
  const char* name;
  // Content written to the camera file; "" adds no records.
  std::string cameras;
  std::string hands;
  // XML for each device group, keyed by group name, passed to deviceManagerXml.
  std::map<std::string, std::string> groups;
  // Groups left out of the XML entirely.
  std::set<std::string> omit;
  // When false, the Devices element itself is left out.
  bool with_devices;
  std::string expected;              // what follows the FATAL prefix
  std::vector<std::string> earlier;  // lines that must come before it, in order
};
void PrintTo(const FatalCase& c, std::ostream* os) { *os << c.name; }

class FatalStartupTest : public RegistryConfigTest, public ::testing::WithParamInterface<FatalCase> {};

TEST_P(FatalStartupTest, EndsWithTheFatalLine) {
  REQUIRE_FRESH_PROCESS();
  const FatalCase& c = GetParam();
  // The files are always written here, so any file that holds records is read during the build.
  useFiles(c.cameras, c.hands);
  // An empty attribute string is passed, so ver, name and description play no part in these cases.
  const XmlNode cfg = parseXml(deviceManagerXml(c.groups, c.omit, "", c.with_devices));
  std::string pattern;
  // Each earlier line is escaped by literalRegex and followed by ".*", so these lines must appear
  // in this order before the fatal line, with anything between them.
  for (const std::string& line : c.earlier) pattern += literalRegex(line) + ".*";
  // The newline right after the reason means nothing may follow the expected text on the fatal
  // line.
  pattern += literalRegex(kFatalPrefix + c.expected) + "\n";
  // EXPECT_DEATH runs the build in a child process and matches the pattern against that process's
  // stderr.
  EXPECT_DEATH(DeviceManager::getInstance(cfg), pattern);
}

// An id repeated anywhere ends start-up: within one camera list, across the two camera lists,
// between the files and the XML groups, or between XML groups. The message names the kind of the
// repeated device and puts no space before the id, e.g. "Device IDc". In the speaker case the
// duplicate line is logged twice before the fatal line.
INSTANTIATE_TEST_SUITE_P(
    Duplicates, FatalStartupTest,
    ::testing::Values(
        FatalCase{"camera_twice",
                  R"(uvc_cameras { id: "c" } uvc_cameras { id: "c" })",
                  "",
                  {},
                  {},
                  true,
                  "[DeviceManager]: Duplicate Camera Device IDc",
                  {}},
        FatalCase{"realsense_repeats_uvc",
                  R"(uvc_cameras { id: "c" } realsense_cameras { id: "c" })",
                  "",
                  {},
                  {},
                  true,
                  "[DeviceManager]: Duplicate Camera Device IDc",
                  {}},
        FatalCase{"hand_repeats_camera",
                  R"(uvc_cameras { id: "x" })",
                  R"(rh56dftp_dexhands { id: "x" })",
                  {},
                  {},
                  true,
                  "[DeviceManager]: Duplicate DexHand Device IDx",
                  {}},
        FatalCase{"robot_repeats_hand",
                  "",
                  R"(rh56dftp_dexhands { id: "x" })",
                  {{"Robot", R"(<Humanoid id="x"/>)"}},
                  {},
                  true,
                  "[DeviceManager]: Duplicate robot Device IDx",
                  {}},
        FatalCase{"microphone_repeats_robot",
                  "",
                  "",
                  {{"Robot", R"(<Humanoid id="x"/>)"}, {"Microphone", R"(<ffmpegMicPhone id="x"/>)"}},
                  {},
                  true,
                  "[DeviceManager]: Duplicate Microphone Device IDx",
                  {}},
        FatalCase{"speaker_repeats_microphone",
                  "",
                  "",
                  {{"Microphone", R"(<ffmpegMicPhone id="x"/>)"}, {"Speaker", R"(<ffmpegSpeaker id="x"/>)"}},
                  {},
                  true,
                  "[DeviceManager]: Duplicate AbstractSpeaker Device IDx",
                  // logged at detection, then again by the registry's handler
                  {"] [DeviceManager]: Duplicate AbstractSpeaker Device IDx\n",
                   "] [DeviceManager]: Duplicate AbstractSpeaker Device IDx\n"}},
        FatalCase{"head_repeats_speaker",
                  "",
                  "",
                  {{"Speaker", R"(<ffmpegSpeaker id="x"/>)"}, {"BioHead", R"(<esp32 id="x"/><esp32 id="y"/>)"}},
                  {},
                  true,
                  "[DeviceManager]: Duplicate AbstractBiohead Device IDx",
                  {}}),
    [](const auto& info) { return std::string(info.param.name); });

// A null result from the factory is always fatal. Type names must match their case exactly
// ("humanoid" and "ESP32" are refused), a driver refusing its settings (volume 150) or a hand
// record with side "middle" also gives null, and devices already built in earlier groups do not
// prevent the process from ending.
INSTANTIATE_TEST_SUITE_P(RefusedDevices, FatalStartupTest,
                         ::testing::Values(
                             // No driver exists for batteries and AGVs: any element stops start-up.
                             FatalCase{"battery",
                                       "",
                                       "",
                                       {{"Battery", R"(<Pack id="b1"/>)"}},
                                       {},
                                       true,
                                       "[DeviceManager]: Factory returned nullptr for device ID: b1",
                                       {}},
                             FatalCase{"agv",
                                       "",
                                       "",
                                       {{"AGV", R"(<Base id="a1"/>)"}},
                                       {},
                                       true,
                                       "[DeviceManager]: Factory returned nullptr for device ID: a1",
                                       {}},
                             FatalCase{"unsupported_robot",
                                       "",
                                       "",
                                       {{"Robot", R"(<AuboRobot id="arm"/>)"}},
                                       {},
                                       true,
                                       "[DeviceManager]: Factory returned nullptr for device ID: arm",
                                       {"[DeviceFactory]: Unsupported device type AuboRobot\n"}},
                             FatalCase{"type_name_case",
                                       "",
                                       "",
                                       {{"Robot", R"(<humanoid id="body"/>)"}},
                                       {},
                                       true,
                                       "[DeviceManager]: Factory returned nullptr for device ID: body",
                                       {"[DeviceFactory]: Unsupported device type humanoid\n"}},
                             FatalCase{"driver_refuses_settings",
                                       "",
                                       "",
                                       {{"Speaker", R"(<ffmpegSpeaker id="s" volume="150"/>)"}},
                                       {},
                                       true,
                                       "[DeviceManager]: Factory returned nullptr for device ID: s",
                                       {}},
                             FatalCase{"hand_record_refused",
                                       "",
                                       R"(rh56dftp_dexhands { id: "h" side: "middle" })",
                                       {},
                                       {},
                                       true,
                                       "[DeviceManager]: Factory returned nullptr for device ID: h",
                                       {}},
                             FatalCase{
                                 "later_group_after_good_devices",
                                 "",
                                 "",
                                 {{"Robot", R"(<Humanoid id="body"/>)"}, {"BioHead", R"(<esp32 id="h"/><esp32 id="h2" />
                    <ESP32 id="h3"/>)"}},
                                 {},
                                 true,
                                 "[DeviceManager]: Factory returned nullptr for device ID: h3",
                                 {"[DeviceFactory]: Unsupported device type ESP32\n"}}),
                         [](const auto& info) { return std::string(info.param.name); });

// An empty id would be the device every request without a header reaches.
INSTANTIATE_TEST_SUITE_P(
    EmptyIds, FatalStartupTest,
    ::testing::Values(FatalCase{"robot_without_id",
                                "",
                                "",
                                {{"Robot", R"(<Humanoid/>)"}},
                                {},
                                true,
                                "[DeviceManager]: device element <Humanoid> in Devices/Robot has no id",
                                {}},
                      FatalCase{"second_speaker_with_empty_id",
                                "",
                                "",
                                {{"Speaker", R"(<ffmpegSpeaker id="s1"/><ffmpegSpeaker id=""/>)"}},
                                {},
                                true,
                                "[DeviceManager]: device element <ffmpegSpeaker> in Devices/Speaker has no id",
                                {}},
                      FatalCase{"camera_record_without_id",
                                R"(uvc_cameras { id: "c" } uvc_cameras { })",
                                "",
                                {},
                                {},
                                true,
                                "[DeviceManager]: record uvc_cameras[1] has no id",
                                {}},
                      FatalCase{"realsense_record_with_empty_id",
                                R"(realsense_cameras { id: "" })",
                                "",
                                {},
                                {},
                                true,
                                "[DeviceManager]: record realsense_cameras[0] has no id",
                                {}},
                      FatalCase{"hand_record_without_id",
                                "",
                                R"(rh56dftp_dexhands { side: "left" })",
                                {},
                                {},
                                true,
                                "[DeviceManager]: record rh56dftp_dexhands[0] has no id",
                                {}}),
    [](const auto& info) { return std::string(info.param.name); });

// Each case drops one group from otherwise complete XML, and the first case drops Devices itself
// through with_devices = false; the missing path is named in the message.
INSTANTIATE_TEST_SUITE_P(
    MissingElements, FatalStartupTest,
    ::testing::Values(
        FatalCase{"Devices", "", "", {}, {}, false, "[DeviceManager]: missing element Devices", {}},
        FatalCase{"Battery", "", "", {}, {"Battery"}, true, "[DeviceManager]: missing element Devices/Battery", {}},
        FatalCase{"AGV", "", "", {}, {"AGV"}, true, "[DeviceManager]: missing element Devices/AGV", {}},
        FatalCase{"Robot", "", "", {}, {"Robot"}, true, "[DeviceManager]: missing element Devices/Robot", {}},
        FatalCase{
            "Microphone", "", "", {}, {"Microphone"}, true, "[DeviceManager]: missing element Devices/Microphone", {}},
        FatalCase{"Speaker", "", "", {}, {"Speaker"}, true, "[DeviceManager]: missing element Devices/Speaker", {}},
        FatalCase{"BioHead",
                  "",
                  "",
                  {{"Robot", R"(<Humanoid id="body"/>)"}},
                  {"BioHead"},
                  true,
                  "[DeviceManager]: missing element Devices/BioHead",
                  {}}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace tovak::device

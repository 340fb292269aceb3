/*
 * Tests DeviceFactory, which builds a device of a requested kind from an XML element by matching
 * the element name to one driver, or from a typed config record. One parameterised table covers
 * each kind: exact, case-sensitive element names that yield a driver, names that are refused and
 * logged as unsupported, kinds with no drivers at all, and a driver refusing its settings. Further
 * tests check that each record type makes its driver with the record's id, and that refusals log
 * the device id followed by the driver's reason. The factory's log lines are counted so no
 * unexpected line passes.
 */
#include <functional>
#include <memory>
#include <ostream>
#include <string>

#include <gtest/gtest.h>

#include "device_manager/include/device_factory.h"
#include "drivers/ffmpeg_microphone/include/ffmpeg_microphone.h"
#include "drivers/ffmpeg_speaker/include/ffmpeg_speaker.h"
#include "drivers/head_esp32/include/head_esp32.h"
#include "drivers/humanoid_robot/include/humanoid_robot.h"
#include "drivers/realsense_camera/include/realsense_camera.h"
#include "drivers/rh56dftp_dexhand/include/rh56dftp_dexhand.h"
#include "drivers/uvc_camera/include/uvc_camera.h"
#include "tests/support/log_capture.h"
#include "tests/unit/registry/registry_test_util.h"
#include "tovak/config/camera_config/camera_config.pb.h"
#include "tovak/config/dexhand_config/dexhand_config.pb.h"

namespace tovak::device {
namespace {

// What the factory made of one element: nothing, or a device whose dynamic
// type the case checks.
using Made = std::shared_ptr<AbstractDevice>;

// Wraps create for one kind so cases of different kinds fit one table column.
template <class T>
std::function<Made(DeviceFactory&, const XmlNode&)> kind() {
  return [](DeviceFactory& f, const XmlNode& cfg) -> Made { return f.create<T>(cfg); };
}

// Checks the made device's dynamic type; a null result converts to false.
template <class Driver>
std::function<bool(const Made&)> is() {
  return [](const Made& made) { return std::dynamic_pointer_cast<Driver>(made) != nullptr; };
}

struct XmlCase {
  const char* name;
  std::function<Made(DeviceFactory&, const XmlNode&)> create;
  std::string element;
  std::function<bool(const Made&)> expected_driver;  // empty: no device expected
  // Whether an "Unsupported device type" line must appear, exactly once.
  bool unsupported_logged;
  bool refusal_logged;  // the driver's own reason, for the registry's line that follows
};
void PrintTo(const XmlCase& c, std::ostream* os) { *os << c.name; }

class FactoryXmlTest : public ::testing::TestWithParam<XmlCase> {};

// A fresh factory per case, and capture starts after parsing so only lines from create are
// counted.
TEST_P(FactoryXmlTest, ChoosesTheDriverByElementName) {
  const XmlCase& c = GetParam();
  DeviceFactory factory;
  const XmlNode element = tovak::test::parseXml(c.element);
  tovak::test::LogCapture logs;
  const Made made = c.create(factory, element);

  if (c.expected_driver) {
    ASSERT_NE(made, nullptr);
    EXPECT_TRUE(c.expected_driver(made));
    EXPECT_EQ(made->id(), "d1");
  } else {
    EXPECT_EQ(made, nullptr);
  }
  // Built from the element's own name, so a refused spelling such as uvcCamera must appear as
  // written.
  const std::string unsupported = "[DeviceFactory]: Unsupported device type " + element.getNodeName();
  EXPECT_EQ(logs.count(unsupported, google::GLOG_ERROR), c.unsupported_logged ? 1 : 0);
  // A driver's refusal is logged with its own reason (the registry then says
  // which device came back empty); nothing else logs here.
  EXPECT_EQ(logs.count("[DeviceFactory]: Failed to create device d1: ", google::GLOG_ERROR), c.refusal_logged ? 1 : 0);
  // The total count rules out any other factory line, such as both kinds of failure for one
  // element.
  EXPECT_EQ(logs.count("[DeviceFactory]"), (c.unsupported_logged ? 1 : 0) + (c.refusal_logged ? 1 : 0));
}

// Names are matched exactly: the microphone takes ffmpegMicPhone, not its class name, Humanoid
// builds HumanoidRobot<14>, and a camera element asked for as a speaker is unsupported; Battery,
// AGV and Gripper return null with no line at all.
INSTANTIATE_TEST_SUITE_P(
    Factory, FactoryXmlTest,
    ::testing::Values(
        XmlCase{"uvc_camera", kind<AbstractCamera>(), R"(<UVCCamera id="d1"/>)", is<UVCCamera>(), false, false},
        XmlCase{"realsense_camera", kind<AbstractCamera>(), R"(<RealsenseCamera id="d1"/>)", is<RealsenseCamera>(),
                false, false},
        XmlCase{"mechmind_not_supported", kind<AbstractCamera>(), R"(<MechMind id="d1"/>)", {}, true, false},
        XmlCase{"camera_name_case", kind<AbstractCamera>(), R"(<uvcCamera id="d1"/>)", {}, true, false},
        XmlCase{"dexhand", kind<AbstractDexHand>(), R"(<RH56DFTP id="d1"/>)", is<RH56DFTPDexhand>(), false, false},
        XmlCase{"dexhand_other_name", kind<AbstractDexHand>(), R"(<RH56 id="d1"/>)", {}, true, false},
        XmlCase{"microphone", kind<AbstractMicrophone>(), R"(<ffmpegMicPhone id="d1"/>)", is<ffmpegMicroPhone>(), false,
                false},
        XmlCase{"microphone_class_name", kind<AbstractMicrophone>(), R"(<ffmpegMicroPhone id="d1"/>)", {}, true, false},
        XmlCase{"humanoid", kind<AbstractRobot>(), R"(<Humanoid id="d1"/>)", is<HumanoidRobot<14>>(), false, false},
        XmlCase{"humanoid_lower_case", kind<AbstractRobot>(), R"(<humanoid id="d1"/>)", {}, true, false},
        XmlCase{"aubo_not_supported", kind<AbstractRobot>(), R"(<AuboRobot id="d1"/>)", {}, true, false},
        XmlCase{"head", kind<AbstractBiohead>(), R"(<esp32 id="d1"/>)", is<BioHeadRobot>(), false, false},
        XmlCase{"head_upper_case", kind<AbstractBiohead>(), R"(<ESP32 id="d1"/>)", {}, true, false},
        XmlCase{"speaker", kind<AbstractSpeaker>(), R"(<ffmpegSpeaker id="d1"/>)", is<ffmpegSpeaker>(), false, false},
        // A type of another kind is not this kind's.
        XmlCase{"speaker_given_camera", kind<AbstractSpeaker>(), R"(<UVCCamera id="d1"/>)", {}, true, false},
        // The driver refuses its settings: no device, and not an unsupported type.
        XmlCase{"speaker_refuses_volume",
                kind<AbstractSpeaker>(),
                R"(<ffmpegSpeaker id="d1" volume="150"/>)",
                {},
                false,
                true},
        // No driver exists for these kinds, whatever the element.
        XmlCase{"battery", kind<AbstractBattery>(), R"(<Battery id="d1"/>)", {}, false, false},
        XmlCase{"agv", kind<AbstractAGV>(), R"(<AGV id="d1"/>)", {}, false, false},
        XmlCase{"gripper", kind<AbstractGripper>(), R"(<Gripper id="d1"/>)", {}, false, false}),
    [](const auto& info) { return std::string(info.param.name); });

// Each record's id is carried to the device it makes.
TEST(FactoryRecordTest, EachRecordTypeMakesItsDriver) {
  DeviceFactory factory;
  tovak::config::UVCCameraConfig uvc;
  uvc.set_id("c0");
  tovak::config::RealSenseCameraConfig realsense;
  realsense.set_id("rs0");
  tovak::config::RH56DFTPDexHandConfig hand;
  hand.set_id("h0");
  hand.set_side("right");

  const auto camera = factory.createFromConfig<AbstractCamera>(uvc);
  const auto depth = factory.createFromConfig<AbstractCamera>(realsense);
  const auto dexhand = factory.createFromConfig<AbstractDexHand>(hand);
  ASSERT_NE(std::dynamic_pointer_cast<UVCCamera>(camera), nullptr);
  ASSERT_NE(std::dynamic_pointer_cast<RealsenseCamera>(depth), nullptr);
  ASSERT_NE(std::dynamic_pointer_cast<RH56DFTPDexhand>(dexhand), nullptr);
  EXPECT_EQ(camera->id(), "c0");
  EXPECT_EQ(depth->id(), "rs0");
  EXPECT_EQ(dexhand->id(), "h0");
}

// A hand with side "middle" and a speaker with volume 150 are both refused with null and exactly
// two ERROR lines, in call order.
TEST(FactoryRefusalTest, DriverReasonIsLoggedWithTheDeviceId) {
  DeviceFactory factory;
  tovak::config::RH56DFTPDexHandConfig hand;
  hand.set_id("h0");
  hand.set_side("middle");
  const XmlNode speaker = tovak::test::parseXml(R"(<ffmpegSpeaker id="s1" volume="150"/>)");
  tovak::test::LogCapture logs;
  EXPECT_EQ(factory.createFromConfig<AbstractDexHand>(hand), nullptr);
  EXPECT_EQ(factory.create<AbstractSpeaker>(speaker), nullptr);

  const auto lines = logs.lines();
  ASSERT_EQ(lines.size(), 2u);
  for (const auto& line : lines) EXPECT_EQ(line.severity, google::GLOG_ERROR);
  // The driver's text follows the device id: the value refused and what is accepted.
  EXPECT_EQ(lines[0].text.rfind("[DeviceFactory]: Failed to create device h0: ", 0), 0u) << lines[0].text;
  EXPECT_NE(lines[0].text.find("middle"), std::string::npos) << lines[0].text;
  EXPECT_EQ(lines[1].text.rfind("[DeviceFactory]: Failed to create device s1: ", 0), 0u) << lines[1].text;
  EXPECT_NE(lines[1].text.find("150"), std::string::npos) << lines[1].text;
  EXPECT_NE(lines[1].text.find("100"), std::string::npos) << lines[1].text;  // the top of the accepted range
}

}  // namespace
}  // namespace tovak::device

// The process-wide motor wiring: default layout, overrides, refusals, re-wiring.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <string>
#include <utility>

#include "tests/unit/robot/robot_fixture.h"

namespace tovak::device::test {
namespace {

using tovak::MotorsInfo;

// With no Motors child the default layout applies: 7 + 7 + 2 + 2 = 18 joints across the four
// groups.
TEST(MotorsInfo, DefaultLayoutWiresEighteenMotorsOnFourBuses) {
  // MotorsInfo is shared across the process, so each test calls init first rather than relying on
  // state left by another test.
  auto info = MotorsInfo::getInstance();
  info->init(parseXml(R"(<Humanoid id="h"/>)"));
  ASSERT_TRUE(info->wired());
  const auto manager = info->getMotorManager();
  EXPECT_EQ(manager->motorsMap().size(), 18u);
  EXPECT_EQ(info->groupJoints(MotorsInfo::LEFT_ARM).size(), 7u);
  EXPECT_EQ(info->groupJoints(MotorsInfo::RIGHT_ARM).size(), 7u);
  EXPECT_EQ(info->groupJoints(MotorsInfo::WAIST), (std::vector<std::string>{"WAIST_Y", "WAIST_P"}));
  EXPECT_EQ(info->groupJoints(MotorsInfo::HEAD), (std::vector<std::string>{"HEAD_Y", "HEAD_P"}));
  for (int g = 0; g < MotorsInfo::kGroups; ++g) {
    EXPECT_TRUE(info->enabled(static_cast<MotorsInfo::Group>(g)));
    ASSERT_NE(info->canbus(static_cast<MotorsInfo::Group>(g)), nullptr);
  }
  // The two arms get separate bus objects, while each group is only required to have a non-null
  // bus.
  EXPECT_NE(info->canbus(MotorsInfo::LEFT_ARM), info->canbus(MotorsInfo::RIGHT_ARM));
  // In the default layout node 4 drives L_ELBOW_P; the override test relies on this mapping.
  EXPECT_EQ(manager->getMotor(static_cast<uint8_t>(4))->jointName(), "L_ELBOW_P");
  const auto q = info->getJointsQ();
  EXPECT_EQ(q.size(), 18u);
}

TEST(MotorsInfo, MotorsChildOverridesJointsAndGroups) {
  auto info = MotorsInfo::getInstance();
  // A Motor element overrides the named joint's node, limits and max_vel, and enabled="false"
  // switches off a whole group.
  info->init(parseXml(R"(<Humanoid id="h"><Motors>
      <LeftArm><Motor joint="L_ELBOW_P" node="40" min="-2.0" max="0.05" max_vel="2.5"/></LeftArm>
      <Head enabled="false"/>
    </Motors></Humanoid>)"));
  EXPECT_FALSE(info->enabled(MotorsInfo::HEAD));
  EXPECT_TRUE(info->enabled(MotorsInfo::LEFT_ARM));
  EXPECT_EQ(info->getMotorManager()->getMotor(static_cast<uint8_t>(40))->jointName(), "L_ELBOW_P");
  // After L_ELBOW_P moves to node 40, nothing is left on node 4.
  EXPECT_EQ(info->getMotorManager()->getMotor(static_cast<uint8_t>(4)), nullptr);
  const auto w = info->wiring();
  const auto it = std::find_if(w.joints.begin(), w.joints.end(), [](auto& s) { return s.name == "L_ELBOW_P"; });
  ASSERT_NE(it, w.joints.end());
  EXPECT_EQ(it->min_q, -2.0);
  // The max attribute is read as min_q's partner, and max_vel is stored as max_qd.
  EXPECT_EQ(it->max_qd, 2.5);
}

TEST(MotorsInfo, InvalidWiringIsRefusedAndKeepsThePreviousOne) {
  auto info = MotorsInfo::getInstance();
  info->init(parseXml(R"(<Humanoid id="h"/>)"));
  // Each refused init must leave getMotorManager() returning this same object.
  const auto before = info->getMotorManager();
  // A vector, not an initializer_list: a list inside a pair would not outlive
  // the pair's initialisation.
  const std::pair<const char*, std::vector<std::string>> cases[] = {
      {R"(<Humanoid id="h"><Motors><Tail/></Motors></Humanoid>)", {"robot h", "Tail"}},
      {R"(<Humanoid id="h"><Motors><Head><Motor joint="L_ELBOW_P"/></Head></Motors></Humanoid>)",
       {"Head", "L_ELBOW_P", "HEAD_Y"}},
      {R"(<Humanoid id="h"><Motors><Head><Motor joint="HEAD_Y" node="4"/></Head></Motors></Humanoid>)",
       {"node id 4", "twice"}},
      {R"(<Humanoid id="h"><Motors><Head><Motor joint="HEAD_Y" node="200"/></Head></Motors></Humanoid>)",
       {"HEAD_Y", "node", "200"}},
      {R"(<Humanoid id="h"><Motors><Head><Motor joint="HEAD_Y" min="1" max="0.5"/></Head></Motors></Humanoid>)",
       {"HEAD_Y", "min"}},
      {R"(<Humanoid id="h"><Motors><Waist enabled="maybe"/></Motors></Humanoid>)", {"maybe"}},
      {R"(<Humanoid id="h"><Motors><Head><Motor joint="HEAD_Y" kp="lots"/></Head></Motors></Humanoid>)",
       {"HEAD_Y", "kp"}},
  };
  // The cases cover an unknown group, a joint from another group, node 4 already used by
  // L_ELBOW_P, a node outside 1–127, min above max, a non-boolean enabled and a non-numeric kp.
  // Each case lists the fragments its refusal message should contain.
  for (const auto& [xml, parts] : cases) {
    expectRefused([&] { info->init(parseXml(xml)); }, parts);
    EXPECT_EQ(info->getMotorManager(), before);
  }
}

// One Motor element feeds two readers, the wiring (node, min, max, max_vel,
// max_acc) and the motor model (inertia ... rest): each takes its own
// attributes, leaves the other's alone and refuses a bad one in the words
// every other setting uses.
TEST(MotorsInfo, MotorAttributesAreReadAndRefusedAsSettings) {
  auto info = MotorsInfo::getInstance();
  info->init(parseXml(R"(<Humanoid id="h"><Motors><Head>
      <Motor joint="HEAD_Y" node="30" max_acc="12.5" kp="500" rest="-0.25"/>
    </Head></Motors></Humanoid>)"));
  const auto w = info->wiring();
  const auto it = std::find_if(w.joints.begin(), w.joints.end(), [](auto& s) { return s.name == "HEAD_Y"; });
  ASSERT_NE(it, w.joints.end());
  EXPECT_EQ(it->node, 30);
  EXPECT_EQ(it->max_qdd, 12.5);
  const auto motor = std::dynamic_pointer_cast<SimMotor>(info->getMotorManager()->getMotor("HEAD_Y"));
  ASSERT_NE(motor, nullptr);
  EXPECT_EQ(motor->model().kp, 500.0);
  EXPECT_EQ(motor->model().rest_q, -0.25);
  // Attributes that are left out keep the Model defaults.
  EXPECT_EQ(motor->model().inertia, SimMotor::Model{}.inertia);

  // Wiring errors are prefixed with the robot id and the joint; motor-model errors are prefixed
  // with the motor name only.
  const std::string joint = "robot h joint HEAD_Y: setting ";
  const std::string model = "motor HEAD_Y: setting ";
  // A 3000-byte value is quoted back cut to its first 200 characters, followed by its total
  // length, so the message stays short.
  const std::string hostile(3000, '1');
  // The cases show that node must be an integer, that a leading space, an empty string or nan is
  // refused, and that each message states the accepted range.
  const std::pair<std::string, std::string> cases[] = {
      {R"(node="200")", joint + "node = '200' is not valid (accepted: an integer from 1 to 127)"},
      {R"(node="1.5")", joint + "node = '1.5' is not valid (accepted: an integer from 1 to 127)"},
      {R"(max_vel="0.001")", joint + "max_vel = '0.001' is not valid (accepted: a number from 0.01 to 20)"},
      {R"(max_acc="fast")", joint + "max_acc = 'fast' is not valid (accepted: a number from 0.01 to 200)"},
      {R"(min=" 1")", joint + "min = ' 1' is not valid (accepted: a number from -6.3 to 6.3)"},
      {R"(min="1" max="0.5")", "robot h joint HEAD_Y: min 1 must be below max 0.5"},
      {R"(kp="lots")", model + "kp = 'lots' is not valid (accepted: a number from 1 to 10000)"},
      {R"(rest="nan")", model + "rest = 'nan' is not valid (accepted: a number from -10 to 10)"},
      {R"(inertia="")", model + "inertia = '' is not valid (accepted: a number from 1e-04 to 10)"},
      {"gravity=\"" + hostile + "\"", model + "gravity = '\"" + std::string(200, '1') +
                                          "\"... (3000 bytes)' is not valid (accepted: a number from 0 to 100)"},
  };
  // Unlike the fragment check above, each message here is compared in full and must arrive as
  // std::invalid_argument.
  for (const auto& [attrs, error] : cases) {
    try {
      info->init(parseXml(R"(<Humanoid id="h"><Motors><Head><Motor joint="HEAD_Y" )" + attrs +
                          "/></Head></Motors></Humanoid>"));
      // Reached only if init returned without throwing.
      ADD_FAILURE() << attrs << " was accepted";
    } catch (const std::invalid_argument& e) {
      EXPECT_EQ(std::string(e.what()), error) << attrs;
    }
  }
}

TEST(MotorsInfo, ReWiringLeavesARunningRobotOnItsOwnMotors) {
  // ManualClock moves only when advanced, so the motion below runs in simulated time.
  auto clock = std::make_shared<tovak::sim::ManualClock>();
  auto robot = makeRobot(clock);
  const auto old_manager = MotorsInfo::getInstance()->getMotorManager();
  // Re-initialising with another robot id creates a new manager, yet the robot built earlier keeps
  // its own.
  MotorsInfo::getInstance()->init(parseXml(R"(<Humanoid id="other"/>)"));
  ASSERT_NE(MotorsInfo::getInstance()->getMotorManager(), old_manager);
  std::vector<JointPoint> pts = {{"HEAD_Y", 0.3, 0}};
  robot->moveJ(pts, 1.0, 5.0);
  EXPECT_TRUE(clock->advanceUntil([&] { return std::fabs(robot->getJointQ().at("HEAD_Y") - 0.3) < 2e-3; },
                                  std::chrono::seconds(5)));
  // The move must land on the old manager's motor, which shows the robot still drives it after
  // rewiring.
  EXPECT_NEAR(old_manager->getMotor("HEAD_Y")->getQ(), 0.3, 2e-3);
}

}  // namespace
}  // namespace tovak::device::test

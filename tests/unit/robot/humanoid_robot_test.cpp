// The simulated humanoid driver, called directly (no gRPC in between, so
// ThreadSanitizer sees every access), on a manual clock: every motion runs in
// simulated time, exactly as fast or slow as the test advances it.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <cmath>
#include <functional>
#include <iterator>
#include <map>
#include <thread>

#include "drivers/humanoid_robot/include/humanoid_kinematics.h"
#include "tests/unit/robot/robot_fixture.h"

namespace tovak::device::test {
namespace {

using namespace std::chrono_literals;

tovak::msgs::Pose3d pose(double x, double y, double z, double rx, double ry, double rz) {
  tovak::msgs::Pose3d p;
  p.mutable_position()->set_x(x);
  p.mutable_position()->set_y(y);
  p.mutable_position()->set_z(z);
  p.mutable_euler()->set_rx(rx);
  p.mutable_euler()->set_ry(ry);
  p.mutable_euler()->set_rz(rz);
  return p;
}

// A bent left arm, away from the straight-arm singularity.
std::vector<JointPoint> bentLeftArm() {
  return {{"L_SHOULDER_P", -0.6, 0}, {"L_SHOULDER_R", 0.3, 0}, {"L_SHOULDER_Y", 0.2, 0}, {"L_ELBOW_P", -1.2, 0},
          {"L_WRIST_Y", 0.1, 0},     {"L_WRIST_P", 0.3, 0},    {"L_WRIST_R", -0.2, 0}};
}

bool atTargets(AbstractRobot& robot, const std::vector<JointPoint>& pts, double tol) {
  const auto q = robot.getJointQ();
  for (const auto& p : pts)
    if (std::fabs(q.at(p.joint_name) - p.rad) > tol) return false;
  return true;
}

using tovak::sim::ManualClock;

struct Robot : ::testing::Test {
  void SetUp() override { robot = makeRobot(clock); }
  // Advances simulated time until `pred` holds or `limit` has passed.
  bool waitFor(const std::function<bool()>& pred, ManualClock::duration limit = 5s) {
    return clock->advanceUntil(pred, limit);
  }
  void moveAndWait(std::vector<JointPoint> pts, double vel = 2.0, double acc = 10.0) {
    robot->moveJ(pts, vel, acc);
    // Done when every set-point has arrived and the joints have caught up.
    ASSERT_TRUE(waitFor(
        [&] {
          for (const auto& p : pts) {
            const auto s = stateOf(*robot, p.joint_name);
            if (s.target_velocity != 0.0 || s.target_position != p.rad || std::fabs(s.velocity) > 1e-3) return false;
          }
          return atTargets(*robot, pts, 2e-3);
        },
        8s));
  }
  std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>();
  std::unique_ptr<HumanoidRobot<14>> robot;
};

TEST_F(Robot, ReportsEveryJointFromTheMotors) {
  EXPECT_EQ(robot->getDOF(), 14);
  const auto names = robot->getJointNames();
  ASSERT_EQ(names.size(), 18u);
  ASSERT_TRUE(waitFor([&] { return stateOf(*robot, "WAIST_P").is_ready; }));
  std::vector<JointState> states;
  robot->getJointsState(states);
  ASSERT_EQ(states.size(), names.size());
  for (size_t i = 0; i < states.size(); ++i) {
    EXPECT_EQ(states[i].name, names[i]);
    EXPECT_TRUE(states[i].is_ready) << names[i];
    EXPECT_TRUE(states[i].power_on) << names[i];
    EXPECT_NEAR(states[i].voltage, 48.0, 1.0) << names[i];
    EXPECT_GT(states[i].temperature, 25.0) << names[i];
    EXPECT_GT(states[i].target_feedback_gain, 0) << names[i];
  }
  EXPECT_NE(std::find(names.begin(), names.end(), "WAIST_Y"), names.end());
  const auto links = robot->getLinkNames();
  for (const char* l : {"PELVIS_S", "L_HAND", "R_HAND", "HEAD", "TORSO"})
    EXPECT_NE(std::find(links.begin(), links.end(), l), links.end()) << l;
  const auto stats = robot->loopStats();
  EXPECT_GT(stats.ticks, 0u);
}

TEST_F(Robot, AThrowingControlStepStopsThisRobotsSimulationAndNotTheProcess) {
  robot->updateParams({"fault", "step:model diverged"});
  std::vector<JointPoint> pts = {{"HEAD_Y", 0.3, 1.0}};
  robot->moveJ(pts, 1.0, 5.0);  // wakes the loop; its next step throws
  clock->advance(100ms);
  const std::string text = "simulation of body stopped: model diverged";
  expectRefused([&] { robot->moveJ(pts, 1.0, 5.0); }, {text});
  expectRefused([&] { robot->getJointQ(); }, {text});
  expectRefused([&] { robot->torqueOn(); }, {text});
  expectRefused([&] { robot->updateParams({"rate_hz", "300"}); }, {text});
  // The state says why; the stops still answer (nothing of the robot runs).
  RobotState st;
  robot->getState(st);
  EXPECT_TRUE(st.error);
  EXPECT_NE(st.error_msg.find(text), std::string::npos) << st.error_msg;
  EXPECT_NO_THROW(robot->stop());
  EXPECT_NO_THROW(robot->eStop());
  const auto ticks = robot->loopStats().ticks;
  clock->advance(1s);
  EXPECT_EQ(robot->loopStats().ticks, ticks) << "a stopped simulation is not stepped";
}

TEST_F(Robot, TickWorkIsRealTimeEvenOnTheManualClock) {
  auto pts = bentLeftArm();
  robot->moveJ(pts, 1.0, 5.0);
  clock->advance(200ms);
  const auto stats = robot->loopStats();
  ASSERT_GT(stats.ticks, 10u);
  // The manual clock stands still during a step; real work still takes time.
  EXPECT_GT(stats.mean_tick_ms, 0.0);
  EXPECT_GE(stats.max_tick_ms, stats.mean_tick_ms);
}

TEST_F(Robot, MoveJReturnsAtOnceMovesInTimeAndConverges) {
  std::vector<JointPoint> pts = {{"L_ELBOW_P", -1.5, 0}, {"HEAD_Y", 0.5, 1.0}, {"WAIST_Y", -0.3, 0}};
  robot->moveJ(pts, 1.5, 5.0);
  // Returned while the motion (about 1.3 s) had hardly begun.
  EXPECT_GT(std::fabs(robot->getJointQ().at("L_ELBOW_P") + 1.5), 0.3);
  // On the way the motors report motion, with current and torque.
  double max_v = 0, max_current = 0;
  ASSERT_TRUE(waitFor(
      [&] {
        const auto s = stateOf(*robot, "L_ELBOW_P");
        max_v = std::max(max_v, std::fabs(s.velocity));
        max_current = std::max(max_current, std::fabs(s.current));
        return std::fabs(s.position + 1.5) < 1e-3 && std::fabs(s.velocity) < 1e-3;
      },
      5s));
  EXPECT_GT(max_v, 0.5);
  EXPECT_LE(max_v, 1.5 * 1.1);
  EXPECT_GT(max_current, 0.2);
  EXPECT_TRUE(waitFor([&] { return atTargets(*robot, pts, 1e-3); }));
  // A joint not named held still.
  EXPECT_NEAR(robot->getJointQ().at("R_ELBOW_P"), 0.0, 1e-3);
}

TEST_F(Robot, NewMoveJTakesOverSmoothly) {
  std::vector<JointPoint> first = {{"L_SHOULDER_P", -2.0, 0}};
  robot->moveJ(first, 1.0, 4.0);
  ASSERT_TRUE(waitFor([&] { return stateOf(*robot, "L_SHOULDER_P").target_velocity < -0.8; }));
  std::vector<JointPoint> back = {{"L_SHOULDER_P", 0.5, 0}};
  robot->moveJ(back, 1.0, 4.0);
  // The set-point decelerates through zero instead of jumping: consecutive
  // readings never change velocity faster than the acceleration allows.
  double prev_v = stateOf(*robot, "L_SHOULDER_P").target_velocity;
  auto prev_t = clock->now();
  for (int i = 0; i < 40; ++i) {
    clock->advance(10ms);
    const double v = stateOf(*robot, "L_SHOULDER_P").target_velocity;
    const auto t = clock->now();
    const double dt = std::chrono::duration<double>(t - prev_t).count();
    // One control tick may integrate up to 50 ms at once on a loaded machine.
    EXPECT_LE(std::fabs(v - prev_v), 4.0 * (dt + 0.06) + 1e-6);
    prev_v = v;
    prev_t = t;
  }
  EXPECT_TRUE(waitFor([&] { return atTargets(*robot, back, 2e-3); }));
}

TEST_F(Robot, MoveJRefusesBadInputBeforeAnythingMoves) {
  struct Case {
    std::vector<JointPoint> pts;
    double vel, acc;
    std::vector<std::string> parts;
  };
  const double nan = std::nan("");
  const Case cases[] = {
      {{{"L_ELBOW_P", -1.0, 0}, {"NOPE", 0.1, 0}}, 1.0, 1.0, {"unknown joint 'NOPE'"}},
      {{{"L_ELBOW_P", 0.5, 0}}, 1.0, 1.0, {"L_ELBOW_P", "0.5", "[-2.5, 0.1]"}},
      {{{"WAIST_P", -0.4, 0}}, 1.0, 1.0, {"WAIST_P", "[-0.3, 0.6]"}},
      {{{"L_ELBOW_P", nan, 0}}, 1.0, 1.0, {"L_ELBOW_P", "nan"}},
      {{{"L_ELBOW_P", -1.0, -1.0}}, 1.0, 1.0, {"L_ELBOW_P", "-1"}},
      {{{"L_ELBOW_P", -1.0, 9.0}}, 1.0, 1.0, {"L_ELBOW_P", "limit 3"}},
      {{{"L_ELBOW_P", -1.0, 0}}, 0.0, 1.0, {"L_ELBOW_P", "no velocity"}},
      {{{"L_ELBOW_P", -1.0, 0}}, 1.0, 0.0, {"acceleration 0"}},
      {{{"L_ELBOW_P", -1.0, 0}}, 1.0, nan, {"acceleration nan"}},
      {{{"L_ELBOW_P", -1.0, 0}, {"L_ELBOW_P", -0.5, 0}}, 1.0, 1.0, {"L_ELBOW_P", "twice"}},
      {{}, 1.0, 1.0, {"no joint"}},
  };
  for (const auto& c : cases) {
    auto pts = c.pts;
    expectRefused([&] { robot->moveJ(pts, c.vel, c.acc); }, c.parts);
  }
  // The valid first point of the refused commands never started.
  clock->advance(50ms);
  EXPECT_EQ(stateOf(*robot, "L_ELBOW_P").target_position, 0.0);
}

TEST_F(Robot, LimitsScaleShrinksTheAcceptedRange) {
  robot->updateParams({"limits_scale", "0.5"});
  std::vector<JointPoint> pts = {{"L_ELBOW_P", -2.0, 0}};
  expectRefused([&] { robot->moveJ(pts, 1.0, 1.0); }, {"L_ELBOW_P", "[-1.25, 0.05]"});
  // One wording for every refusal: the robot, the setting, the value as
  // written, the accepted form.
  const std::pair<std::pair<const char*, const char*>, std::string> refused[] = {
      {{"limits_scale", "2"}, "robot body: setting limits_scale = '2' is not valid (accepted: a number from 0.1 to 1)"},
      {{"rate_hz", "fast"}, "robot body: setting rate_hz = 'fast' is not valid (accepted: a number from 200 to 1000)"},
      {{"deadman_ms", "5"}, "robot body: setting deadman_ms = '5' is not valid (accepted: a number from 20 to 5000)"},
      {{"max_move_s", "1e4"},
       "robot body: setting max_move_s = '1e4' is not valid (accepted: a number from 1 to 3600)"},
      {{"tool_frame", "PAW"}, "robot body: setting tool_frame = 'PAW' is not valid (accepted: a link: PELVIS_S, "},
      {{"motor_temperature", "HEAD_P:hot"},
       "robot body: setting motor_temperature = 'HEAD_P:hot' is not valid (accepted: <joint>:<celsius from -40 to "
       "200> with a joint of L_SHOULDER_P, "},
      {{"speed", "1"},
       "robot body: unknown setting 'speed' (accepted: rate_hz, deadman_ms, limits_scale, max_move_s, tool_frame, "
       "motor_temperature, fault)"},
  };
  for (const auto& [param, text] : refused) {
    expectRefused([&] { robot->updateParams({param.first, param.second}); }, {text});
  }
  // A refused value changed nothing: the scale of 0.5 still holds.
  expectRefused([&] { robot->moveJ(pts, 1.0, 1.0); }, {"L_ELBOW_P", "[-1.25, 0.05]"});
}

TEST_F(Robot, FkAndMoveLRoundTrip) {
  moveAndWait(bentLeftArm());
  const auto start = robot->fk("PELVIS_S", "L_HAND");
  // Quaternion and Euler agree.
  const Eigen::Quaterniond q(start.quaternion().w(), start.quaternion().x(), start.quaternion().y(),
                             start.quaternion().z());
  EXPECT_TRUE(q.toRotationMatrix().isApprox(
      rotationFromEuler(start.euler().rx(), start.euler().ry(), start.euler().rz()), 1e-9));

  const double gx = start.position().x() + 0.05, gy = start.position().y() - 0.04, gz = start.position().z() + 0.06;
  const double grz = start.euler().rz() + 0.2;
  robot->moveL("PELVIS_S", "L_HAND", pose(gx, gy, gz, start.euler().rx(), start.euler().ry(), grz), 0.1, 0.5);
  // Straight line: every sampled hand position stays near the segment.
  const Eigen::Vector3d a(start.position().x(), start.position().y(), start.position().z()), b(gx, gy, gz);
  double worst = 0;
  bool moved = false;
  ASSERT_TRUE(waitFor(
      [&] {
        const auto p = robot->fk("PELVIS_S", "L_HAND");
        const Eigen::Vector3d x(p.position().x(), p.position().y(), p.position().z());
        const double s = std::clamp((x - a).dot(b - a) / (b - a).squaredNorm(), 0.0, 1.0);
        worst = std::max(worst, (x - (a + s * (b - a))).norm());
        moved = moved || s > 0.1;
        return (x - b).norm() < 1e-3 && std::fabs(stateOf(*robot, "L_ELBOW_P").velocity) < 1e-3;
      },
      8s));
  EXPECT_TRUE(moved);
  EXPECT_LT(worst, 0.005);
  const auto end = robot->fk("PELVIS_S", "L_HAND");
  EXPECT_NEAR(end.position().x(), gx, 1e-3);
  EXPECT_NEAR(end.position().y(), gy, 1e-3);
  EXPECT_NEAR(end.position().z(), gz, 1e-3);
  EXPECT_NEAR(end.euler().rz(), grz, 1e-2);
  EXPECT_NEAR(end.euler().rx(), start.euler().rx(), 1e-2);
  // The right hand did not move.
  EXPECT_NEAR(robot->getJointQ().at("R_SHOULDER_P"), 0.0, 1e-3);
}

// Set-point velocity of `joint` sampled for `span`: the largest change per
// second between readings (a tick integrates at most 50 ms, hence the slack).
double worstAcceleration(AbstractRobot& robot, ManualClock& clock, const std::string& joint,
                         std::chrono::milliseconds span) {
  double worst = 0, prev_v = stateOf(robot, joint).target_velocity;
  auto prev_t = clock.now();
  const auto end = prev_t + span;
  while (clock.now() < end) {
    clock.advance(10ms);
    const double v = stateOf(robot, joint).target_velocity;
    const auto t = clock.now();
    worst = std::max(worst, std::fabs(v - prev_v) / (std::chrono::duration<double>(t - prev_t).count() + 0.06));
    prev_v = v;
    prev_t = t;
  }
  return worst;
}

// getTransform hands out the pose record and fk its message form: the same
// transform, field for field, with the quaternion's scalar part non-negative
// and both rotations the same.
TEST_F(Robot, GetTransformAndFkReportTheSamePose) {
  moveAndWait(bentLeftArm());
  const std::pair<std::string, std::string> links[] = {
      {"PELVIS_S", "L_HAND"}, {"L_HAND", "PELVIS_S"}, {"PELVIS_S", "PELVIS_S"}};
  for (auto [from, to] : links) {
    SCOPED_TRACE(from + " -> " + to);
    const tovak::msgs::Pose3d m = robot->fk(from, to);
    const tovak::math::Pose3d p = robot->getTransform(from, to);
    const double record[] = {p.position.x, p.position.y,   p.position.z,   p.euler.rx,     p.euler.ry,
                             p.euler.rz,   p.quaternion.w, p.quaternion.x, p.quaternion.y, p.quaternion.z};
    const double message[] = {m.position().x(),   m.position().y(),  m.position().z(),   m.euler().rx(),
                              m.euler().ry(),     m.euler().rz(),    m.quaternion().w(), m.quaternion().x(),
                              m.quaternion().y(), m.quaternion().z()};
    for (size_t i = 0; i < std::size(record); ++i) EXPECT_EQ(record[i], message[i]) << "field " << i;
    EXPECT_GE(p.quaternion.w, 0.0);
    const Eigen::Quaterniond q(p.quaternion.w, p.quaternion.x, p.quaternion.y, p.quaternion.z);
    EXPECT_TRUE(q.toRotationMatrix().isApprox(rotationFromEuler(p.euler.rx, p.euler.ry, p.euler.rz), 1e-9));
  }
  // The record for a link to itself is the identity.
  std::string base = "PELVIS_S";
  const tovak::math::Pose3d self = robot->getTransform(base, base);
  EXPECT_NEAR(self.position.x, 0.0, 1e-12);
  EXPECT_NEAR(self.quaternion.w, 1.0, 1e-12);
}

TEST_F(Robot, MoveLTakesOverAMovingChain) {
  moveAndWait(bentLeftArm());
  const auto p0 = robot->fk("PELVIS_S", "L_HAND");
  // A joint move of the chain is running when the linear move arrives.
  std::vector<JointPoint> swing = {{"L_SHOULDER_Y", 0.9, 0}};
  robot->moveJ(swing, 1.0, 8.0);
  ASSERT_TRUE(waitFor([&] { return stateOf(*robot, "L_SHOULDER_Y").target_velocity > 0.8; }));
  const double gz = p0.position().z() + 0.04;
  robot->moveL("PELVIS_S", "L_HAND",
               pose(p0.position().x(), p0.position().y(), gz, p0.euler().rx(), p0.euler().ry(), p0.euler().rz()), 0.2,
               1.0);
  // The joint brakes within its own limit (20 rad/s²) instead of stopping dead.
  EXPECT_LE(worstAcceleration(*robot, *clock, "L_SHOULDER_Y", 300ms), 20.0);
  auto handAt = [&](double x, double y, double z) {
    const auto p = robot->fk("PELVIS_S", "L_HAND");
    return std::fabs(p.position().x() - x) < 1e-3 && std::fabs(p.position().y() - y) < 1e-3 &&
           std::fabs(p.position().z() - z) < 1e-3;
  };
  ASSERT_TRUE(waitFor([&] { return handAt(p0.position().x(), p0.position().y(), gz); }, 5s));

  // A slow linear move is corrected by a new one, no refusal.
  const auto p1 = robot->fk("PELVIS_S", "L_HAND");
  robot->moveL("PELVIS_S", "L_HAND",
               pose(p1.position().x() + 0.05, p1.position().y(), p1.position().z(), p1.euler().rx(), p1.euler().ry(),
                    p1.euler().rz()),
               0.01, 0.5);
  ASSERT_TRUE(waitFor([&] { return std::fabs(stateOf(*robot, "L_ELBOW_P").target_velocity) > 0.01; }));
  clock->advance(100ms);
  const double gy = p1.position().y() - 0.03;
  robot->moveL("PELVIS_S", "L_HAND",
               pose(p1.position().x(), gy, p1.position().z(), p1.euler().rx(), p1.euler().ry(), p1.euler().rz()), 0.1,
               0.5);
  ASSERT_TRUE(waitFor([&] { return handAt(p1.position().x(), gy, p1.position().z()); }, 5s));

  // A joint move onto a joint the linear move drives takes over as well.
  robot->moveL("PELVIS_S", "L_HAND",
               pose(p1.position().x(), gy, p1.position().z() + 0.05, p1.euler().rx(), p1.euler().ry(), p1.euler().rz()),
               0.01, 0.5);
  ASSERT_TRUE(waitFor([&] { return std::fabs(stateOf(*robot, "L_ELBOW_P").target_velocity) > 0.01; }));
  std::vector<JointPoint> elbow = {{"L_ELBOW_P", -0.8, 0}};
  robot->moveJ(elbow, 1.0, 5.0);
  EXPECT_LE(worstAcceleration(*robot, *clock, "L_ELBOW_P", 200ms), 20.0);
  EXPECT_TRUE(waitFor([&] { return atTargets(*robot, elbow, 2e-3); }));
}

// Only the move's length at the requested speed is computed before the
// refusal; before this bound 1e-7 m/s ran out of memory while planning.
TEST_F(Robot, MaxMoveSRefusesEndlessMovesBeforePlanning) {
  moveAndWait(bentLeftArm());
  const auto p0 = robot->fk("PELVIS_S", "L_HAND");
  const auto goal = pose(p0.position().x(), p0.position().y(), p0.position().z() + 0.05, p0.euler().rx(),
                         p0.euler().ry(), p0.euler().rz());
  const std::pair<double, const char*> slow[] = {
      {1e-7, "at 1e-07 m/s"}, {1e-6, "at 1e-06 m/s"}, {1e-4, " s at 0.0001 m/s"}};
  for (const auto& [vel, text] : slow) {
    expectRefused([&] { robot->moveL("PELVIS_S", "L_HAND", goal, vel, 0.5); },
                  {"moveL", text, "above the limit max_move_s = 120 s of robot body"});
  }
  struct Case {
    double rad, vel, acc;
    std::vector<std::string> parts;
  };
  const Case cases[] = {
      {0.5, 1e-300, 1.0, {"HEAD_Y", "max_move_s = 120 s"}},
      {0.5, 1.0, 1e-300, {"HEAD_Y", "max_move_s = 120 s"}},
      {0.5, 1e-3, 1.0, {"HEAD_Y", "would take 500.001 s", "max_move_s = 120 s"}},
  };
  for (const auto& c : cases) {
    std::vector<JointPoint> pts = {{"HEAD_Y", c.rad, 0}};
    expectRefused([&] { robot->moveJ(pts, c.vel, c.acc); }, c.parts);
  }
  EXPECT_EQ(stateOf(*robot, "HEAD_Y").target_position, 0.0);
  // A moving joint must also be able to stop inside its limits.
  std::vector<JointPoint> swing = {{"HEAD_Y", 1.2, 0}};
  robot->moveJ(swing, 2.0, 15.0);
  ASSERT_TRUE(waitFor([&] { return stateOf(*robot, "HEAD_Y").target_velocity > 1.5; }));
  std::vector<JointPoint> back = {{"HEAD_Y", 0.0, 0}};
  expectRefused([&] { robot->moveJ(back, 1.0, 0.01); }, {"HEAD_Y", "cannot stop within [-1.3, 1.3]"});

  // The limit is a setting: raised, the same slow move is planned (capped
  // samples) and runs.
  expectRefused([&] { robot->updateParams({"max_move_s", "0"}); }, {"robot body", "max_move_s", "'0'"});
  robot->updateParams({"max_move_s", "1000"});
  robot->moveL("PELVIS_S", "L_HAND", goal, 1e-4, 0.5);
  EXPECT_TRUE(waitFor([&] { return std::fabs(stateOf(*robot, "L_ELBOW_P").target_velocity) > 0; }));
}

// Two clients turn the head back and forth at its top speed; the feedback
// never reports the joint faster than its 2 rad/s. Each client commands every
// 300 ms, the second 150 ms after the first.
TEST_F(Robot, InterleavedMoveJKeepsTheMeasuredVelocityWithinTheLimit) {
  double max_v = 0;
  auto sampleFor = [&](std::chrono::milliseconds span) {
    const auto end = clock->now() + span;
    while (clock->now() < end) {
      clock->advance(1ms);
      max_v = std::max(max_v, std::fabs(stateOf(*robot, "HEAD_Y").velocity));
    }
  };
  auto command = [&](double target) {
    std::vector<JointPoint> pts = {{"HEAD_Y", target, 0}};
    robot->moveJ(pts, 2.0, 15.0);
  };
  // Each command reverses the head after 150 ms, once it has reached full speed.
  for (int k = 0; k < 4; ++k) {
    command(k % 2 ? -1.0 : 1.0);  // client a
    sampleFor(150ms);
    command(k % 2 ? 1.0 : -1.0);  // client b
    sampleFor(150ms);
  }
  EXPECT_GT(max_v, 1.5);  // it did run near the limit
  EXPECT_LE(max_v, 2.0);  // float32 feedback of a drive saturated at 2.0 (exact in float32)
}

TEST_F(Robot, MoveLAndFkRefuseWhatTheyCannotDo) {
  moveAndWait(bentLeftArm());
  // Nothing moves: every set-point stays where it was.
  auto setpoints = [&] {
    std::vector<JointState> s;
    robot->getJointsState(s);
    std::map<std::string, double> out;
    for (const auto& j : s) out[j.name] = j.target_position;
    return out;
  };
  const auto before = setpoints();
  expectRefused([&] { robot->moveL("PELVIS_S", "L_HAND", pose(1.5, 0.2, 0.3, 0, 0, 0), 0.1, 0.5); },
                {"out of reach", "L_HAND"});
  expectRefused([&] { robot->moveL("PELVIS_S", "L_PAW", pose(0.3, 0.2, 0.3, 0, 0, 0), 0.1, 0.5); },
                {"unknown link 'L_PAW'"});
  expectRefused([&] { robot->moveL("PELVIS_S", "TORSO", pose(0, 0, 0.2, 0, 0, 0), 0.1, 0.5); }, {"waist"});
  expectRefused([&] { robot->moveL("PELVIS_S", "L_HAND", pose(0.3, 0.2, 0.1, 0, 0, 0), 0.0, 0.5); }, {"velocity 0"});
  expectRefused([&] { robot->moveL("PELVIS_S", "L_HAND", pose(0.3, std::nan(""), 0.1, 0, 0, 0), 0.1, 0.5); },
                {"target y"});
  expectRefused([&] { robot->fk("PELVIS_S", "NOSE"); }, {"'NOSE'"});
  expectRefused([&] { robot->fk("BELLY", "NOSE"); }, {"'BELLY'", "'NOSE'"});
  clock->advance(50ms);
  EXPECT_EQ(setpoints(), before);
}

TEST_F(Robot, JogRunsWhileRepeatedAndStopsWithinTheDeadmanWindow) {
  std::string joint = "HEAD_Y";
  const auto t_end = clock->now() + 400ms;
  while (clock->now() < t_end) {
    robot->speedJ(joint, FORWARD, 1.0, 10.0);
    clock->advance(50ms);
  }
  const auto last_call = clock->now() - 50ms;
  const double moving = stateOf(*robot, "HEAD_Y").velocity;
  EXPECT_GT(moving, 0.5);  // still jogging: each call renewed the window
  ASSERT_TRUE(waitFor([&] { return std::fabs(stateOf(*robot, "HEAD_Y").velocity) < 1e-3; }, 2s));
  const double stopped_after = std::chrono::duration<double>(clock->now() - last_call).count();
  // 200 ms window + braking + tracking.
  EXPECT_LT(stopped_after, 0.6);
  EXPECT_GT(stopped_after, 0.2);  // not before the window ran out
  EXPECT_GT(robot->getJointQ().at("HEAD_Y"), 0.3);
  const double q = robot->getJointQ().at("HEAD_Y");
  clock->advance(200ms);
  EXPECT_NEAR(robot->getJointQ().at("HEAD_Y"), q, 1e-3);

  expectRefused([&] { robot->speedJ(joint, X_POSITIVE, 1.0, 10.0); }, {"X_POSITIVE", "FORWARD or BACKWARD"});
  expectRefused([&] { robot->speedJ(joint, FORWARD, 50.0, 10.0); }, {"HEAD_Y", "velocity 50"});
  std::string unknown = "TAIL";
  expectRefused([&] { robot->speedJ(unknown, FORWARD, 1.0, 10.0); }, {"unknown joint 'TAIL'"});
}

TEST_F(Robot, JogStopsAtTheJointLimit) {
  robot->updateParams({"deadman_ms", "3000"});
  std::string joint = "HEAD_P";
  robot->speedJ(joint, BACKWARD, 2.0, 15.0);
  ASSERT_TRUE(waitFor([&] { return std::fabs(stateOf(*robot, "HEAD_P").position + 0.5) < 1e-3; }, 3s));
  EXPECT_GE(robot->getJointQ().at("HEAD_P"), -0.5 - 1e-3);
}

TEST_F(Robot, CartesianJogMovesTheToolAlongTheAxisAndStops) {
  moveAndWait(bentLeftArm());
  const auto p0 = robot->fk("PELVIS_S", "L_HAND");
  robot->setToolFrame("L_HAND");
  for (int i = 0; i < 6; ++i) {
    robot->speedL(Z, Z_POSITIVE, 0.1, 1.0);
    clock->advance(50ms);
  }
  ASSERT_TRUE(waitFor([&] { return std::fabs(stateOf(*robot, "L_ELBOW_P").velocity) < 1e-3; }, 2s));
  const auto p1 = robot->fk("PELVIS_S", "L_HAND");
  const double dz = p1.position().z() - p0.position().z();
  EXPECT_GT(dz, 0.015);
  EXPECT_LT(dz, 0.06);
  EXPECT_NEAR(p1.position().x(), p0.position().x(), 2e-3);
  EXPECT_NEAR(p1.position().y(), p0.position().y(), 2e-3);

  expectRefused([&] { robot->speedL(X, Y_POSITIVE, 0.1, 1.0); }, {"Y_POSITIVE", "axis X"});
  expectRefused([&] { robot->speedL(RX, X_NEGATIVE, 0.1, 1.0); }, {"X_NEGATIVE", "axis RX"});
  expectRefused([&] { robot->speedL(static_cast<RobotCartesian>(9), FORWARD, 0.1, 1.0); }, {"axis 9"});
  robot->setToolFrame("FLIPPER");
  expectRefused([&] { robot->speedL(X, FORWARD, 0.1, 1.0); }, {"unknown tool frame 'FLIPPER'"});
}

TEST_F(Robot, EmptyToolFrameJogsTheDefaultFrame) {
  moveAndWait(bentLeftArm());
  robot->updateParams({"tool_frame", "L_HAND"});
  robot->setToolFrame("");
  const auto p0 = robot->fk("PELVIS_S", "L_HAND");
  robot->speedL(X, FORWARD, 0.1, 1.0);
  ASSERT_TRUE(waitFor([&] { return robot->fk("PELVIS_S", "L_HAND").position().x() > p0.position().x() + 0.005; }));
}

TEST_F(Robot, TorqueOffLetsTheArmSettleAndRefusesMotion) {
  moveAndWait({{"L_SHOULDER_P", -1.2, 0}});
  robot->torqueOff();
  const std::string text = "torque is off";
  std::vector<JointPoint> pts = {{"L_ELBOW_P", -1.0, 0}};
  expectRefused([&] { robot->moveJ(pts, 1.0, 1.0); }, {text, "torqueOn"});
  std::string joint = "HEAD_Y";
  expectRefused([&] { robot->speedJ(joint, FORWARD, 1.0, 1.0); }, {text});
  expectRefused([&] { robot->moveL("PELVIS_S", "L_HAND", pose(0.3, 0.2, 0.1, 0, 0, 0), 0.1, 0.5); }, {text});
  // Position feedback continues while the unsupported arm sags towards hanging.
  ASSERT_TRUE(waitFor([&] { return robot->getJointQ().at("L_SHOULDER_P") > -1.0; }, 3s));
  EXPECT_FALSE(stateOf(*robot, "L_SHOULDER_P").power_on);
  ASSERT_TRUE(waitFor([&] { return std::fabs(robot->getJointQ().at("L_SHOULDER_P")) < 0.05; }, 8s));

  robot->torqueOn();
  EXPECT_TRUE(waitFor([&] { return stateOf(*robot, "L_SHOULDER_P").power_on; }));
  robot->moveJ(pts, 1.0, 5.0);
  EXPECT_TRUE(waitFor([&] { return atTargets(*robot, pts, 2e-3); }));
}

TEST_F(Robot, EStopHaltsAtOnceUntilTorqueOn) {
  std::vector<JointPoint> pts = {{"R_SHOULDER_P", -2.5, 0}};
  robot->moveJ(pts, 2.0, 10.0);
  ASSERT_TRUE(waitFor([&] { return robot->getJointQ().at("R_SHOULDER_P") < -0.8; }));
  robot->eStop();
  clock->advance(60ms);
  const double held = robot->getJointQ().at("R_SHOULDER_P");
  EXPECT_GT(held, -2.0);
  clock->advance(200ms);
  EXPECT_NEAR(robot->getJointQ().at("R_SHOULDER_P"), held, 1e-4);
  expectRefused([&] { robot->moveJ(pts, 1.0, 1.0); }, {"emergency-stopped", "torqueOn"});
  RobotState st;
  robot->getState(st);
  EXPECT_TRUE(st.error);
  EXPECT_EQ(st.joint_positions.size(), 18u);
  robot->torqueOn();
  robot->moveJ(pts, 2.0, 10.0);
  EXPECT_TRUE(waitFor([&] { return atTargets(*robot, pts, 2e-3); }));
}

TEST_F(Robot, FaultsAreInjectedThroughParameters) {
  robot->updateParams({"fault", "moveJ:driver exploded"});
  std::vector<JointPoint> pts = {{"HEAD_Y", 0.2, 0}};
  expectRefused([&] { robot->moveJ(pts, 1.0, 1.0); }, {"driver exploded"});
  robot->moveJ(pts, 1.0, 1.0);  // used up
  // A fault for an operation the robot does not have would never fire.
  expectRefused([&] { robot->updateParams({"fault", "explode:boom"}); }, {"explode", "moveL"});

  ASSERT_TRUE(waitFor([&] { return stateOf(*robot, "HEAD_P").is_ready; }));
  robot->updateParams({"motor_temperature", "HEAD_P:95"});
  ASSERT_TRUE(waitFor([&] { return !stateOf(*robot, "HEAD_P").is_ready; }));
  EXPECT_FALSE(stateOf(*robot, "HEAD_P").power_on);
  RobotState st;
  robot->getState(st);
  EXPECT_TRUE(st.error);
  EXPECT_NE(st.error_msg.find("HEAD_P"), std::string::npos) << st.error_msg;
  expectRefused([&] { robot->updateParams({"motor_temperature", "NECK:95"}); }, {"NECK"});
}

TEST_F(Robot, DisabledGroupIsReportedButCannotMove) {
  robot.reset();
  robot = makeRobot(clock, R"(<Humanoid id="body"><Motors><Head enabled="false"/></Motors></Humanoid>)");
  std::vector<JointPoint> pts = {{"HEAD_Y", 0.2, 0}};
  expectRefused([&] { robot->moveJ(pts, 1.0, 1.0); }, {"HEAD_Y", "head", "disabled"});
  ASSERT_TRUE(waitFor([&] { return stateOf(*robot, "HEAD_Y").is_ready; }));
  EXPECT_FALSE(stateOf(*robot, "HEAD_Y").power_on);
}

TEST_F(Robot, ConcurrentClientsMoveDifferentJoints) {
  std::atomic<int> failures{0}, clients_done{0};
  struct DoneOnExit {
    explicit DoneOnExit(std::atomic<int>& n) : count(n) {}
    ~DoneOnExit() { ++count; }
    std::atomic<int>& count;
  };
  auto client = [&](std::string joint, double target) {
    const DoneOnExit done(clients_done);
    for (int k = 0; k < 20; ++k) {
      try {
        std::vector<JointPoint> pts = {{joint, (k % 2 ? target : target / 2), 0}};
        robot->moveJ(pts, 2.0, 10.0);
        std::vector<JointState> states;
        robot->getJointsState(states);
        robot->fk("PELVIS_S", "R_HAND");
        robot->setToolFrame("L_HAND");
      } catch (const std::exception&) {
        ++failures;
      }
    }
    std::vector<JointPoint> last = {{joint, target, 0}};
    robot->moveJ(last, 2.0, 10.0);
  };
  std::thread a(client, "L_ELBOW_P", -1.0), b(client, "R_ELBOW_P", -0.8), c(client, "HEAD_Y", 0.4), d([&] {
    const DoneOnExit done(clients_done);
    std::string j = "WAIST_Y";
    for (int k = 0; k < 20; ++k) {
      robot->speedJ(j, BACKWARD, 0.5, 5.0);
    }
  });
  // The clients call while the control loop steps: time advances here.
  while (clients_done.load() < 4) clock->advance(1ms);
  a.join();
  b.join();
  c.join();
  d.join();
  EXPECT_EQ(failures.load(), 0);
  // Done when the three have arrived and the waist's jog (its calls may all
  // have come just now, between two ticks) has run and stopped.
  EXPECT_TRUE(waitFor([&] {
    const auto waist = stateOf(*robot, "WAIST_Y");
    return atTargets(*robot, {{"L_ELBOW_P", -1.0}, {"R_ELBOW_P", -0.8}, {"HEAD_Y", 0.4}}, 2e-3) &&
           waist.target_position < 0.0 && waist.target_velocity == 0.0 && std::fabs(waist.velocity) < 1e-3;
  }));
  EXPECT_LT(robot->getJointQ().at("WAIST_Y"), -0.01);
}

// Everything a client reads about the joints except when it was sampled.
std::vector<std::string> reading(AbstractRobot& robot) {
  std::vector<JointState> states;
  robot.getJointsState(states);
  std::vector<std::string> out;
  char buf[512];
  for (const auto& s : states) {
    std::snprintf(buf, sizeof buf, "%s ready=%d on=%d q=%a qd=%a I=%a tau=%a q*=%a qd*=%a kp=%d ff=%a T=%a U=%a",
                  s.name.c_str(), s.is_ready, s.power_on, s.position, s.velocity, s.current, s.torque,
                  s.target_position, s.target_velocity, s.target_feedback_gain, s.target_feedforward_torque,
                  s.temperature, s.voltage);
    out.push_back(buf);
  }
  return out;
}

// A robot that nothing moves stops ticking; what it reports then is exactly
// what further ticks produce: a command with nothing to do (stop) wakes the
// loop, it ticks, and every reading stays the same to the last bit.
TEST(RobotRest, ARestingRobotReportsWhatTickingProduces) {
  struct Case {
    const char* name;
    std::function<void(HumanoidRobot<14>&, ManualClock&)> before;
  };
  const Case cases[] = {
      {"fresh", [](HumanoidRobot<14>&, ManualClock&) {}},
      {"holding a pose",
       [](HumanoidRobot<14>& r, ManualClock& c) {
         std::vector<JointPoint> pts = {{"L_ELBOW_P", -0.7, 0}, {"HEAD_P", 0.3, 0}};
         r.moveJ(pts, 1.0, 5.0);
         c.advance(2s);
       }},
      {"torque off", [](HumanoidRobot<14>& r, ManualClock&) { r.torqueOff(); }},
      {"emergency-stopped",
       [](HumanoidRobot<14>& r, ManualClock& c) {
         std::vector<JointPoint> pts = {{"R_SHOULDER_P", -1.0, 0}};
         r.moveJ(pts, 1.0, 5.0);
         c.advance(300ms);
         r.eStop();
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto clock = std::make_shared<ManualClock>();
    auto robot = makeRobot(clock);
    c.before(*robot, *clock);
    ASSERT_TRUE(clock->advanceUntil([&] { return robot->resting(); }, 600s, 50ms));
    const auto rest = reading(*robot);
    const auto ticks = robot->loopStats().ticks;
    clock->advance(10s);
    EXPECT_EQ(robot->loopStats().ticks, ticks);  // no tick while at rest
    EXPECT_EQ(reading(*robot), rest);
    robot->stop();
    EXPECT_FALSE(robot->resting());
    ASSERT_TRUE(clock->advanceUntil([&] { return robot->resting(); }, 1s));
    EXPECT_GT(robot->loopStats().ticks, ticks);
    EXPECT_EQ(reading(*robot), rest);
  }
}

// Every command that can move a joint, switch the drives or heat a motor
// wakes a resting loop; the change shows in the feedback of its ticks.
TEST(RobotRest, EachKindOfCommandWakesARestingRobot) {
  using R = HumanoidRobot<14>;
  auto setpoints = [](R& r) {
    std::vector<JointState> s;
    r.getJointsState(s);
    std::vector<double> out;
    for (const auto& j : s) out.push_back(j.target_position);
    return out;
  };
  auto bend = [](R& r, ManualClock& c) {
    auto pts = bentLeftArm();
    r.moveJ(pts, 2.0, 10.0);
    c.advance(2s);
    r.setToolFrame("L_HAND");
  };
  auto nothing = [](R&, ManualClock&) {};
  struct Case {
    const char* name;
    std::function<void(R&, ManualClock&)> before;
    std::function<void(R&)> command;
    std::function<bool(R&, const std::vector<double>&)> shows;  // given the set-points before the command
  };
  const auto moved = [&](R& r, const std::vector<double>& sp) { return setpoints(r) != sp; };
  const Case cases[] = {
      {"moveJ", nothing,
       [](R& r) {
         std::vector<JointPoint> pts = {{"HEAD_Y", 0.3, 0}};
         r.moveJ(pts, 1.0, 5.0);
       },
       moved},
      {"moveL", bend,
       [](R& r) {
         const auto p = r.fk("PELVIS_S", "L_HAND");
         auto goal = p;
         goal.mutable_position()->set_z(p.position().z() + 0.03);
         r.moveL("PELVIS_S", "L_HAND", goal, 0.1, 0.5);
       },
       moved},
      {"speedJ", nothing,
       [](R& r) {
         std::string joint = "WAIST_Y";
         r.speedJ(joint, BACKWARD, 0.5, 5.0);
       },
       moved},
      {"speedL", bend, [](R& r) { r.speedL(Z, Z_POSITIVE, 0.1, 1.0); }, moved},
      {"torqueOff", nothing, [](R& r) { r.torqueOff(); },
       [](R& r, const std::vector<double>&) { return !stateOf(r, "L_ELBOW_P").power_on; }},
      {"torqueOn", [](R& r, ManualClock&) { r.torqueOff(); }, [](R& r) { r.torqueOn(); },
       [](R& r, const std::vector<double>&) { return stateOf(r, "L_ELBOW_P").power_on; }},
      {"eStop", nothing, [](R& r) { r.eStop(); }, nullptr},
      {"motor_temperature", nothing,
       [](R& r) {
         r.updateParams({"motor_temperature", "HEAD_P:95"});
       },
       [](R& r, const std::vector<double>&) { return !stateOf(r, "HEAD_P").is_ready; }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto clock = std::make_shared<ManualClock>();
    auto robot = makeRobot(clock);
    c.before(*robot, *clock);
    ASSERT_TRUE(clock->advanceUntil([&] { return robot->resting(); }, 600s, 50ms));
    const auto sp = setpoints(*robot);
    const auto ticks = robot->loopStats().ticks;
    if (c.shows) {
      EXPECT_FALSE(c.shows(*robot, sp));
    }
    c.command(*robot);
    clock->advance(20ms);
    EXPECT_GT(robot->loopStats().ticks, ticks);
    if (c.shows) {
      EXPECT_TRUE(c.shows(*robot, sp));
    }
  }
}

// The sample time of the joint states is the (system) time of the tick that
// read the feedback; at rest the feedback holds, so it is the present.
TEST(RobotRest, JointStatesCarryTheirSampleTime) {
  auto clock = std::make_shared<ManualClock>();
  auto robot = makeRobot(clock);
  auto sampled = [&] { return stateOf(*robot, "HEAD_Y").sample_time; };
  ASSERT_TRUE(clock->advanceUntil([&] { return robot->resting(); }, 600s, 50ms));
  EXPECT_EQ(sampled(), clock->toSystem(clock->now()));
  clock->advance(3s);
  EXPECT_EQ(sampled(), clock->toSystem(clock->now()));

  std::vector<JointPoint> pts = {{"HEAD_Y", 0.5, 0}};
  robot->moveJ(pts, 1.0, 5.0);
  const auto woken = clock->now();  // ticks from here on, every 4 ms
  struct Case {
    std::chrono::microseconds after;  // since the wake
    std::chrono::microseconds last_tick;
  };
  const Case cases[] = {{4000us, 4000us}, {5000us, 4000us}, {7999us, 4000us}, {8000us, 8000us}, {41000us, 40000us}};
  for (const auto& c : cases) {
    clock->advance(woken + c.after - clock->now());
    EXPECT_EQ(sampled(), clock->toSystem(woken + c.last_tick)) << c.after.count() << " us after the wake";
  }
}

TEST(RobotLifecycle, RefusesMotionBeforeInitAndJoinsWithoutStop) {
  auto clock = std::make_shared<ManualClock>();
  auto robot = makeRobot(clock, R"(<Humanoid id="body"/>)", false);
  std::vector<JointPoint> pts = {{"HEAD_Y", 0.2, 0}};
  expectRefused([&] { robot->moveJ(pts, 1.0, 1.0); }, {"robot body is not initialised"});
  robot->init();
  robot->init();  // idempotent
  robot->moveJ(pts, 1.0, 1.0);
  clock->advance(100ms);
  EXPECT_GT(stateOf(*robot, "HEAD_Y").target_position, 0.0);
  robot.reset();  // destroyed mid-motion without stop(): the loop leaves the clock
  clock->advance(100ms);
}

TEST(RobotSettings, InvalidAttributesAreRefusedNamingTheSetting) {
  const std::pair<const char*, const char*> cases[] = {
      {R"(<Humanoid id="r" rate_hz="100"/>)", "rate_hz"},
      {R"(<Humanoid id="r" deadman_ms="x"/>)", "deadman_ms"},
      {R"(<Humanoid id="r" limits_scale="0"/>)", "limits_scale"},
      {R"(<Humanoid id="r" tool_frame="CLAW"/>)", "CLAW"},
      {R"(<Humanoid id="r" max_move_s="0.5"/>)", "max_move_s"},
      {R"(<Humanoid id="r" rate="300"/>)", "unknown setting 'rate' (accepted: rate_hz, "},
  };
  auto clock = std::make_shared<ManualClock>();
  for (const auto& [xml, part] : cases) {
    expectRefused([&] { makeRobot(clock, xml, false); }, {"robot r", part});
  }
  auto ok = makeRobot(clock, R"(<Humanoid id="r" rate_hz="500" deadman_ms="100" tool_frame="R_HAND"/>)");
  EXPECT_EQ(ok->toolFrame(), "R_HAND");
  // A motion keeps the loop ticking: 100 ms at 500 Hz is 50 ticks.
  std::vector<JointPoint> pts = {{"HEAD_Y", 0.5, 0}};
  ok->moveJ(pts, 1.0, 5.0);
  EXPECT_TRUE(clock->advanceUntil([&] { return ok->loopStats().ticks > 50; }, 102ms));
}

// The rate comes from the attribute and changes live through updateParams.
TEST(RobotSettings, TheLoopTicksAtItsRate) {
  struct Case {
    const char* xml;
    const char* live;  // rate_hz set after init, if any
    double hz;
  };
  const Case cases[] = {
      {R"(<Humanoid id="r"/>)", nullptr, 250},
      {R"(<Humanoid id="r" rate_hz="500"/>)", nullptr, 500},
      {R"(<Humanoid id="r"/>)", "1000", 1000},
      {R"(<Humanoid id="r" rate_hz="1000"/>)", "200", 200},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.xml) + (c.live ? std::string(" then ") + c.live : ""));
    auto clock = std::make_shared<ManualClock>();
    auto robot = makeRobot(clock, c.xml);
    if (c.live) robot->updateParams({"rate_hz", c.live});
    std::vector<JointPoint> pts = {{"HEAD_Y", 1.0, 0}};
    robot->moveJ(pts, 0.5, 5.0);  // 2 s of motion
    clock->advance(20ms);
    const auto before = robot->loopStats();
    clock->advance(200ms);
    const auto after = robot->loopStats();
    EXPECT_NEAR(static_cast<double>(after.ticks - before.ticks), 0.2 * c.hz, 1.0);
    EXPECT_NEAR(after.measured_rate_hz, c.hz, 0.05 * c.hz);
  }
}

}  // namespace
}  // namespace tovak::device::test

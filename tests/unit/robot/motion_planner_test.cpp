// The online joint profile and the straight-line planner, checked without a
// control loop: the profile in simulated steps, the planner on the model.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <random>

#include "drivers/humanoid_robot/include/cartesian_planner.h"

namespace tovak::device::motion {
namespace {

// Whatever state a new command finds the set-point in — moving either way,
// faster than the new command's speed, at or beyond the target — the profile
// changes velocity by at most amax·dt per step (landing included), never runs
// faster than where it started or the new speed, and lands on the target at
// rest about when trapDuration promised. Steps vary like a loaded loop's.
TEST(TrapProfile, TakesOverFromAnyStateWithinTheLimits) {
  std::mt19937 rng(7);
  std::uniform_real_distribution<double> pos(-1.0, 1.0), vel(-2.0, 2.0), step(0.002, 0.02), unit(0.0, 1.0);
  const double amaxes[] = {1.0, 8.0, 15.0, 20.0};
  for (int trial = 0; trial < 4000; ++trial) {
    double p = pos(rng), v = vel(rng);
    const double target = trial % 10 == 0 ? p : pos(rng);  // some start on the target, moving
    const double vmax = 0.05 + 1.95 * unit(rng);
    const double amax = amaxes[trial % 4];
    const double bound = std::max(std::fabs(v), vmax);
    const double promised = trapDuration(p, v, target, vmax, amax);
    double t = 0;
    bool landed = false;
    while (!landed && t < promised + 1.0) {
      const double dt = step(rng);
      const double v_before = v;
      landed = stepTrap(p, v, target, vmax, amax, dt);
      t += dt;
      ASSERT_LE(std::fabs(v - v_before), amax * dt * (1 + 1e-6)) << "trial " << trial << " at t=" << t;
      ASSERT_LE(std::fabs(v), bound * (1 + 1e-12)) << "trial " << trial;
    }
    ASSERT_TRUE(landed) << "trial " << trial;
    EXPECT_EQ(p, target);
    EXPECT_EQ(v, 0.0);
    // Steps of up to 20 ms may settle a few steps late, never creep.
    EXPECT_LE(t, promised + 0.25) << "trial " << trial;
  }
}

TEST(TrapProfile, DurationsOfRestToRestAndMovingStarts) {
  struct Case {
    double p, v, target, vmax, amax, duration;
  };
  const Case cases[] = {
      {0, 0, 0, 1, 1, 0},    {0, 0, 2, 1, 1, 3},  // 1 s up, 1 s cruise, 1 s down
      {0, 0, 0.25, 1, 1, 1},                      // triangular: never reaches vmax
      {0, 1, 0.5, 1, 1, 1},                       // stops at 0.5 after 1 s, already there
      {0, 2, 0, 1, 4, 1.25},                      // brakes 0.5 s to 0.5, then 0.75 s back
  };
  for (const auto& c : cases) {
    EXPECT_NEAR(trapDuration(c.p, c.v, c.target, c.vmax, c.amax), c.duration, 1e-9)
        << c.p << " " << c.v << " -> " << c.target;
  }
  EXPECT_EQ(stopPosition(1.0, -2.0, 4.0), 0.5);
  // Speeds and accelerations that never arrive.
  EXPECT_GT(trapDuration(0, 0, 0.05, 1.0, 1e-300), 1e100);
  EXPECT_GT(trapDuration(0, 0, 0.05, 1e-300, 1.0), 1e100);
}

struct Planner : ::testing::Test {
  void SetUp() override {
    req.base = kin.linkIndex("PELVIS_S");
    req.link = kin.linkIndex("L_HAND");
    req.link_name = "L_HAND";
    const int n = static_cast<int>(kin.joints().size());
    req.q0 = Eigen::VectorXd::Zero(n);
    // A bent left arm, away from the straight-arm singularity.
    const std::pair<const char*, double> bent[] = {
        {"L_SHOULDER_P", -0.6}, {"L_SHOULDER_R", 0.3}, {"L_SHOULDER_Y", 0.2}, {"L_ELBOW_P", -1.2}, {"L_WRIST_P", 0.3}};
    for (const auto& [name, q] : bent) req.q0(kin.jointIndex(name)) = q;
    for (const auto& pj : kin.path(req.base, req.link))
      if (kin.joints()[static_cast<size_t>(pj.joint)].name.rfind("WAIST", 0) != 0) req.chain.push_back(pj);
    req.lower = Eigen::VectorXd::Constant(n, -3.0);
    req.upper = Eigen::VectorXd::Constant(n, 3.0);
    req.max_qd.assign(req.chain.size(), 3.0);
    req.max_qdd.assign(req.chain.size(), 20.0);
    req.max_rot_vel = 2.0;
    req.max_rot_acc = 10.0;
    req.acc = 0.5;
    start = kin.relative(req.q0, req.base, req.link);
    req.target = start;
    req.target.translation() += Eigen::Vector3d(0.02, -0.01, 0.04);  // 4.6 cm
  }
  Eigen::Isometry3d endPose(const LinePlan& plan) const {
    Eigen::VectorXd q = req.q0;
    for (size_t k = 0; k < req.chain.size(); ++k)
      q(req.chain[k].joint) = plan.table.back()(static_cast<Eigen::Index>(k));
    return kin.relative(q, req.base, req.link);
  }
  HumanoidKinematics kin;
  LineRequest req;
  Eigen::Isometry3d start;
};

// Normal speeds sample every 10 ms; slower moves keep the same number of
// samples with a wider spacing, so planning time and memory stay bounded
// however slow the move (uncapped, 1e-6 m/s would need 4.6 million samples).
TEST_F(Planner, SamplesEveryTenMillisecondsUpToAFixedCap) {
  struct Case {
    double vel;
    size_t samples;
  };
  const double d = 0.01 * std::sqrt(21.0);
  const Case cases[] = {
      {0.1, static_cast<size_t>(std::ceil((d / 0.1 + 0.1 / 0.5) / kPathSample))},
      {1e-3, kMaxPathSamples},
      {1e-6, kMaxPathSamples},
  };
  for (const auto& c : cases) {
    req.vel = c.vel;
    const auto plan = planLine(kin, req);
    EXPECT_EQ(plan.table.size(), c.samples + 1) << "vel " << c.vel;
    EXPECT_NEAR(plan.dt * static_cast<double>(c.samples), plan.duration, 1e-9);
    EXPECT_NEAR(plan.duration, lineDuration(start, req.target, c.vel, req.acc, 2.0, 10.0), 1e-12);
    EXPECT_LT((endPose(plan).translation() - req.target.translation()).norm(), 1e-3) << "vel " << c.vel;
  }
  // Already there: one entry, nothing to move.
  req.target = start;
  req.vel = 0.1;
  EXPECT_EQ(planLine(kin, req).table.size(), 1u);
}

TEST_F(Planner, RefusesAPathBeyondAJointsLimits) {
  req.vel = 0.5;
  req.acc = 5.0;
  struct Case {
    double max_qd, max_qdd;
    const char* text;
  };
  const Case cases[] = {
      {0.05, 20.0, "rad/s, above its limit 0.05 rad/s"},
      {3.0, 0.5, "to accelerate at"},
  };
  for (const auto& c : cases) {
    req.max_qd.assign(req.chain.size(), c.max_qd);
    req.max_qdd.assign(req.chain.size(), c.max_qdd);
    try {
      planLine(kin, req);
      ADD_FAILURE() << "accepted; expected " << c.text;
    } catch (const std::runtime_error& e) {
      EXPECT_NE(std::string(e.what()).find(c.text), std::string::npos) << e.what();
    }
  }
}

// One jog step from the bent arm: towards a pose within reach of one step it
// arrives and does not stall; towards one beyond the joints' speed it moves
// each joint at most max_qd·dt and stalls; with every joint held at a limit
// nothing moves and it stalls.
TEST_F(Planner, AJogStepKeepsEveryJointWithinItsSpeedAndLimits) {
  JogRequest jog;
  jog.base = req.base;
  jog.link = req.link;
  jog.chain = req.chain;
  jog.stall_pos = 5e-3;
  jog.stall_rot = 5e-2;
  const double dt = 0.004;
  struct Case {
    const char* name;
    Eigen::Vector3d offset;  // of the desired tool position
    double max_qd;
    bool pinned;  // every chain joint's limits are its present position
    bool stalled;
  };
  const Case cases[] = {
      {"a small step", {0.0, 0.0, 0.0005}, 3.0, false, false},
      {"beyond the joint speed", {0.0, 0.0, 0.05}, 0.5, false, true},
      {"against the limits", {0.0, 0.0, 0.02}, 3.0, true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    jog.max_qd.assign(jog.chain.size(), c.max_qd);
    jog.lower.assign(jog.chain.size(), -3.0);
    jog.upper.assign(jog.chain.size(), 3.0);
    for (size_t k = 0; c.pinned && k < jog.chain.size(); ++k) jog.lower[k] = jog.upper[k] = req.q0(jog.chain[k].joint);
    Eigen::Isometry3d desired = start;
    desired.translation() += c.offset;
    const auto r = jogStep(kin, req.q0, desired, jog, dt);
    for (size_t k = 0; k < jog.chain.size(); ++k) {
      const int j = jog.chain[k].joint;
      EXPECT_LE(std::fabs(r.q(j) - req.q0(j)), c.max_qd * dt + 1e-12) << k;
      EXPECT_LE(r.q(j), jog.upper[k]) << k;
      EXPECT_GE(r.q(j), jog.lower[k]) << k;
    }
    for (Eigen::Index j = 0; j < r.q.size(); ++j) {
      const bool in_chain = std::any_of(jog.chain.begin(), jog.chain.end(),
                                        [&](const HumanoidKinematics::PathJoint& pj) { return pj.joint == j; });
      if (!in_chain) {
        EXPECT_EQ(r.q(j), req.q0(j)) << j;
      }
    }
    EXPECT_EQ(r.stalled, c.stalled);
    EXPECT_TRUE(r.reached.isApprox(kin.relative(r.q, jog.base, jog.link), 1e-12));
    if (!c.stalled) {
      EXPECT_LT((r.reached.translation() - desired.translation()).norm(), 1e-4);
    }
  }
}

// The twist ramps by at most rate·dt and lands exactly on its goal.
TEST(JogTwist, RampsTowardsItsGoalAtTheGivenRate) {
  Twist goal = Twist::Zero();
  goal(2) = 0.1;
  Twist t = Twist::Zero();
  int steps = 0;
  while (t != goal && steps < 1000) {
    const Twist next = rampTwist(t, goal, 1.0, 0.004);
    EXPECT_LE((next - t).norm(), 1.0 * 0.004 + 1e-15);
    t = next;
    ++steps;
  }
  EXPECT_EQ(t, goal);
  EXPECT_EQ(steps, 25);  // 0.1 m/s at 1 m/s² in 4 ms steps
  Eigen::Isometry3d pose = Eigen::Isometry3d::Identity();
  integrateTwist(pose, goal, 0.5);
  EXPECT_TRUE(pose.translation().isApprox(Eigen::Vector3d(0, 0, 0.05)));
  EXPECT_TRUE(pose.linear().isIdentity());
}

}  // namespace
}  // namespace tovak::device::motion

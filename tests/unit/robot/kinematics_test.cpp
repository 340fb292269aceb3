// The kinematic model: Euler convention, relative poses, Jacobian and IK.
#include <gtest/gtest.h>

#include <random>

#include "drivers/humanoid_robot/include/humanoid_kinematics.h"

namespace tovak::device {
namespace {

// Both directions of the Euler convention are checked: building a rotation from three angles, and
// reading the same angles back from that rotation.
TEST(Euler, RotationIsRzRyRxAndRoundTrips) {
  // Extrinsic x-y-z: a pure yaw of 90° turns x into y.
  EXPECT_TRUE((rotationFromEuler(0, 0, M_PI / 2) * Eigen::Vector3d::UnitX()).isApprox(Eigen::Vector3d::UnitY(), 1e-12));
  // Roll applied first, then pitch: R = Ry(ry)·Rx(rx) for rz = 0.
  const Eigen::Matrix3d expect =
      (Eigen::AngleAxisd(0.3, Eigen::Vector3d::UnitY()) * Eigen::AngleAxisd(0.2, Eigen::Vector3d::UnitX()))
          .toRotationMatrix();
  // With rz = 0 the product reduces to Ry(0.3)·Rx(0.2), so swapping the order of the roll and
  // pitch factors would fail here even though the yaw check above passes.
  EXPECT_TRUE(rotationFromEuler(0.2, 0.3, 0).isApprox(expect, 1e-12));
  // The cases include angles close to ±π (−3.0, 2.9) and the zero rotation; all pitches (−0.2,
  // 1.2, 0, −1.5) stay inside (−π/2, π/2), where the angles come back unchanged.
  const Eigen::Vector3d cases[] = {{0.1, -0.2, 0.3}, {-3.0, 1.2, 2.9}, {0, 0, 0}, {1.0, -1.5, -2.0}};
  for (const auto& c : cases) {
    EXPECT_TRUE(eulerFromRotation(rotationFromEuler(c.x(), c.y(), c.z())).isApprox(c, 1e-9)) << c.transpose();
  }
  // Gimbal lock: the angles differ but the rotation is the same.
  const Eigen::Matrix3d r = rotationFromEuler(0.4, M_PI / 2, 0.1);
  // At pitch π/2 the roll and yaw are not separately determined, so e need not equal (0.4, π/2,
  // 0.1); only the rebuilt rotation is compared.
  const Eigen::Vector3d e = eulerFromRotation(r);
  EXPECT_TRUE(rotationFromEuler(e.x(), e.y(), e.z()).isApprox(r, 1e-9));
}

// Each test gets a fresh model; randomQ draws every joint uniformly in [−span, span], with the
// vector sized from the model's own joint count.
struct Kin : ::testing::Test {
  HumanoidKinematics kin;
  Eigen::VectorXd randomQ(std::mt19937& rng, double span = 0.8) {
    std::uniform_real_distribution<double> d(-span, span);
    Eigen::VectorXd q(static_cast<Eigen::Index>(kin.joints().size()));
    for (auto i = 0; i < q.size(); ++i) q(i) = d(rng);
    return q;
  }
};

TEST_F(Kin, NamesAndZeroPose) {
  EXPECT_EQ(kin.joints().size(), 18u);
  EXPECT_EQ(kin.jointNames().front(), "L_SHOULDER_P");
  EXPECT_GE(kin.linkIndex("L_HAND"), 0);
  EXPECT_GE(kin.linkIndex("HEAD"), 0);
  // Link lookup is case-sensitive and returns −1 for an unknown name; the other tests rely on
  // known links giving an index ≥ 0.
  EXPECT_EQ(kin.linkIndex("l_hand"), -1);
  const Eigen::VectorXd q = Eigen::VectorXd::Zero(18);
  // At q = 0 every joint sits at its zero angle, so the hand pose is just the fixed offsets
  // between PELVIS_S and L_HAND.
  const auto hand = kin.relative(q, kin.linkIndex("PELVIS_S"), kin.linkIndex("L_HAND"));
  // Arm hanging straight down from the left shoulder.
  EXPECT_NEAR(hand.translation().x(), 0.0, 1e-12);
  EXPECT_NEAR(hand.translation().y(), 0.24, 1e-12);
  // The vertical offsets sum to 0.10 + 0.08 + 0.32 − 0.64 = −0.14, so the hand ends 0.14 m below
  // PELVIS_S.
  EXPECT_NEAR(hand.translation().z(), 0.10 + 0.08 + 0.32 - 0.64, 1e-12);
}

TEST_F(Kin, RelativePosesCompose) {
  std::mt19937 rng(7);
  const auto q = randomQ(rng);
  const int a = kin.linkIndex("L_HAND"), b = kin.linkIndex("R_FOREARM"), c = kin.linkIndex("HEAD");
  // The first check is that a→b followed by b→a gives the identity; the second is that going a→b→c
  // equals a→c. The links lie on different branches, so paths through the tree's branch points are
  // covered.
  EXPECT_TRUE((kin.relative(q, a, b) * kin.relative(q, b, a)).isApprox(Eigen::Isometry3d::Identity(), 1e-12));
  EXPECT_TRUE((kin.relative(q, a, b) * kin.relative(q, b, c)).isApprox(kin.relative(q, a, c), 1e-12));
}

// The analytic Jacobian must match finite differences, including for a base
// that itself hangs below joints (R_HAND as base of L_HAND).
TEST_F(Kin, JacobianMatchesFiniteDifferences) {
  std::mt19937 rng(11);
  const std::pair<const char*, const char*> cases[] = {
      {"PELVIS_S", "L_HAND"}, {"R_HAND", "L_HAND"}, {"HEAD", "R_WRIST_2"}, {"TORSO", "HEAD_CAMERA"}};
  for (const auto& [bn, ln] : cases) {
    const int b = kin.linkIndex(bn), l = kin.linkIndex(ln);
    const auto q = randomQ(rng);
    // path(b, l) lists the joints between the two links, and jacobian returns one column per path
    // entry, in the same order.
    const auto path = kin.path(b, l);
    ASSERT_FALSE(path.empty()) << bn << " " << ln;
    const Eigen::MatrixXd jac = kin.jacobian(q, b, l, path);
    // With h = 1e-6 the forward difference is accurate to roughly 1e-6, well inside the 1e-4
    // relative tolerance used below.
    const double h = 1e-6;
    for (size_t c = 0; c < path.size(); ++c) {
      Eigen::VectorXd qp = q;
      qp(path[c].joint) += h;
      const Eigen::Matrix<double, 6, 1> d =
          HumanoidKinematics::poseError(kin.relative(q, b, l), kin.relative(qp, b, l)) / h;
      EXPECT_TRUE(d.isApprox(jac.col(static_cast<Eigen::Index>(c)), 1e-4))
          << bn << "->" << ln << " joint " << kin.joints()[static_cast<size_t>(path[c].joint)].name << "\n"
          << d.transpose() << "\n"
          << jac.col(static_cast<Eigen::Index>(c)).transpose();
    }
  }
}

TEST_F(Kin, PathExcludesJointsAboveBoth) {
  const auto path = kin.path(kin.linkIndex("TORSO"), kin.linkIndex("L_HAND"));
  EXPECT_EQ(path.size(), 7u);
  // Exactly 7 joints lie between TORSO and L_HAND, and every one has moves_link set.
  for (const auto& pj : path) EXPECT_TRUE(pj.moves_link);
}

TEST_F(Kin, IkReachesPosesOfRandomPostures) {
  std::mt19937 rng(3);
  const int b = kin.linkIndex("PELVIS_S"), l = kin.linkIndex("L_HAND");
  std::vector<HumanoidKinematics::PathJoint> arm;
  // rfind(prefix, 0) == 0 is a prefix test, so only joints named "L_…" are solved for; any other
  // path joints keep their seed values.
  for (const auto& pj : kin.path(b, l))
    if (kin.joints()[static_cast<size_t>(pj.joint)].name.rfind("L_", 0) == 0) arm.push_back(pj);
  // Goals lie within ±0.6 rad, the elbow is at −1.0, and seeds add 0.15, so the ±2.5 rad limits
  // never constrain the known solution.
  const Eigen::VectorXd lower = Eigen::VectorXd::Constant(18, -2.5), upper = Eigen::VectorXd::Constant(18, 2.5);
  for (int k = 0; k < 10; ++k) {
    Eigen::VectorXd goal_q = randomQ(rng, 0.6);
    goal_q(kin.jointIndex("L_ELBOW_P")) = -1.0;  // away from the straight-arm singularity
    const auto target = kin.relative(goal_q, b, l);
    Eigen::VectorXd seed = goal_q;
    // Starting 0.15 rad from a posture known to reach the target means a solution exists near the
    // seed.
    for (const auto& pj : arm) seed(pj.joint) += 0.15;
    const auto r = kin.solveIk(seed, b, l, target, arm, lower, upper);
    EXPECT_LT(r.position_error, 1e-5) << k;
    EXPECT_LT(r.orientation_error, 1e-4) << k;
    // The returned q must itself reproduce the target, not just report small errors.
    EXPECT_TRUE(kin.relative(r.q, b, l).isApprox(target, 1e-4));
  }
}

}  // namespace
}  // namespace tovak::device

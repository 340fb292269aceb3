// The real server with its simulated humanoid, driven through the generated client.
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <functional>
#include <thread>

#include "tests/support/grpc_test_utils.h"
#include "tests/support/rpc.h"
#include "tests/support/server_process.h"
#include "tests/support/wait.h"
#include "tovak/api/humanoid_robot_service.grpc.pb.h"
#include "tovak/api/speaker_service.grpc.pb.h"
#include "tovak/api/system_service.grpc.pb.h"

namespace {

using namespace std::chrono_literals;
using namespace tovak::api;

using tovak::test::waitFor;

struct RobotE2E : ::testing::Test {
  void SetUp() override {
    tovak::test::TestConfig cfg;
    cfg.robot = R"(<Humanoid id="humanoid" deadman_ms="200" max_move_s="60"/>)";
    cfg.microphone = cfg.speaker = cfg.biohead = cfg.monitors = cfg.cameras = cfg.hands = "";
    server = std::make_unique<tovak::test::ServerProcess>(cfg);
    ASSERT_TRUE(server->waitListening()) << server->err();
    stub = HumanoidRobotService::NewStub(tovak::test::makeChannel(server->port()));
  }

  std::map<std::string, std::pair<double, double>> joints() {
    grpc::ClientContext ctx;
    auto req = tovak::test::request<JointRequest>("humanoid");
    JointResponse resp;
    const auto st = stub->getJointState(&ctx, req, &resp);
    EXPECT_TRUE(st.ok()) << st.error_message();
    std::map<std::string, std::pair<double, double>> out;
    for (const auto& s : resp.state()) out[s.name(0)] = {s.position(0), s.velocity(0)};
    return out;
  }
  grpc::Status moveJ(const std::vector<std::pair<std::string, double>>& targets, double vel = 1.5, double acc = 6) {
    grpc::ClientContext ctx;
    auto req = tovak::test::request<MoveJ_Request>("humanoid");
    for (const auto& [n, q] : targets) {
      auto* c = req.add_cmds();
      c->set_joint_name(n);
      c->set_rad(q);
    }
    req.set_vel(vel);
    req.set_acc(acc);
    MoveJ_Response resp;
    return stub->moveJ(&ctx, req, &resp);
  }
  bool settledAt(const std::vector<std::pair<std::string, double>>& targets, double tol) {
    const auto j = joints();
    for (const auto& [n, q] : targets) {
      const auto it = j.find(n);
      if (it == j.end() || std::fabs(it->second.first - q) > tol || std::fabs(it->second.second) > 1e-3) return false;
    }
    return true;
  }
  // Every joint has stopped (what is left of a move is below what a pose query shows).
  bool atRest() {
    for (const auto& [name, qv] : joints()) {
      if (std::fabs(qv.second) > 1e-5) return false;
    }
    return true;
  }
  grpc::Status moveL(const Pose3D& target, double vel, double acc = 0.5) {
    grpc::ClientContext ctx;
    auto req = tovak::test::request<MoveL_Request>("humanoid");
    req.set_ee_link("L_HAND");
    *req.mutable_targetpose() = target;
    req.set_vel(vel);
    req.set_acc(acc);
    MoveL_Response resp;
    return stub->moveL(&ctx, req, &resp);
  }
  GetPose_Response pose(const std::string& base, const std::string& link) {
    grpc::ClientContext ctx;
    auto req = tovak::test::request<GetPose_Request>("humanoid");
    req.set_base_link(base);
    req.set_ee_link(link);
    GetPose_Response resp;
    EXPECT_TRUE(stub->getPose(&ctx, req, &resp).ok());
    return resp;
  }
  grpc::Status torque(bool on) {
    grpc::ClientContext ctx;
    CommandHeader_Request req;
    req.set_device_id("humanoid");
    CommandHeader_Feedback resp;
    return on ? stub->torqueOn(&ctx, req, &resp) : stub->torqueOff(&ctx, req, &resp);
  }

  std::unique_ptr<tovak::test::ServerProcess> server;
  std::unique_ptr<HumanoidRobotService::Stub> stub;
};

TEST_F(RobotE2E, MoveJConvergesWithMotionReportedOnTheWay) {
  const auto start = joints();
  EXPECT_EQ(start.size(), 16u);  // 18 joints, waist left out
  EXPECT_EQ(start.count("WAIST_P"), 0u);
  EXPECT_EQ(start.count("L_ELBOW_P"), 1u);

  const std::vector<std::pair<std::string, double>> targets = {{"L_ELBOW_P", -1.5707963}, {"R_SHOULDER_P", -0.7}};
  ASSERT_TRUE(moveJ(targets, 0.5, 2.0).ok());
  // The call returned long before the motion (about 3.4 s) could end.
  EXPECT_GT(std::fabs(joints()["L_ELBOW_P"].first + 1.5707963), 0.3);
  double max_v = 0;
  ASSERT_TRUE(waitFor(
      [&] {
        max_v = std::max(max_v, std::fabs(joints()["L_ELBOW_P"].second));
        return settledAt(targets, 2e-3);
      },
      20s));
  EXPECT_GT(max_v, 0.2);
  EXPECT_LT(max_v, 0.6);
}

TEST_F(RobotE2E, PoseAndLinearMoveAgree) {
  const std::vector<std::pair<std::string, double>> bent = {
      {"L_SHOULDER_P", -0.6}, {"L_SHOULDER_R", 0.3}, {"L_ELBOW_P", -1.2}, {"L_WRIST_P", 0.3}};
  ASSERT_TRUE(moveJ(bent).ok());
  ASSERT_TRUE(waitFor([&] { return settledAt(bent, 2e-3); }, 10s));
  ASSERT_TRUE(waitFor([&] { return atRest(); }));
  const auto p0 = pose("PELVIS_S", "L_HAND").pose();

  grpc::ClientContext ctx;
  auto req = tovak::test::request<MoveL_Request>("humanoid");
  req.set_ee_link("L_HAND");
  *req.mutable_targetpose() = p0;
  req.mutable_targetpose()->set_z(p0.z() + 0.04);
  req.mutable_targetpose()->set_x(p0.x() - 0.02);
  req.set_vel(0.1);
  req.set_acc(0.5);
  MoveL_Response resp;
  const auto st = stub->moveL(&ctx, req, &resp);
  ASSERT_TRUE(st.ok()) << st.error_message();
  ASSERT_TRUE(waitFor(
      [&] {
        const auto p = pose("PELVIS_S", "L_HAND").pose();
        return std::fabs(p.z() - (p0.z() + 0.04)) < 1e-3 && std::fabs(p.x() - (p0.x() - 0.02)) < 1e-3;
      },
      10s));
  ASSERT_TRUE(waitFor([&] { return atRest(); }));
  const auto p1 = pose("PELVIS_S", "L_HAND").pose();
  EXPECT_NEAR(p1.y(), p0.y(), 1e-3);
  EXPECT_NEAR(p1.rx(), p0.rx(), 1e-2);
  EXPECT_NEAR(p1.ry(), p0.ry(), 1e-2);
  EXPECT_NEAR(p1.rz(), p0.rz(), 1e-2);
  // The inverse query is the inverse transform: same distance.
  const auto back = pose("L_HAND", "PELVIS_S").pose();
  EXPECT_NEAR(std::hypot(back.x(), back.y(), back.z()), std::hypot(p1.x(), p1.y(), p1.z()), 1e-6);
}

TEST_F(RobotE2E, EndlessMovesAreRefusedAndARunningMoveIsTakenOver) {
  const std::vector<std::pair<std::string, double>> bent = {
      {"L_SHOULDER_P", -0.6}, {"L_SHOULDER_R", 0.3}, {"L_ELBOW_P", -1.2}, {"L_WRIST_P", 0.3}};
  ASSERT_TRUE(moveJ(bent).ok());
  ASSERT_TRUE(waitFor([&] { return settledAt(bent, 2e-3); }, 10s));
  const auto p0 = pose("PELVIS_S", "L_HAND").pose();

  // 5 cm at 1 µm/s: refused at once, naming the duration and the configured limit.
  auto up = p0;
  up.set_z(p0.z() + 0.05);
  auto st = moveL(up, 1e-6);
  EXPECT_EQ(st.error_code(), grpc::StatusCode::INTERNAL);
  EXPECT_NE(st.error_message().find(" s at 1e-06 m/s"), std::string::npos) << st.error_message();
  EXPECT_NE(st.error_message().find("max_move_s = 60 s"), std::string::npos) << st.error_message();

  // A slow move under way is corrected by a new one.
  ASSERT_TRUE(moveL(up, 0.01).ok());
  ASSERT_TRUE(waitFor([&] { return std::fabs(joints()["L_ELBOW_P"].second) > 0.01; }, 5s));
  auto aside = p0;
  aside.set_x(p0.x() + 0.03);
  st = moveL(aside, 0.1);
  ASSERT_TRUE(st.ok()) << st.error_message();
  EXPECT_TRUE(waitFor(
      [&] {
        const auto p = pose("PELVIS_S", "L_HAND").pose();
        return std::fabs(p.x() - aside.x()) < 1e-3 && std::fabs(p.z() - aside.z()) < 1e-3;
      },
      10s));
}

TEST_F(RobotE2E, RefusalsArriveAsInternalWithTheirText) {
  auto st = moveJ({{"L_ELBOW_P", 1.0}});
  EXPECT_EQ(st.error_code(), grpc::StatusCode::INTERNAL);
  EXPECT_NE(st.error_message().find("L_ELBOW_P"), std::string::npos) << st.error_message();
  st = moveJ({{"ELBOW", -1.0}});
  EXPECT_NE(st.error_message().find("unknown joint 'ELBOW'"), std::string::npos) << st.error_message();

  grpc::ClientContext ctx;
  auto far = tovak::test::request<MoveL_Request>("humanoid");
  far.set_ee_link("R_HAND");
  far.mutable_targetpose()->set_x(2.0);
  far.set_vel(0.1);
  far.set_acc(0.5);
  MoveL_Response resp;
  st = stub->moveL(&ctx, far, &resp);
  EXPECT_EQ(st.error_code(), grpc::StatusCode::INTERNAL);
  EXPECT_NE(st.error_message().find("out of reach"), std::string::npos) << st.error_message();

  ASSERT_TRUE(torque(false).ok());
  st = moveJ({{"L_ELBOW_P", -1.0}});
  EXPECT_EQ(st.error_code(), grpc::StatusCode::INTERNAL);
  EXPECT_NE(st.error_message().find("torque is off"), std::string::npos) << st.error_message();
  ASSERT_TRUE(torque(true).ok());
  EXPECT_TRUE(moveJ({{"L_ELBOW_P", -1.0}}).ok());
}

TEST_F(RobotE2E, JogStopsSoonAfterTheLastCall) {
  auto jog = [&] {
    grpc::ClientContext ctx;
    auto req = tovak::test::request<SpeedJ_Request>("humanoid");
    req.set_joint_name("HEAD_Y");
    req.set_dir(FORWARD);
    req.set_vel(0.8);
    req.set_acc(8.0);
    SpeedJ_Response resp;
    return stub->speedJ(&ctx, req, &resp);
  };
  const auto end = std::chrono::steady_clock::now() + 500ms;
  while (std::chrono::steady_clock::now() < end) {
    ASSERT_TRUE(jog().ok());
    // A client holding a jog key repeats the call; the pace is what is being tested.
    std::this_thread::sleep_for(50ms);
  }
  const auto last = std::chrono::steady_clock::now();
  // The motor overshoots the braked set-point by a few mrad and swings back, so
  // its velocity passes through zero at the peak: only a velocity that stays
  // below what a pose query shows (as in atRest) means the joint has stopped.
  ASSERT_TRUE(waitFor([&] { return std::fabs(joints()["HEAD_Y"].second) < 1e-5; }, 5s));
  // Window 200 ms plus braking and settling (~0.55 s here); loose, since each
  // poll is an RPC on a shared machine.
  EXPECT_LT(std::chrono::steady_clock::now() - last, 2s);
  const double q = joints()["HEAD_Y"].first;
  EXPECT_GT(q, 0.1);
  // Real time has to pass to show that the joint stays where it stopped.
  std::this_thread::sleep_for(300ms);
  EXPECT_NEAR(joints()["HEAD_Y"].first, q, 1e-3);
}

// A simulation step that throws stops that robot only: its calls fail naming
// it and the exception, the stops still answer, other devices and the
// process go on.
TEST(RobotFaultE2E, AThrowingSimulationStepFaultsThatRobotOnly) {
  tovak::test::TestConfig cfg;
  cfg.robot = R"(<Humanoid id="humanoid"/>)";
  cfg.microphone = cfg.biohead = cfg.monitors = cfg.cameras = cfg.hands = "";
  tovak::test::ServerProcess server(cfg);
  ASSERT_TRUE(server.waitListening()) << server.err();
  auto channel = tovak::test::makeChannel(server.port());
  auto robot = HumanoidRobotService::NewStub(channel);
  auto system = SystemService::NewStub(channel);
  auto speaker = SpeakerService::NewStub(channel);
  {
    grpc::ClientContext ctx;
    auto req = tovak::test::request<UpdateParamsCommand_Request>("humanoid");
    auto* p = req.add_params();
    p->set_param_name("fault");
    p->set_string_value("step:model diverged");
    UpdateParamsCommand_Feedback resp;
    ASSERT_TRUE(system->UpdateParams(&ctx, req, &resp).ok());
    ASSERT_TRUE(resp.header().success()) << resp.header().error_message();
  }
  auto moveJ = [&] {
    grpc::ClientContext ctx;
    auto req = tovak::test::request<MoveJ_Request>("humanoid");
    auto* c = req.add_cmds();
    c->set_joint_name("HEAD_Y");
    c->set_rad(0.2);
    req.set_vel(1.0);
    req.set_acc(5.0);
    MoveJ_Response resp;
    return robot->moveJ(&ctx, req, &resp);
  };
  moveJ();  // wakes the control loop, whose next step throws
  const std::string text = "simulation of humanoid stopped: model diverged";
  grpc::Status refused;
  EXPECT_TRUE(waitFor(
      [&] {
        refused = moveJ();
        return refused.error_message() == text;
      },
      5s))
      << refused.error_message() << "\n"
      << server.err();
  EXPECT_EQ(refused.error_code(), grpc::StatusCode::INTERNAL);
  {
    grpc::ClientContext ctx;
    auto req = tovak::test::request<JointRequest>("humanoid");
    JointResponse resp;
    const grpc::Status st = robot->getJointState(&ctx, req, &resp);
    EXPECT_EQ(st.error_message(), text);
  }
  // The speaker, the stops and the process go on.
  {
    grpc::ClientContext ctx;
    auto req = tovak::test::request<GetSpeakerVolumeCommand_Request>("speaker");
    GetSpeakerVolumeCommand_Feedback resp;
    ASSERT_TRUE(speaker->GetVolume(&ctx, req, &resp).ok());
    EXPECT_TRUE(resp.header().success()) << resp.header().error_message();
  }
  {
    grpc::ClientContext ctx;
    StopAllCommand_Feedback resp;
    ASSERT_TRUE(system->StopAll(&ctx, StopAllCommand_Request(), &resp).ok());
    EXPECT_TRUE(resp.header().success()) << resp.header().error_message();
  }
  EXPECT_NE(server.err().find("[SimLoop]: robot humanoid: the simulation step threw: model diverged"),
            std::string::npos)
      << server.err();
  server.stop();
  EXPECT_EQ(server.waitExit(), 0);
}

}  // namespace

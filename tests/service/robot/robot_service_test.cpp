// HumanoidRobotService over a real channel, against a recording fake robot.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <mutex>
#include <thread>

#include "device_manager/include/device_manager.h"
#include "service/grpc/include/grpc_humanoid_robot_service.h"
#include "tests/support/fake_devices.h"
#include "tests/support/grpc_test_utils.h"
#include "tests/support/rpc.h"

namespace tovak::service {
namespace {

using namespace tovak::api;

using tovak::test::FakeRobot;

// Builds a joint state for the fake to report; only name, position and velocity are expected back
// in the reply.
tovak::device::JointState jointState(const std::string& name, double q, double qd) {
  tovak::device::JointState s;
  s.name = name;
  s.position = q;
  s.velocity = qd;
  s.current = 9.9;  // not sent
  return s;
}

// Each test registers a new fake robot under "robot" only, so any other id fails lookup as not
// found.
struct RobotService : ::testing::Test {
  void SetUp() override {
    robot = std::make_shared<FakeRobot>();
    // Registered through the AbstractRobot base, while the test keeps the FakeRobot pointer to
    // read its recorded fields.
    tovak::device::DeviceManager::createForTesting({{"robot", std::shared_ptr<tovak::device::AbstractRobot>(robot)}});
    service = std::make_unique<gRPCHumanoidRobotServiceImpl>();
    server = std::make_unique<tovak::test::InProcessServer>(std::vector<grpc::Service*>{service.get()});
    stub = HumanoidRobotService::NewStub(server->channel());
  }
  void TearDown() override {
    // Stop the server first, then empty the device manager so the next test starts with no
    // devices.
    server.reset();
    tovak::device::DeviceManager::createForTesting({});
  }
  std::shared_ptr<FakeRobot> robot;
  std::unique_ptr<gRPCHumanoidRobotServiceImpl> service;
  std::unique_ptr<tovak::test::InProcessServer> server;
  std::unique_ptr<HumanoidRobotService::Stub> stub;
};

struct Outcome {
  grpc::Status status;
  CommandHeader_Feedback header;
};

// Every RPC made on the service object itself: gRPC sends no response body
// with a non-OK status, so only this shows the feedback header of a failure
// (the status a client sees is checked in tests/service/handler).
std::vector<std::pair<std::string, std::function<Outcome(gRPCHumanoidRobotServiceImpl&, const std::string&)>>>
allDirectCalls() {
  using Svc = gRPCHumanoidRobotServiceImpl;
  // Each entry sets only the device id; every other field keeps its default, since these calls are
  // expected to fail.
  return {
      {"torqueOff",
       [](Svc& s, const std::string& id) {
         CommandHeader_Request req;
         req.set_device_id(id);
         CommandHeader_Feedback resp;
         // A null ServerContext, since the call is made on the service object directly.
         auto st = s.torqueOff(nullptr, &req, &resp);
         return Outcome{st, resp};
       }},
      {"torqueOn",
       [](Svc& s, const std::string& id) {
         CommandHeader_Request req;
         req.set_device_id(id);
         CommandHeader_Feedback resp;
         auto st = s.torqueOn(nullptr, &req, &resp);
         return Outcome{st, resp};
       }},
      {"moveJ",
       [](Svc& s, const std::string& id) {
         auto req = tovak::test::request<MoveJ_Request>(id);
         MoveJ_Response resp;
         auto st = s.moveJ(nullptr, &req, &resp);
         return Outcome{st, resp.header()};
       }},
      {"moveL",
       [](Svc& s, const std::string& id) {
         auto req = tovak::test::request<MoveL_Request>(id);
         MoveL_Response resp;
         auto st = s.moveL(nullptr, &req, &resp);
         return Outcome{st, resp.header()};
       }},
      {"speedJ",
       [](Svc& s, const std::string& id) {
         auto req = tovak::test::request<SpeedJ_Request>(id);
         SpeedJ_Response resp;
         auto st = s.speedJ(nullptr, &req, &resp);
         return Outcome{st, resp.header()};
       }},
      {"speedL",
       [](Svc& s, const std::string& id) {
         auto req = tovak::test::request<SpeedL_Request>(id);
         SpeedL_Response resp;
         auto st = s.speedL(nullptr, &req, &resp);
         return Outcome{st, resp.header()};
       }},
      {"getJointState",
       [](Svc& s, const std::string& id) {
         auto req = tovak::test::request<JointRequest>(id);
         JointResponse resp;
         auto st = s.getJointState(nullptr, &req, &resp);
         return Outcome{st, resp.header()};
       }},
      {"getPose",
       [](Svc& s, const std::string& id) {
         auto req = tovak::test::request<GetPose_Request>(id);
         GetPose_Response resp;
         auto st = s.getPose(nullptr, &req, &resp);
         return Outcome{st, resp.header()};
       }},
  };
}

TEST_F(RobotService, FailedCallsFillTheHeaderWithTheStatusText) {
  // Two passes: the unknown id "ghost" fails at lookup; "robot" fails inside the driver because
  // every robot call throws.
  for (const std::string fail : {"", "driver exploded"}) {
    // Installed once and left in place for the rest of the test.
    if (!fail.empty()) robot->onCall(tovak::test::throws(fail));
    const std::string id = fail.empty() ? "ghost" : "robot";
    for (const auto& [rpc, call] : allDirectCalls()) {
      const Outcome o = call(*service, id);
      // Both kinds of failure map to INTERNAL; the header repeats the status text and carries a
      // timestamp.
      EXPECT_EQ(o.status.error_code(), grpc::StatusCode::INTERNAL) << rpc;
      EXPECT_FALSE(o.header.success()) << rpc;
      EXPECT_EQ(o.header.error_message(), o.status.error_message()) << rpc;
      EXPECT_EQ(o.header.error_message(), fail.empty() ? "[DeviceManager]: Device ID ghost not found." : fail) << rpc;
      EXPECT_GT(o.header.timestamp().seconds(), 0) << rpc;
    }
  }
}

TEST_F(RobotService, MoveJPassesPointsInOrderAndUnchanged) {
  grpc::ClientContext ctx;
  auto req = tovak::test::request<MoveJ_Request>("robot");
  // Values that would show reordering or precision loss: EXPECT_EQ compares doubles exactly, so
  // 1.5707963 or 3.0e-7 passed through a float would not match.
  const std::tuple<const char*, double, double> cmds[] = {
      {"R_WRIST_R", 1.5707963, 0.25}, {"L_ELBOW_P", -0.5, 0.0}, {"HEAD_Y", 3.0e-7, 1.75}};
  for (const auto& [n, rad, vel] : cmds) {
    auto* c = req.add_cmds();
    c->set_joint_name(n);
    c->set_rad(rad);
    c->set_vel(vel);
  }
  req.set_vel(0.8);
  req.set_acc(2.5);
  MoveJ_Response resp;
  ASSERT_TRUE(stub->moveJ(&ctx, req, &resp).ok());
  // One robot point per command, in request order.
  ASSERT_EQ(robot->points.size(), 3u);
  for (size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(robot->points[i].joint_name, std::get<0>(cmds[i]));
    EXPECT_EQ(robot->points[i].rad, std::get<1>(cmds[i]));
    EXPECT_EQ(robot->points[i].vel, std::get<2>(cmds[i]));
  }
  EXPECT_EQ(robot->vel, 0.8);
  EXPECT_EQ(robot->acc, 2.5);
}

TEST_F(RobotService, MoveLAlwaysUsesThePelvisFrame) {
  grpc::ClientContext ctx;
  auto req = tovak::test::request<MoveL_Request>("robot");
  // The request sets no base link; the robot must still receive PELVIS_S.
  req.set_ee_link("R_HAND");
  auto* t = req.mutable_targetpose();
  t->set_x(0.1);
  t->set_y(-0.2);
  t->set_z(0.3);
  t->set_rx(0.4);
  t->set_ry(-0.5);
  t->set_rz(0.6);
  req.set_vel(0.05);
  req.set_acc(0.2);
  MoveL_Response resp;
  ASSERT_TRUE(stub->moveL(&ctx, req, &resp).ok());
  EXPECT_EQ(robot->base, "PELVIS_S");
  EXPECT_EQ(robot->link, "R_HAND");
  EXPECT_EQ(robot->pose.position().x(), 0.1);
  EXPECT_EQ(robot->pose.position().y(), -0.2);
  EXPECT_EQ(robot->pose.position().z(), 0.3);
  EXPECT_EQ(robot->pose.euler().rx(), 0.4);
  EXPECT_EQ(robot->pose.euler().ry(), -0.5);
  EXPECT_EQ(robot->pose.euler().rz(), 0.6);
  // The target reaches the robot as position plus Euler angles, with no quaternion set.
  EXPECT_FALSE(robot->pose.has_quaternion());
  EXPECT_EQ(robot->vel, 0.05);
  EXPECT_EQ(robot->acc, 0.2);
}

TEST_F(RobotService, JointStateLeavesOutExactlyTheWaist) {
  // Filtering is by exact name: uppercase WAIST_P and WAIST_Y are removed, lowercase waist_p
  // stays, and the kept entries keep their order.
  robot->states = {jointState("WAIST_P", 1, 1), jointState("L_ELBOW_P", -0.5, 0.25), jointState("WAIST_Y", 2, 2),
                   jointState("waist_p", 0.125, -0.5)};
  grpc::ClientContext ctx;
  auto req = tovak::test::request<JointRequest>("robot");
  JointResponse resp;
  ASSERT_TRUE(stub->getJointState(&ctx, req, &resp).ok());
  ASSERT_EQ(resp.state_size(), 2);
  const std::tuple<const char*, double, double> expect[] = {{"L_ELBOW_P", -0.5, 0.25}, {"waist_p", 0.125, -0.5}};
  for (int i = 0; i < 2; ++i) {
    const auto& s = resp.state(i);
    // Each joint comes back as its own state entry with one-element name, position and velocity
    // lists.
    ASSERT_EQ(s.name_size(), 1);
    ASSERT_EQ(s.position_size(), 1);
    ASSERT_EQ(s.velocity_size(), 1);
    EXPECT_EQ(s.name(0), std::get<0>(expect[i]));
    EXPECT_EQ(s.position(0), std::get<1>(expect[i]));
    EXPECT_EQ(s.velocity(0), std::get<2>(expect[i]));
  }

  // With every joint filtered out, the call still succeeds and returns an empty list.
  robot->states = {jointState("WAIST_Y", 0, 0), jointState("WAIST_P", 0, 0)};
  grpc::ClientContext ctx2;
  JointResponse only_waist;
  ASSERT_TRUE(stub->getJointState(&ctx2, req, &only_waist).ok());
  EXPECT_TRUE(only_waist.header().success());
  EXPECT_EQ(only_waist.state_size(), 0);
}

TEST_F(RobotService, GetPosePassesBaseThenLink) {
  robot->pose.mutable_position()->set_x(0.5);
  robot->pose.mutable_position()->set_y(-0.25);
  robot->pose.mutable_position()->set_z(0.125);
  robot->pose.mutable_euler()->set_rx(1.5707963);
  robot->pose.mutable_euler()->set_ry(-0.1);
  robot->pose.mutable_euler()->set_rz(3.0);
  // Both orders are tried, so base and link swapped anywhere on the way would show.
  for (const auto& [base, link] : {std::pair{"PELVIS_S", "L_HAND"}, std::pair{"L_HAND", "PELVIS_S"}}) {
    grpc::ClientContext ctx;
    auto req = tovak::test::request<GetPose_Request>("robot");
    req.set_base_link(base);
    req.set_ee_link(link);
    GetPose_Response resp;
    ASSERT_TRUE(stub->getPose(&ctx, req, &resp).ok());
    EXPECT_EQ(robot->base, base);
    EXPECT_EQ(robot->link, link);
    // The robot's position and Euler angles come back as flat x, y, z, rx, ry, rz.
    EXPECT_EQ(resp.pose().x(), 0.5);
    EXPECT_EQ(resp.pose().y(), -0.25);
    EXPECT_EQ(resp.pose().z(), 0.125);
    EXPECT_EQ(resp.pose().rx(), 1.5707963);
    EXPECT_EQ(resp.pose().ry(), -0.1);
    EXPECT_EQ(resp.pose().rz(), 3.0);
  }
}

TEST_F(RobotService, JogCallsPassTheirArgumentsAndSpeedLSetsTheToolFrameFirst) {
  // Start from another tool frame, so the test can see speedL change it before jogging.
  robot->setToolFrame("R_HAND");
  {
    grpc::ClientContext ctx;
    auto req = tovak::test::request<SpeedL_Request>("robot");
    req.set_ee_link("L_HAND");
    req.set_vel(0.05);
    req.set_acc(0.5);
    req.set_dir(tovak::api::ROTATE_Z);
    req.set_cart(tovak::api::RZ);
    SpeedL_Response resp;
    ASSERT_TRUE(stub->speedL(&ctx, req, &resp).ok());
    // tool_at_speedL holds the fake's tool frame at the moment speedL ran, so L_HAND here means
    // the frame was set before the jog.
    EXPECT_EQ(robot->tool_at_speedL, "L_HAND");
    EXPECT_EQ(robot->toolFrame(), "L_HAND");  // stays after the call
    EXPECT_EQ(robot->axis, 5);
    EXPECT_EQ(robot->dir, 10);
    EXPECT_EQ(robot->vel, 0.05);
    EXPECT_EQ(robot->acc, 0.5);
  }
  {
    grpc::ClientContext ctx;
    auto req = tovak::test::request<SpeedJ_Request>("robot");
    req.set_joint_name("HEAD_P");
    req.set_vel(0.3);
    req.set_acc(1.5);
    req.set_dir(tovak::api::BACKWARD);
    SpeedJ_Response resp;
    ASSERT_TRUE(stub->speedJ(&ctx, req, &resp).ok());
    EXPECT_TRUE(resp.header().success());
    EXPECT_EQ(robot->joint, "HEAD_P");
    EXPECT_EQ(robot->dir, 1);
    EXPECT_EQ(robot->vel, 0.3);
    EXPECT_EQ(robot->acc, 1.5);
  }
}

// Two clients jog different frames at once; each jog moves the frame its own
// request named, never the other's.
TEST_F(RobotService, ConcurrentSpeedLCallsEachJogTheirOwnFrame) {
  // Leaves room for another client's frame to arrive before each jog reads its own.
  robot->onCall(tovak::test::RobotOp::speedL, [] { std::this_thread::sleep_for(std::chrono::milliseconds(1)); });
  // Each client sends 15 jogs with its own link and a speed that identifies it.
  auto client = [&](const std::string& link, double vel) {
    for (int k = 0; k < 15; ++k) {
      grpc::ClientContext ctx;
      auto req = tovak::test::request<SpeedL_Request>("robot");
      req.set_ee_link(link);
      req.set_vel(vel);
      req.set_cart(tovak::api::Z);
      SpeedL_Response resp;
      EXPECT_TRUE(stub->speedL(&ctx, req, &resp).ok());
    }
  };
  std::thread a(client, "L_HAND", 0.1), b(client, "R_HAND", 0.2);
  a.join();
  b.join();
  // The fake records jogs under jogs_mtx, so the test reads them under the same lock.
  std::lock_guard<std::mutex> lk(robot->jogs_mtx);
  ASSERT_EQ(robot->jogs.size(), 30u);
  // Each jog is recorded with its speed and the tool frame at that moment; speed 0.1 belongs to
  // the L_HAND client, so any other pairing means one client jogged the other's frame.
  for (const auto& [vel, frame] : robot->jogs) EXPECT_EQ(frame, vel == 0.1 ? "L_HAND" : "R_HAND");
}

// Equal values keep a static_cast between device and api enums meaningful; the MAX checks fix each
// api enum's range, so an added value fails here.
TEST(RobotEnums, DeviceAndApiValuesAgree) {
  EXPECT_EQ(static_cast<int>(tovak::device::RZ), tovak::api::RZ);
  EXPECT_EQ(static_cast<int>(tovak::device::X), tovak::api::X);
  EXPECT_EQ(static_cast<int>(tovak::device::ROTATE_Z), tovak::api::ROTATE_Z);
  EXPECT_EQ(static_cast<int>(tovak::device::Z_NEGATIVE), tovak::api::Z_NEGATIVE);
  EXPECT_EQ(tovak::api::RobotCartesian_MAX, 5);
  EXPECT_EQ(tovak::api::RobotJointIndexDirection_MAX, 10);
}

}  // namespace
}  // namespace tovak::service

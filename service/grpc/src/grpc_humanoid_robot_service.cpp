/*
 * Serves humanoid-robot motion and state RPCs, all through handleDeviceCall with kRobotCall
 * options. Motion calls convert request messages with fromProto overloads (joint points, poses,
 * directions, cartesian values) and pass velocity and acceleration on unchanged. Reads fill locals
 * from the robot and convert them back with toProto. The two torque calls take a bare
 * CommandHeader_Request, so they read the device id from the request itself rather than from a
 * nested header.
 */
#include "service/grpc/include/grpc_humanoid_robot_service.h"

#include <string>
#include <vector>

#include "service/grpc/include/grpc_handler.h"
#include "service/grpc/include/robot_conversions.h"

namespace tovak::service {

using tovak::api::CommandHeader_Feedback;
using tovak::device::AbstractRobot;

namespace {

constexpr const char* kClass = "gRPCHumanoidRobotServiceImpl";
// The robot's calls write no INFO line, and a failure also ends the call with
// status INTERNAL and the header's text, as the robot's clients expect.
constexpr CallOptions kRobotCall{.log = false, .failure_status = FailureStatus::kInternal};

}  // namespace

// Takes the DeviceManager singleton once; every call resolves the robot through dmgr_.
gRPCHumanoidRobotServiceImpl::gRPCHumanoidRobotServiceImpl() : dmgr_(tovak::device::DeviceManager::getInstance()) {}

grpc::Status gRPCHumanoidRobotServiceImpl::torqueOff(grpc::ServerContext*,
                                                     const tovak::api::CommandHeader_Request* request,
                                                     CommandHeader_Feedback* response) {
  // Nothing from the request is used here beyond the device id; the response is the header
  // feedback itself.
  return handleDeviceCall<AbstractRobot>(
      dmgr_, kClass, "torqueOff", *request, request->device_id(), response,
      [](AbstractRobot& robot) { robot.torqueOff(); }, kRobotCall);
}

grpc::Status gRPCHumanoidRobotServiceImpl::torqueOn(grpc::ServerContext*,
                                                    const tovak::api::CommandHeader_Request* request,
                                                    CommandHeader_Feedback* response) {
  return handleDeviceCall<AbstractRobot>(
      dmgr_, kClass, "torqueOn", *request, request->device_id(), response,
      [](AbstractRobot& robot) { robot.torqueOn(); }, kRobotCall);
}

grpc::Status gRPCHumanoidRobotServiceImpl::moveJ(grpc::ServerContext*, const tovak::api::MoveJ_Request* request,
                                                 tovak::api::MoveJ_Response* response) {
  return handleDeviceCall<AbstractRobot>(
      dmgr_, kClass, "moveJ", *request, request->header().device_id(), response,
      [&](AbstractRobot& robot) {
        // cmds is converted to a vector of JointPoint before the call; vel and acc go to moveJ as
        // received.
        std::vector<tovak::device::JointPoint> points = fromProto(request->cmds());
        robot.moveJ(points, request->vel(), request->acc());
      },
      kRobotCall);
}

grpc::Status gRPCHumanoidRobotServiceImpl::moveL(grpc::ServerContext*, const tovak::api::MoveL_Request* request,
                                                 tovak::api::MoveL_Response* response) {
  // ee_link names the link to move, and the target pose is converted with fromProto before moveL.
  return handleDeviceCall<AbstractRobot>(
      dmgr_, kClass, "moveL", *request, request->header().device_id(), response,
      [&](AbstractRobot& robot) {
        // Linear moves are always expressed in the pelvis frame.
        robot.moveL("PELVIS_S", request->ee_link(), fromProto(request->targetpose()), request->vel(), request->acc());
      },
      kRobotCall);
}

grpc::Status gRPCHumanoidRobotServiceImpl::speedJ(grpc::ServerContext*, const tovak::api::SpeedJ_Request* request,
                                                  tovak::api::SpeedJ_Response* response) {
  return handleDeviceCall<AbstractRobot>(
      dmgr_, kClass, "speedJ", *request, request->header().device_id(), response,
      [&](AbstractRobot& robot) {
        // The joint name is copied into a local std::string before it is passed to speedJ.
        std::string joint = request->joint_name();
        robot.speedJ(joint, fromProto(request->dir()), request->vel(), request->acc());
      },
      kRobotCall);
}

grpc::Status gRPCHumanoidRobotServiceImpl::speedL(grpc::ServerContext*, const tovak::api::SpeedL_Request* request,
                                                  tovak::api::SpeedL_Response* response) {
  return handleDeviceCall<AbstractRobot>(
      dmgr_, kClass, "speedL", *request, request->header().device_id(), response,
      [&](AbstractRobot& robot) {
        // speedLInFrame receives the end-effector link, the converted cart and dir messages, and
        // then vel and acc as received.
        robot.speedLInFrame(request->ee_link(), fromProto(request->cart()), fromProto(request->dir()), request->vel(),
                            request->acc());
      },
      kRobotCall);
}

grpc::Status gRPCHumanoidRobotServiceImpl::getJointState(grpc::ServerContext*, const tovak::api::JointRequest* request,
                                                         tovak::api::JointResponse* response) {
  return handleDeviceCall<AbstractRobot>(
      dmgr_, kClass, "getJointState", *request, request->header().device_id(), response,
      [&](AbstractRobot& robot) {
        // getJointsState fills this vector, and toProto then writes it into the response's state
        // field.
        std::vector<tovak::device::JointState> states;
        robot.getJointsState(states);
        toProto(states, response->mutable_state());
      },
      kRobotCall);
}

grpc::Status gRPCHumanoidRobotServiceImpl::getPose(grpc::ServerContext*, const tovak::api::GetPose_Request* request,
                                                   tovak::api::GetPose_Response* response) {
  return handleDeviceCall<AbstractRobot>(
      dmgr_, kClass, "getPose", *request, request->header().device_id(), response,
      [&](AbstractRobot& robot) {
        // fk is asked for the pose between the request's base_link and ee_link, and the result is
        // copied into the response.
        const tovak::msgs::Pose3d pose = robot.fk(request->base_link(), request->ee_link());
        toProto(pose, response->mutable_pose());
      },
      kRobotCall);
}

}  // namespace tovak::service

#include "service/grpc/include/grpc_humanoid_robot_service.h"

#include <string>
#include <vector>

#include "service/grpc/include/grpc_handler.h"
#include "service/grpc/include/robot_conversions.h"

namespace tovak::service {

using tovak::api::CommandHeader_Feedback;
using tovak::device::AbstractRobot;

gRPCHumanoidRobotServiceImpl::gRPCHumanoidRobotServiceImpl() : dmgr_(tovak::device::DeviceManager::getInstance()) {}

grpc::Status gRPCHumanoidRobotServiceImpl::torqueOff(grpc::ServerContext*,
                                                     const tovak::api::CommandHeader_Request* request,
                                                     CommandHeader_Feedback* response) {
  return handleRobotCall<AbstractRobot>(dmgr_, *request, request->device_id(), response,
                                        [&](AbstractRobot& robot, CommandHeader_Feedback&) { robot.torqueOff(); });
}

grpc::Status gRPCHumanoidRobotServiceImpl::torqueOn(grpc::ServerContext*,
                                                    const tovak::api::CommandHeader_Request* request,
                                                    CommandHeader_Feedback* response) {
  return handleRobotCall<AbstractRobot>(dmgr_, *request, request->device_id(), response,
                                        [&](AbstractRobot& robot, CommandHeader_Feedback&) { robot.torqueOn(); });
}

grpc::Status gRPCHumanoidRobotServiceImpl::moveJ(grpc::ServerContext*, const tovak::api::MoveJ_Request* request,
                                                 tovak::api::MoveJ_Response* response) {
  return handleRobotCall<AbstractRobot>(dmgr_, *request, request->header().device_id(), response,
                                        [&](AbstractRobot& robot, CommandHeader_Feedback&) {
                                          std::vector<tovak::device::JointPoint> points = fromProto(request->cmds());
                                          robot.moveJ(points, request->vel(), request->acc());
                                        });
}

grpc::Status gRPCHumanoidRobotServiceImpl::moveL(grpc::ServerContext*, const tovak::api::MoveL_Request* request,
                                                 tovak::api::MoveL_Response* response) {
  return handleRobotCall<AbstractRobot>(
      dmgr_, *request, request->header().device_id(), response, [&](AbstractRobot& robot, CommandHeader_Feedback&) {
        // Linear moves are always expressed in the pelvis frame.
        robot.moveL("PELVIS_S", request->ee_link(), fromProto(request->targetpose()), request->vel(), request->acc());
      });
}

grpc::Status gRPCHumanoidRobotServiceImpl::speedJ(grpc::ServerContext*, const tovak::api::SpeedJ_Request* request,
                                                  tovak::api::SpeedJ_Response* response) {
  return handleRobotCall<AbstractRobot>(
      dmgr_, *request, request->header().device_id(), response, [&](AbstractRobot& robot, CommandHeader_Feedback&) {
        std::string joint = request->joint_name();
        robot.speedJ(joint, fromProto(request->dir()), request->vel(), request->acc());
      });
}

grpc::Status gRPCHumanoidRobotServiceImpl::speedL(grpc::ServerContext*, const tovak::api::SpeedL_Request* request,
                                                  tovak::api::SpeedL_Response* response) {
  return handleRobotCall<AbstractRobot>(
      dmgr_, *request, request->header().device_id(), response, [&](AbstractRobot& robot, CommandHeader_Feedback&) {
        robot.speedLInFrame(request->ee_link(), fromProto(request->cart()), fromProto(request->dir()), request->vel(),
                            request->acc());
      });
}

grpc::Status gRPCHumanoidRobotServiceImpl::getJointState(grpc::ServerContext*, const tovak::api::JointRequest* request,
                                                         tovak::api::JointResponse* response) {
  return handleRobotCall<AbstractRobot>(dmgr_, *request, request->header().device_id(), response,
                                        [&](AbstractRobot& robot, CommandHeader_Feedback& header) {
                                          std::vector<tovak::device::JointState> states;
                                          robot.getJointsState(states);
                                          header.set_success(true);
                                          header.set_error_message("");
                                          toProto(states, response->mutable_state());
                                        });
}

grpc::Status gRPCHumanoidRobotServiceImpl::getPose(grpc::ServerContext*, const tovak::api::GetPose_Request* request,
                                                   tovak::api::GetPose_Response* response) {
  return handleRobotCall<AbstractRobot>(dmgr_, *request, request->header().device_id(), response,
                                        [&](AbstractRobot& robot, CommandHeader_Feedback& header) {
                                          const tovak::msgs::Pose3d pose =
                                              robot.fk(request->base_link(), request->ee_link());
                                          header.set_success(true);
                                          header.set_error_message("");
                                          toProto(pose, response->mutable_pose());
                                        });
}

}  // namespace tovak::service

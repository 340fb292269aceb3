/*
 * Serves the head's RPCs. Each unary call resolves an AbstractBiohead through handleDeviceCall
 * with kHeadCall options, while the stream goes to runExpressionStream after the stream guard.
 * SetExpression checks the requested expression, then writes it into the head's expression_state_
 * under the head's expression lock and applies it as a pose. EmergencyStop calls eStop and then
 * raiseEmergencyStop. The eight argument-free speech and expression calls are generated by one
 * macro.
 */
#include "service/grpc/include/grpc_head_service.h"

#include <string>

#include "service/grpc/include/grpc_handler.h"
#include "service/grpc/include/head_stream.h"

namespace tovak::service {

using tovak::device::AbstractBiohead;

namespace {

constexpr const char* kClass = "gRPCMBioHeadServiceImpl";
// The head's calls write no INFO line and name a missing head themselves.
constexpr CallOptions kHeadCall{.log = false, .null_device_text = "Biohead device not found"};

}  // namespace

gRPCMBioHeadServiceImpl::gRPCMBioHeadServiceImpl() : dmgr_(tovak::device::DeviceManager::getInstance()) {}

grpc::Status gRPCMBioHeadServiceImpl::SetExpression(grpc::ServerContext*,
                                                    const tovak::api::SetFacialExpression_Request* request,
                                                    tovak::api::SetFacialExpression_Feedback* response) {
  return handleDeviceCall<AbstractBiohead>(
      dmgr_, kClass, "SetExpression", *request, request->header().device_id(), response,
      [&](AbstractBiohead& head) {
        // Concurrent requests would otherwise interleave their writes into
        // the head's one pose record.
        requireFiniteExpression(request->expression());
        // Checking runs before the lock is taken, so a rejected expression never waits for the
        // lock. The lock object lives until the lambda returns, covering both the write and
        // setExpressionPose.
        auto lock = head.lockExpression();
        // fromProto overwrites the head's expression_state_ in place, and that same record is then
        // passed as the pose.
        fromProto(request->expression(), &head.expression_state_);
        head.setExpressionPose(head.expression_state_, 0.0, 0.0);
      },
      kHeadCall);
}

grpc::Status gRPCMBioHeadServiceImpl::StreamExpression(
    grpc::ServerContext* context,
    grpc::ServerReaderWriter<tovak::api::StreamFacialExpression_Feedback, tovak::api::StreamFacialExpression_Request>*
        stream) {
  if (refusedByStreamGuard(*context)) return grpc::Status::OK;
  // No session or clock here: runExpressionStream takes the manager, the stream and the
  // cancellation check directly. The return is OK whether or not the guard refused.
  runExpressionStream(dmgr_, *stream, [context] { return context->IsCancelled(); });
  return grpc::Status::OK;
}

grpc::Status gRPCMBioHeadServiceImpl::GetSystemStatus(grpc::ServerContext*,
                                                      const tovak::api::GetStatus_Request* request,
                                                      tovak::api::GetStatus_Feedback* response) {
  // A probe of the registry only: the head itself is not contacted.
  return handleDeviceCall<AbstractBiohead>(
      dmgr_, kClass, "GetSystemStatus", *request, request->header().device_id(), response, [](AbstractBiohead&) {},
      kHeadCall);
}

grpc::Status gRPCMBioHeadServiceImpl::EmergencyStop(grpc::ServerContext*,
                                                    const tovak::api::EmergencyStop_Request* request,
                                                    tovak::api::EmergencyStop_Feedback* response) {
  return handleDeviceCall<AbstractBiohead>(
      dmgr_, kClass, "EmergencyStop", *request, request->header().device_id(), response,
      [](AbstractBiohead& head) {
        // eStop runs first; if it throws, raiseEmergencyStop is never reached.
        head.eStop();
        // Every stream open on this head now ends at its next frame.
        head.raiseEmergencyStop();
      },
      kHeadCall);
}

// Defines one RPC whose request and feedback types are Rpc_Request and Rpc_Feedback and whose RPC
// name string is #Rpc. Its capture-free lambda calls head.Op() with no arguments, under kHeadCall.
#define TOVAK_HEAD_SIMPLE_CALL(Rpc, Op)                                                                     \
  grpc::Status gRPCMBioHeadServiceImpl::Rpc(grpc::ServerContext*, const tovak::api::Rpc##_Request* request, \
                                            tovak::api::Rpc##_Feedback* response) {                         \
    return handleDeviceCall<AbstractBiohead>(                                                               \
        dmgr_, kClass, #Rpc, *request, request->header().device_id(), response,                             \
        [](AbstractBiohead& head) { head.Op(); }, kHeadCall);                                               \
  }

// For example, the Happy line defines Happy taking Happy_Request and Happy_Feedback and calling
// head.expressionHappy(); speakstart and speakstop keep their lowercase method names.
TOVAK_HEAD_SIMPLE_CALL(SpeakStart, speakstart)
TOVAK_HEAD_SIMPLE_CALL(SpeakStop, speakstop)
TOVAK_HEAD_SIMPLE_CALL(Happy, expressionHappy)
TOVAK_HEAD_SIMPLE_CALL(Surprise, expressionSurprised)
TOVAK_HEAD_SIMPLE_CALL(ExpressionTired, expressionTired)
TOVAK_HEAD_SIMPLE_CALL(ExpressionAngry, expressionAngry)
TOVAK_HEAD_SIMPLE_CALL(ExpressionSadness, expressionSadness)
TOVAK_HEAD_SIMPLE_CALL(ExpressionYawn, expressionYawn)

#undef TOVAK_HEAD_SIMPLE_CALL

}  // namespace tovak::service

/*
 * Serves DexHand RPCs. Each unary call passes the request header's device id to handleDeviceCall
 * with a lambda that acts on an AbstractDexHand. Setter calls convert request->values() with
 * fromProto and a scale constant for each quantity, so positions, angles, force and speed are each
 * scaled before they reach the hand. Reads copy the hand's state or a sensor snapshot into the
 * response with toProto. The streaming call runs a TactileStreamSession with the same guard,
 * cancellation lambda and steady clock as the camera streams.
 */
#include "service/grpc/include/grpc_dexhand_service.h"

#include "service/grpc/include/dexhand_conversions.h"
#include "service/grpc/include/dexhand_stream.h"
#include "service/grpc/include/grpc_handler.h"

namespace tovak::service {

using tovak::device::AbstractDexHand;

namespace {
// Class name handed to each handleDeviceCall below.
constexpr const char* kClass = kDexHandServiceClass;
}  // namespace

// Takes the DeviceManager singleton once; all calls resolve the hand through dmgr_.
gRPCDexHandServiceImpl::gRPCDexHandServiceImpl() : dmgr_(tovak::device::DeviceManager::getInstance()) {}

grpc::Status gRPCDexHandServiceImpl::GetStatus(grpc::ServerContext*,
                                               const tovak::api::GetDexHandStateCommand_Request* request,
                                               tovak::api::GetDexHandStateCommand_Feedback* response) {
  return handleDeviceCall<AbstractDexHand>(dmgr_, kClass, "GetStatus", *request, request->header().device_id(),
                                           response, [&](AbstractDexHand& hand) {
                                             // getState fills this local, and toProto then copies
                                             // it into the response's state field.
                                             tovak::device::DexHandState state;
                                             hand.getState(state);
                                             toProto(state, response->mutable_state());
                                           });
}

grpc::Status gRPCDexHandServiceImpl::SetDexHandPos(grpc::ServerContext*,
                                                   const tovak::api::SetDexHandPositionsCommand_Request* request,
                                                   tovak::api::SetDexHandPositionsCommand_Feedback* response) {
  // fromProto applies kDexHandPositionScale to request->values() before setPositions. The other
  // setters differ only in the scale constant and the hand method they call.
  return handleDeviceCall<AbstractDexHand>(
      dmgr_, kClass, "SetDexHandPos", *request, request->header().device_id(), response,
      [&](AbstractDexHand& hand) { hand.setPositions(fromProto(request->values(), kDexHandPositionScale)); });
}

grpc::Status gRPCDexHandServiceImpl::SetDexHandAngle(grpc::ServerContext*,
                                                     const tovak::api::SetDexHandAnglesCommand_Request* request,
                                                     tovak::api::SetDexHandAnglesCommand_Feedback* response) {
  // Angles use kDexHandAngleScale and take the same conversion path as positions.
  return handleDeviceCall<AbstractDexHand>(
      dmgr_, kClass, "SetDexHandAngle", *request, request->header().device_id(), response,
      [&](AbstractDexHand& hand) { hand.setAngles(fromProto(request->values(), kDexHandAngleScale)); });
}

grpc::Status gRPCDexHandServiceImpl::SetDexHandForce(grpc::ServerContext*,
                                                     const tovak::api::SetDexHandForceCommand_Request* request,
                                                     tovak::api::SetDexHandForceCommand_Feedback* response) {
  // Force values are scaled by kDexHandForceScale before setForce.
  return handleDeviceCall<AbstractDexHand>(
      dmgr_, kClass, "SetDexHandForce", *request, request->header().device_id(), response,
      [&](AbstractDexHand& hand) { hand.setForce(fromProto(request->values(), kDexHandForceScale)); });
}

grpc::Status gRPCDexHandServiceImpl::SetDexHandSpeed(grpc::ServerContext*,
                                                     const tovak::api::SetDexHandSpeedCommand_Request* request,
                                                     tovak::api::SetDexHandSpeedCommand_Feedback* response) {
  // The RPC is named for speed but calls setVelocities, with values scaled by kDexHandSpeedScale.
  return handleDeviceCall<AbstractDexHand>(
      dmgr_, kClass, "SetDexHandSpeed", *request, request->header().device_id(), response,
      [&](AbstractDexHand& hand) { hand.setVelocities(fromProto(request->values(), kDexHandSpeedScale)); });
}

grpc::Status gRPCDexHandServiceImpl::SetDexHandPresetAct(grpc::ServerContext*,
                                                         const tovak::api::SetDexHandPresetActCommand_Request* request,
                                                         tovak::api::SetDexHandPresetActCommand_Feedback* response) {
  // This layer does not check presetactid; it goes to setPresetAct exactly as received.
  return handleDeviceCall<AbstractDexHand>(dmgr_, kClass, "SetDexHandPresetAct", *request,
                                           request->header().device_id(), response,
                                           [&](AbstractDexHand& hand) { hand.setPresetAct(request->presetactid()); });
}

grpc::Status gRPCDexHandServiceImpl::GetSensorData(grpc::ServerContext*,
                                                   const tovak::api::GetSensorDataCommand_Request* request,
                                                   tovak::api::GetSensorDataCommand_Feedback* response) {
  return handleDeviceCall<AbstractDexHand>(dmgr_, kClass, "GetSensorData", *request, request->header().device_id(),
                                           response, [&](AbstractDexHand& hand) {
                                             // One copy: all 17 parts come from the same refresh.
                                             const auto sensors = hand.sensorSnapshot();
                                             // This toProto overload fills the whole response
                                             // rather than a single sub-message.
                                             toProto(sensors, response);
                                           });
}

grpc::Status gRPCDexHandServiceImpl::GetSensorDataStream(
    grpc::ServerContext* context, grpc::ServerReaderWriter<tovak::api::GetSensorDataStreamCommand_Feedback,
                                                           tovak::api::GetSensorDataStreamCommand_Request>* stream) {
  // A refused stream returns OK before any session is built.
  if (refusedByStreamGuard(*context)) return grpc::Status::OK;
  // Unlike the camera sessions, this session is built from the device manager alone, with no RPC
  // name.
  TactileStreamSession session(dmgr_);
  SteadyStreamClock clock;
  runServerStream(
      session, *stream, [context] { return context->IsCancelled(); }, clock);
  return grpc::Status::OK;
}

}  // namespace tovak::service

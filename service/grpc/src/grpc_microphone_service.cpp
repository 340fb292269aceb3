/*
 * Serves microphone RPCs. Each call passes the request header's device id to handleDeviceCall with
 * a lambda on an AbstractMicrophone and no CallOptions. Status and volume reads copy the
 * microphone's values into the response. Recording calls map one-to-one onto the microphone's
 * stop, pause and resume methods, while StartRecord starts the microphone before recording.
 * StartRecord's path is checked before either of those calls.
 */
#include "service/grpc/include/grpc_microphone_service.h"

#include "service/grpc/include/audio_conversions.h"
#include "service/grpc/include/grpc_handler.h"
#include "service/grpc/include/path_field.h"

namespace tovak::service {

using namespace tovak::api;
using tovak::device::AbstractMicrophone;

namespace {
// Class name handed to each handleDeviceCall below; unlike the head and robot services, no
// CallOptions are passed.
constexpr const char* kClass = "gRPCMicroPhoneServiceImpl";
}  // namespace

// Takes the DeviceManager singleton once; all calls resolve the microphone through dmgr_.
gRPCMicroPhoneServiceImpl::gRPCMicroPhoneServiceImpl() : dmgr_(tovak::device::DeviceManager::getInstance()) {}

grpc::Status gRPCMicroPhoneServiceImpl::GetStatus(grpc::ServerContext*, const GetMicStateCommand_Request* request,
                                                  GetMicStateCommand_Feedback* response) {
  return handleDeviceCall<AbstractMicrophone>(dmgr_, kClass, "GetStatus", *request, request->header().device_id(),
                                              response, [&](AbstractMicrophone& mic) {
                                                // getState fills this local, which toProto then
                                                // copies into the response's state field.
                                                tovak::device::MicrophoneState state;
                                                mic.getState(state);
                                                toProto(state, response->mutable_state());
                                              });
}

// Always starts the microphone first, also when it is already started; a
// failing start() skips the recording, a failing startRecording leaves the
// microphone started.
grpc::Status gRPCMicroPhoneServiceImpl::StartRecord(grpc::ServerContext*,
                                                    const StartMicRecordingCommand_Request* request,
                                                    StartMicRecordingCommand_Feedback* response) {
  return handleDeviceCall<AbstractMicrophone>(dmgr_, kClass, "StartRecord", *request, request->header().device_id(),
                                              response, [&](AbstractMicrophone& mic) {
                                                // The path check comes before start(), so a refused
                                                // path leaves the microphone untouched.
                                                refuseNulInPath("file_path", request->file_path());
                                                mic.start();
                                                mic.startRecording(request->file_path());
                                              });
}

grpc::Status gRPCMicroPhoneServiceImpl::StopRecord(grpc::ServerContext*, const StopMicRecordingCommand_Request* request,
                                                   StopMicRecordingCommand_Feedback* response) {
  // Lambdas that need nothing from the request capture nothing.
  return handleDeviceCall<AbstractMicrophone>(dmgr_, kClass, "StopRecord", *request, request->header().device_id(),
                                              response, [](AbstractMicrophone& mic) { mic.stopRecording(); });
}

grpc::Status gRPCMicroPhoneServiceImpl::PauseRecord(grpc::ServerContext*,
                                                    const PauseMicRecordingCommand_Request* request,
                                                    PauseMicRecordingCommand_Feedback* response) {
  return handleDeviceCall<AbstractMicrophone>(dmgr_, kClass, "PauseRecord", *request, request->header().device_id(),
                                              response, [](AbstractMicrophone& mic) { mic.pause(); });
}

grpc::Status gRPCMicroPhoneServiceImpl::ResumeRecord(grpc::ServerContext*,
                                                     const ResumeMicRecordingCommand_Request* request,
                                                     ResumeMicRecordingCommand_Feedback* response) {
  return handleDeviceCall<AbstractMicrophone>(dmgr_, kClass, "ResumeRecord", *request, request->header().device_id(),
                                              response, [](AbstractMicrophone& mic) { mic.resume(); });
}

grpc::Status gRPCMicroPhoneServiceImpl::SetVolume(grpc::ServerContext*, const SetMicPhoneVolumeCommand_Request* request,
                                                  SetMicPhoneVolumeCommand_Feedback* response) {
  // request->volume() goes to setVolume as received; this layer applies no range check.
  return handleDeviceCall<AbstractMicrophone>(dmgr_, kClass, "SetVolume", *request, request->header().device_id(),
                                              response,
                                              [&](AbstractMicrophone& mic) { mic.setVolume(request->volume()); });
}

grpc::Status gRPCMicroPhoneServiceImpl::GetVolume(grpc::ServerContext*, const GetMicPhoneVolumeCommand_Request* request,
                                                  GetMicPhoneVolumeCommand_Feedback* response) {
  return handleDeviceCall<AbstractMicrophone>(dmgr_, kClass, "GetVolume", *request, request->header().device_id(),
                                              response,
                                              [&](AbstractMicrophone& mic) { response->set_volume(mic.getVolume()); });
}

}  // namespace tovak::service

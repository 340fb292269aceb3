/*
 * Serves the speaker RPCs by routing each request to one speaker device through handleDeviceCall.
 * Every method passes dmgr_, kClass, its own method name, the request, the device id from the
 * request header and the response. It also passes a lambda that receives the AbstractSpeaker and
 * does the one device operation. Lambdas that read request fields or fill the response capture by
 * reference, and the rest capture nothing. Only GetStatus overrides the call options, turning
 * logging off.
 */
#include "service/grpc/include/grpc_speaker_service.h"

#include "service/grpc/include/audio_conversions.h"
#include "service/grpc/include/grpc_handler.h"
#include "service/grpc/include/path_field.h"

namespace tovak::service {

using namespace tovak::api;
using tovak::device::AbstractSpeaker;

namespace {
// Class name handed to handleDeviceCall together with each method name below.
constexpr const char* kClass = "gRPCSpeakerServiceImpl";
}  // namespace

// dmgr_ is set once from DeviceManager::getInstance(), and every RPC in this service reaches its
// speaker through it.
gRPCSpeakerServiceImpl::gRPCSpeakerServiceImpl() : dmgr_(tovak::device::DeviceManager::getInstance()) {}

// The only speaker call without a log line: clients poll it.
grpc::Status gRPCSpeakerServiceImpl::GetStatus(grpc::ServerContext*, const GetSpeakerStateCommand_Request* request,
                                               GetSpeakerStateCommand_Feedback* response) {
  // The speaker fills a device-side SpeakerState, which toProto then converts into the response's
  // state message; nothing else in the response is written here.
  return handleDeviceCall<AbstractSpeaker>(
      dmgr_, kClass, "GetStatus", *request, request->header().device_id(), response,
      [&](AbstractSpeaker& speaker) {
        tovak::device::SpeakerState state;
        speaker.getState(state);
        toProto(state, response->mutable_state());
      },
      CallOptions{.log = false});
}

grpc::Status gRPCSpeakerServiceImpl::PlayAudio(grpc::ServerContext*, const PlayAudioCommand_Request* request,
                                               PlayAudioCommand_Feedback* response) {
  return handleDeviceCall<AbstractSpeaker>(dmgr_, kClass, "PlayAudio", *request, request->header().device_id(),
                                           response, [&](AbstractSpeaker& speaker) {
                                             // The path is checked before play is called, so a
                                             // path that refuseNulInPath rejects never reaches the
                                             // speaker; protobuf strings may hold NUL bytes, where
                                             // a C-style path would end.
                                             refuseNulInPath("audio_path", request->audio_path());
                                             speaker.play(request->audio_path());
                                           });
}

// Stopping playback is the speaker's lifecycle stop.
grpc::Status gRPCSpeakerServiceImpl::StopPlayback(grpc::ServerContext*, const StopSpeakerCommand_Request* request,
                                                  StopSpeakerCommand_Feedback* response) {
  return handleDeviceCall<AbstractSpeaker>(dmgr_, kClass, "StopPlayback", *request, request->header().device_id(),
                                           response, [](AbstractSpeaker& speaker) { speaker.stop(); });
}

grpc::Status gRPCSpeakerServiceImpl::PausePlayback(grpc::ServerContext*, const PauseSpeakerCommand_Request* request,
                                                   PauseSpeakerCommand_Feedback* response) {
  return handleDeviceCall<AbstractSpeaker>(dmgr_, kClass, "PausePlayback", *request, request->header().device_id(),
                                           response, [](AbstractSpeaker& speaker) { speaker.pause(); });
}

grpc::Status gRPCSpeakerServiceImpl::ResumePlayback(grpc::ServerContext*, const ResumeSpeakerCommand_Request* request,
                                                    ResumeSpeakerCommand_Feedback* response) {
  return handleDeviceCall<AbstractSpeaker>(dmgr_, kClass, "ResumePlayback", *request, request->header().device_id(),
                                           response, [](AbstractSpeaker& speaker) { speaker.resume(); });
}

grpc::Status gRPCSpeakerServiceImpl::SetVolume(grpc::ServerContext*, const SetSpeakerVolumeCommand_Request* request,
                                               SetSpeakerVolumeCommand_Feedback* response) {
  // The requested volume is passed to the speaker unchanged; no range is checked here.
  return handleDeviceCall<AbstractSpeaker>(dmgr_, kClass, "SetVolume", *request, request->header().device_id(),
                                           response,
                                           [&](AbstractSpeaker& speaker) { speaker.setVolume(request->volume()); });
}

grpc::Status gRPCSpeakerServiceImpl::GetVolume(grpc::ServerContext*, const GetSpeakerVolumeCommand_Request* request,
                                               GetSpeakerVolumeCommand_Feedback* response) {
  // The speaker's current volume is copied straight into the response.
  return handleDeviceCall<AbstractSpeaker>(
      dmgr_, kClass, "GetVolume", *request, request->header().device_id(), response,
      [&](AbstractSpeaker& speaker) { response->set_volume(speaker.getVolume()); });
}

}  // namespace tovak::service

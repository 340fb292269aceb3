/*
 * Declares the microphone's gRPC service: seven unary handlers, for the microphone's status,
 * starting, stopping, pausing and resuming a recording, and setting and reading its volume, each
 * overriding the generated MicPhoneService base and answering through the device registry the
 * object holds.
 */
#pragma once

#include <grpcpp/grpcpp.h>

#include "device_manager/include/device_manager.h"
#include "tovak/api/microphone_service.grpc.pb.h"

namespace tovak::service {

// Final: the generated base's virtual handlers end here, and the server calls these overrides.
class gRPCMicroPhoneServiceImpl final : public tovak::api::MicPhoneService::Service {
 public:
  gRPCMicroPhoneServiceImpl();
  // Copying is refused because each instance is bound to one registry by reference; copy
  // assignment could not rebind that reference anyway.
  gRPCMicroPhoneServiceImpl(const gRPCMicroPhoneServiceImpl&) = delete;
  gRPCMicroPhoneServiceImpl& operator=(const gRPCMicroPhoneServiceImpl&) = delete;

  grpc::Status GetStatus(grpc::ServerContext* context, const tovak::api::GetMicStateCommand_Request* request,
                         tovak::api::GetMicStateCommand_Feedback* response) override;
  grpc::Status StartRecord(grpc::ServerContext* context, const tovak::api::StartMicRecordingCommand_Request* request,
                           tovak::api::StartMicRecordingCommand_Feedback* response) override;
  grpc::Status StopRecord(grpc::ServerContext* context, const tovak::api::StopMicRecordingCommand_Request* request,
                          tovak::api::StopMicRecordingCommand_Feedback* response) override;
  grpc::Status PauseRecord(grpc::ServerContext* context, const tovak::api::PauseMicRecordingCommand_Request* request,
                           tovak::api::PauseMicRecordingCommand_Feedback* response) override;
  grpc::Status ResumeRecord(grpc::ServerContext* context, const tovak::api::ResumeMicRecordingCommand_Request* request,
                            tovak::api::ResumeMicRecordingCommand_Feedback* response) override;
  grpc::Status SetVolume(grpc::ServerContext* context, const tovak::api::SetMicPhoneVolumeCommand_Request* request,
                         tovak::api::SetMicPhoneVolumeCommand_Feedback* response) override;
  grpc::Status GetVolume(grpc::ServerContext* context, const tovak::api::GetMicPhoneVolumeCommand_Request* request,
                         tovak::api::GetMicPhoneVolumeCommand_Feedback* response) override;

 private:
  // Held by reference, so the registry must outlive the service and every call still running on
  // it.
  tovak::device::DeviceManager& dmgr_;
};

}  // namespace tovak::service

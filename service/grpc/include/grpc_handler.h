#pragma once

// The request-handling pattern shared by the services: look the device up,
// do the call's own work, fill the feedback header, catch. Each handler
// supplies only its own work as a lambda; a failure, whatever threw it, is
// turned into the reply by reportFailure alone.

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

#include <google/protobuf/message.h>
#include <grpcpp/grpcpp.h>

#include "device_manager/include/device_manager.h"
#include "service/grpc/include/request_text.h"
#include "tovak/api/common.pb.h"
#include "utils/base/include/client_text.h"
#include "utils/base/include/device_error.h"

namespace tovak::service {

// The feedback header of a response; calls whose response *is* the header
// (the robot's torque calls) get the message itself.
inline tovak::api::CommandHeader_Feedback* feedbackHeader(tovak::api::CommandHeader_Feedback* response) {
  return response;
}
template <class Response>
auto feedbackHeader(Response* response) -> decltype(response->mutable_header()) {
  return response->mutable_header();
}

// Text reported for a throw that is not a std::exception.
inline constexpr const char* kUnknownError = "unknown error";

// Longest error text a response carries, in bytes. The robot's texts also
// travel as a gRPC status message, percent-encoded (up to three bytes per
// byte) in a trailer that clients refuse beyond 8 KB of metadata; 2 KB stays
// inside that with room for the other trailers, and no device text comes
// near it unless it echoes something huge.
inline constexpr std::size_t kErrorTextMaxBytes = 2048;

// How a failed unary call answers besides its feedback header.
enum class FailureStatus {
  // Status OK: the header alone tells the client (every service but the robot's).
  kOk,
  // Status INTERNAL with the header's text for whatever the registry or the
  // device throws, whatever its kind: the robot's clients have always read
  // INTERNAL. A request refused before any device is reached (a text field
  // past the bound) gets its kind's code.
  kInternal,
};

// Where a call was when it failed.
enum class CallStage { kRequest, kDevice };

struct CallOptions {
  // Write "[<class>] (<Rpc>): id=<id>" at INFO before the lookup.
  bool log = true;
  // When set, an empty device pointer after the lookup fails the call with this text.
  const char* null_device_text = nullptr;
  FailureStatus failure_status = FailureStatus::kOk;
};

// What a client sees of the exception being handled: its text, bounded
// (kUnknownError for a throw that is not a std::exception), and the status
// code of its kind (statusCodeOf; INTERNAL when it has none). Call only
// inside a catch block.
struct Failure {
  std::string text;
  grpc::StatusCode code;
};
Failure currentFailure();

// INVALID_ARGUMENT, NOT_FOUND, FAILED_PRECONDITION, UNIMPLEMENTED, INTERNAL.
grpc::StatusCode statusCodeOf(ErrorKind kind);

// The one place a failure becomes a reply: `header` gets success false, the
// text and the time; the status follows `status` (see FailureStatus). Call
// only inside a catch block.
grpc::Status reportFailure(tovak::api::CommandHeader_Feedback& header, FailureStatus status, CallStage stage);

// success true, no error text, the time.
void reportSuccess(tovak::api::CommandHeader_Feedback& header);

// Runs `work` and reports its outcome in the response's feedback header.
// Fields the work filled before a failure stay in the response. The status
// is OK. For the calls that address no one device.
template <class Response, class Work>
grpc::Status reportInHeader(Response* response, Work&& work) {
  auto& header = *feedbackHeader(response);
  try {
    work();
    reportSuccess(header);
  } catch (...) {
    return reportFailure(header, FailureStatus::kOk, CallStage::kDevice);
  }
  return grpc::Status::OK;
}

void logCall(std::string_view cls, std::string_view rpc, const std::string& id);

// The unary handler of every call that addresses one device: `work(Device&)`
// does the call's own work on the device registered under `id` as kind
// `Device`. A text field of `request` past the bound (request_text.h) fails
// the call before the lookup. `options` say what the service's calls differ
// in: the log line, the text for an id registered without a device, the
// status of a failure.
template <class Device, class Response, class Work>
grpc::Status handleDeviceCall(tovak::device::DeviceManager& dmgr, std::string_view cls, std::string_view rpc,
                              const google::protobuf::Message& request, const std::string& id, Response* response,
                              Work&& work, CallOptions options = {}) {
  auto& header = *feedbackHeader(response);
  CallStage stage = CallStage::kRequest;
  try {
    if (options.log) logCall(cls, rpc, id);
    requireBoundedText(request);
    stage = CallStage::kDevice;
    std::shared_ptr<Device> dev = dmgr.getDevice<Device>(id);
    if (!dev) {
      throw NotFound(
          id, options.null_device_text ? options.null_device_text : "device " + clientValue(id) + " is not available");
    }
    work(*dev);
    reportSuccess(header);
  } catch (...) {
    return reportFailure(header, options.failure_status, stage);
  }
  return grpc::Status::OK;
}

}  // namespace tovak::service

/*
 * Turns exceptions and successes into the shared command-header feedback and a gRPC status.
 * statusCodeOf maps an ErrorKind to a gRPC code. currentFailure sorts the exception in flight into
 * capped text and a code. reportFailure writes that into the header and chooses the status to
 * return, while reportSuccess marks the header successful. logCall writes one INFO line naming the
 * service, RPC and device id.
 */
#include "service/grpc/include/grpc_handler.h"

#include <exception>

#include <glog/logging.h>

#include "utils/base/include/grpc_utils.h"

namespace tovak::service {

// kDeviceFault, and any value not listed, fall through to INTERNAL.
grpc::StatusCode statusCodeOf(ErrorKind kind) {
  switch (kind) {
    case ErrorKind::kInvalidArgument:
      return grpc::StatusCode::INVALID_ARGUMENT;
    case ErrorKind::kNotFound:
      return grpc::StatusCode::NOT_FOUND;
    case ErrorKind::kNotReady:
      return grpc::StatusCode::FAILED_PRECONDITION;
    case ErrorKind::kUnsupported:
      return grpc::StatusCode::UNIMPLEMENTED;
    case ErrorKind::kDeviceFault:
      break;
  }
  return grpc::StatusCode::INTERNAL;
}

Failure currentFailure() {
  try {
    // Rethrows the exception being handled, so this must be called inside a catch block; with no
    // active exception, throw; calls std::terminate.
    throw;
  } catch (const DeviceError& e) {
    return {capText(e.what(), kErrorTextMaxBytes), statusCodeOf(e.kind())};
  } catch (const std::exception& e) {
    // A failure nobody gave a kind: something we did not foresee.
    return {capText(e.what() == nullptr ? "" : e.what(), kErrorTextMaxBytes), grpc::StatusCode::INTERNAL};
  } catch (...) {
    return {kUnknownError, grpc::StatusCode::INTERNAL};
  }
}

grpc::Status reportFailure(tovak::api::CommandHeader_Feedback& header, FailureStatus status, CallStage stage) {
  Failure failure = currentFailure();
  header.set_success(false);
  header.set_error_message(failure.text);
  setCurrentTimestamp(header.mutable_timestamp());
  if (status == FailureStatus::kOk) return grpc::Status::OK;
  // Only a failure at the request stage keeps its mapped code. For example, a kNotReady
  // DeviceError gives FAILED_PRECONDITION there but INTERNAL at any other stage. With kOk, the
  // error is carried only in the header.
  const grpc::StatusCode code = stage == CallStage::kRequest ? failure.code : grpc::StatusCode::INTERNAL;
  return grpc::Status(code, std::move(failure.text));
}

void reportSuccess(tovak::api::CommandHeader_Feedback& header) {
  header.set_success(true);
  header.clear_error_message();
  setCurrentTimestamp(header.mutable_timestamp());
}

void logCall(std::string_view cls, std::string_view rpc, const std::string& id) {
  LOG(INFO) << "[" << cls << "] (" << rpc << "): id=" << clientValue(id);
}

}  // namespace tovak::service

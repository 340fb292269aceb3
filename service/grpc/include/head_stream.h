#pragma once

// The face-pose stream, written against any reader-writer with
// bool Read(Request*) and bool Write(const Feedback&), so that it can run on a
// gRPC stream and, in tests, on an in-memory one where ThreadSanitizer sees
// every synchronisation.

#include <chrono>
#include <cstdint>
#include <exception>
#include <memory>
#include <stdexcept>
#include <string>
#include <utility>

#include <glog/logging.h>

#include "device_manager/include/device_manager.h"
#include "service/grpc/include/grpc_handler.h"
#include "service/grpc/include/head_conversions.h"
#include "service/grpc/include/request_text.h"
#include "service/grpc/include/server_stream.h"
#include "tovak/api/biohead_command.pb.h"
#include "utils/base/include/client_text.h"
#include "utils/base/include/grpc_utils.h"

namespace tovak::service {

// The head's controller takes at most 10 poses per second.
inline constexpr std::chrono::milliseconds kHeadMinFrameInterval{100};

// The face-pose stream as a session of the server-stream loop: paced by the
// client, each frame applied only once a full interval has passed since the
// last applied one; it ends when the client closes or cancels, a write fails,
// an emergency stop is seen, or an error ends it with one error feedback.
class ExpressionStreamSession {
 public:
  using Request = tovak::api::StreamFacialExpression_Request;
  using Response = tovak::api::StreamFacialExpression_Feedback;
  static constexpr bool kClientPaced = true;

  explicit ExpressionStreamSession(tovak::device::DeviceManager& dmgr) : dmgr_(dmgr) {}

  std::chrono::nanoseconds period() const { return kHeadMinFrameInterval; }

  template <class Stream>
  void open(Stream&) {
    LOG(INFO) << "StreamExpression started.";
  }

  // The first request binds the stream to its head; later headers are not read.
  void bind(const Request& request) {
    if (head_) return;
    requireBoundedText(request);
    id_ = request.header().device_id();
    if (id_.empty()) throw InvalidArgument(id_, "Device ID is empty in first message");
    auto head = dmgr_.getDevice<tovak::device::AbstractBiohead>(id_);
    if (!head) throw NotFound(id_, "Biohead device not found: " + tovak::clientValue(id_));
    stop_generation_ = head->emergency_stop_generation;
    head->emergency_stop_requested = false;
    head_ = std::move(head);
  }

  bool stopRequested() {
    if (!head_->emergency_stop_requested && head_->emergency_stop_generation == stop_generation_) return false;
    LOG(WARNING) << "[Stream] Emergency stop requested. Terminating stream for device: " << tovak::clientValue(id_);
    return true;
  }

  template <class Pacer>
  bool pass(const Request& request, Pacer& pacer, Response& response) {
    // A client's NaN is refused even in a frame the rate limit would drop.
    requireFiniteExpression(request.expr());
    if (!pacer.admit()) return false;
    tovak::device::FacialExpressionState frame = fromProto(request.expr());
    head_->streamFacialPose(frame, 0.0, 0.0);
    auto* header = response.mutable_header();
    header->set_success(true);
    setCurrentTimestamp(header->mutable_timestamp());
    return true;
  }

  void cancelled() {}
  void writeFailed() {}
  void close() { LOG(INFO) << "StreamExpression finished for device: " << tovak::clientValue(id_); }

  // The write's outcome does not matter: the stream is over either way.
  template <class Stream>
  void fail(Stream& stream, const std::string& text) {
    LOG(ERROR) << "StreamExpression error: " << text;
    Response feedback;
    auto* header = feedback.mutable_header();
    header->set_success(false);
    header->set_error_message(text);
    setCurrentTimestamp(header->mutable_timestamp());
    stream.Write(feedback);
  }

 private:
  tovak::device::DeviceManager& dmgr_;
  std::string id_;
  std::shared_ptr<tovak::device::AbstractBiohead> head_;
  uint64_t stop_generation_ = 0;  // the head's stop count when the stream bound
};

// Runs one StreamExpression call on `stream` until it ends (`cancelled()`
// tells whether the client cancelled the call).
template <class Stream, class Cancelled>
void runExpressionStream(tovak::device::DeviceManager& dmgr, Stream& stream, Cancelled&& cancelled) {
  ExpressionStreamSession session(dmgr);
  SteadyStreamClock clock;
  runServerStream(session, stream, cancelled, clock);
}

}  // namespace tovak::service

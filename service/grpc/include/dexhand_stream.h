#pragma once

// The hand's tactile stream as a session of the server-stream loop
// (server_stream.h): one request, then one message of the 17 tactile parts per
// period until the call is cancelled or a write fails. A failure (an unknown
// id, a throwing hand) just ends the stream: the client sees the end of the
// messages and status OK.

#include <chrono>
#include <memory>
#include <stdexcept>
#include <string>

#include <glog/logging.h>

#include "device_manager/include/device_manager.h"
#include "devices/dexhand/abstract_dexhand.h"
#include "service/grpc/include/dexhand_conversions.h"
#include "service/grpc/include/request_text.h"
#include "service/grpc/include/server_stream.h"
#include "tovak/api/dexhand_command.pb.h"
#include "utils/base/include/client_text.h"

namespace tovak::service {

inline constexpr const char* kDexHandServiceClass = "gRPCDexHandServiceImpl";

// The tactile stream sends a little under 30 readings a second.
inline constexpr std::chrono::milliseconds kTactileStreamPeriod{33};

class TactileStreamSession {
 public:
  using Request = tovak::api::GetSensorDataStreamCommand_Request;
  using Response = tovak::api::GetSensorDataStreamCommand_Feedback;
  static constexpr bool kClientPaced = false;

  explicit TactileStreamSession(tovak::device::DeviceManager& dmgr) : dmgr_(dmgr) {}

  std::chrono::nanoseconds period() const { return kTactileStreamPeriod; }

  template <class Stream>
  void open(Stream& stream) {
    Request request;
    // A failed read may leave a partly parsed id: read it as no request at
    // all, whose empty id the lookup refuses.
    if (!stream.Read(&request)) request.Clear();
    id_ = request.header().device_id();
    LOG(INFO) << "[" << kDexHandServiceClass << "] (GetSensorDataStream): start,id=" << tovak::clientValue(id_);
    requireBoundedText(request);
    hand_ = dmgr_.getDevice<tovak::device::AbstractDexHand>(id_);
    if (!hand_) throw NotFound(id_, "device " + tovak::clientValue(id_) + " is not available");
  }

  void bind(const Request&) {}
  bool stopRequested() const { return false; }

  template <class Pacer>
  bool pass(const Request&, Pacer&, Response& response) {
    // One copy: all 17 parts come from the same refresh.
    toProto(hand_->sensorSnapshot(), &response);
    return true;
  }

  void cancelled() {
    LOG(INFO) << "[" << kDexHandServiceClass << "] (GetSensorDataStream): cancelled,id=" << tovak::clientValue(id_);
  }
  void writeFailed() {
    LOG(INFO) << "[" << kDexHandServiceClass << "] (stream->Write) failed,id=" << tovak::clientValue(id_);
  }
  void close() {}
  template <class Stream>
  void fail(Stream&, const std::string&) {}

 private:
  tovak::device::DeviceManager& dmgr_;
  std::string id_;
  std::shared_ptr<tovak::device::AbstractDexHand> hand_;
};

}  // namespace tovak::service

#pragma once

// The three image streams of CameraService as sessions of the server-stream
// loop (server_stream.h): one request, then one message per frame set the
// camera delivers, paced at the camera's frame rate, until the call is
// cancelled, a write fails, or one error feedback.

#include <chrono>
#include <cstddef>
#include <memory>
#include <string>

#include <glog/logging.h>

#include "device_manager/include/device_manager.h"
#include "devices/camera/abstract_camera.h"
#include "service/grpc/include/camera_conversions.h"
#include "service/grpc/include/grpc_handler.h"
#include "service/grpc/include/request_text.h"
#include "service/grpc/include/server_stream.h"
#include "utils/base/include/client_text.h"
#include "utils/base/include/grpc_utils.h"

namespace tovak::service {

inline constexpr const char* kCameraServiceClass = "gRPCCameraServiceImpl";

// The pace of a camera stream until the camera's first frame tells its rate.
inline constexpr std::chrono::milliseconds kCameraDefaultFramePeriod{33};

// `Fill(const StreamFrameData&, Response&)` copies the stream's frame(s).
template <class Req, class Resp, class Fill>
class CameraStreamSession {
 public:
  using Request = Req;
  using Response = Resp;
  static constexpr bool kClientPaced = false;

  CameraStreamSession(tovak::device::DeviceManager& dmgr, const char* rpc) : dmgr_(dmgr), rpc_(rpc) {}

  std::chrono::nanoseconds period() const { return kCameraDefaultFramePeriod; }

  template <class Stream>
  void open(Stream& stream) {
    Request request;
    // A failed read may leave a partly parsed id (bytes that are not UTF-8,
    // which no reply could carry): read it as no request at all.
    if (!stream.Read(&request)) request.Clear();
    id_ = request.header().device_id();
    LOG(INFO) << "[" << kCameraServiceClass << "] (" << rpc_ << "): start,id=" << tovak::clientValue(id_);
    requireBoundedText(request);
    dev_ = dmgr_.getDevice<tovak::device::AbstractCamera>(id_);
    dev_->startStreaming();
    streaming_ = true;
  }

  void bind(const Request&) {}
  bool stopRequested() const { return false; }

  template <class Pacer>
  bool pass(const Request&, Pacer& pacer, Response& response) {
    tovak::device::StreamFrameData frame_data;
    dev_->getEncodedFrame(frame_data, index_);
    // All three streams go by the colour bytes: no colour, nothing new.
    if (frame_data.rgbFrame.empty()) return false;
    // The camera's own rate paces the stream: a viewer keeps up with it and
    // its lag stays within one frame.
    if (frame_data.fps > 0) {
      pacer.setPeriod(std::chrono::nanoseconds(std::chrono::seconds(1)) / frame_data.fps);
    }
    response.mutable_header()->set_success(true);
    fill_(frame_data, response);
    toProto(frame_data.intrinsics, response.mutable_intrinsics());
    response.set_seq_no(next_seq_++);
    setCaptureTime(frame_data.capture_time, &response);
    return true;
  }

  void cancelled() {
    LOG(INFO) << "[" << kCameraServiceClass << "](" << rpc_ << ") context is cancelled,id=" << tovak::clientValue(id_);
  }
  void writeFailed() {
    LOG(INFO) << "[" << kCameraServiceClass << "] (stream->Write) failed,id=" << tovak::clientValue(id_);
  }

  void close() {
    LOG(INFO) << "[" << kCameraServiceClass << "] (" << rpc_ << "): end,id=" << tovak::clientValue(id_);
    streaming_ = false;  // a throwing stopStreaming is not called a second time
    dev_->stopStreaming();
  }

  template <class Stream>
  void fail(Stream& stream, const std::string& text) {
    if (streaming_) {
      // A stream that ends on an error still releases the camera's encoder,
      // once; the error it reports is the one that ended it.
      streaming_ = false;
      try {
        dev_->stopStreaming();
      } catch (...) {
      }
    }
    Response response;
    response.mutable_header()->set_error_message(text);
    setCurrentTimestamp(response.mutable_header()->mutable_timestamp());
    stream.Write(response);
  }

 private:
  tovak::device::DeviceManager& dmgr_;
  const char* rpc_;
  Fill fill_;
  std::string id_;
  std::shared_ptr<tovak::device::AbstractCamera> dev_;
  bool streaming_ = false;  // startStreaming succeeded and stopStreaming is still owed
  int next_seq_ = 0;
  size_t index_ = 0;  // the camera's position for this stream
};

// The three streams' frames.
struct RgbStreamFill {
  void operator()(const tovak::device::StreamFrameData& fd, tovak::api::GetRGBImageStreamCommand_Feedback& r) const {
    toProto(fd.rgbFrame, fd.bKey, fd, r.mutable_color_frame());
  }
};
struct DepthStreamFill {
  void operator()(const tovak::device::StreamFrameData& fd, tovak::api::GetDepthImageStreamCommand_Feedback& r) const {
    toProto(fd.depthFrame, fd.depthKey, fd, r.mutable_depth_frame());
  }
};
struct RgbdStreamFill {
  void operator()(const tovak::device::StreamFrameData& fd, tovak::api::GetRGBDImagesStreamCommand_Feedback& r) const {
    toProto(fd.rgbFrame, fd.bKey, fd, r.mutable_color_frame());
    toProto(fd.depthFrame, fd.depthKey, fd, r.mutable_depth_frame());
  }
};

using RgbStreamSession = CameraStreamSession<tovak::api::GetRGBImageStreamCommand_Request,
                                             tovak::api::GetRGBImageStreamCommand_Feedback, RgbStreamFill>;
using DepthStreamSession = CameraStreamSession<tovak::api::GetDepthImageStreamCommand_Request,
                                               tovak::api::GetDepthImageStreamCommand_Feedback, DepthStreamFill>;
using RgbdStreamSession = CameraStreamSession<tovak::api::GetRGBDImagesStreamCommand_Request,
                                              tovak::api::GetRGBDImagesStreamCommand_Feedback, RgbdStreamFill>;

}  // namespace tovak::service

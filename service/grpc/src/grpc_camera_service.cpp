/*
 * Serves camera RPCs over gRPC. Each unary call hands handleDeviceCall the shared DeviceManager,
 * the class name, the RPC name, the request, its header's device id, the response and a lambda
 * that works on an AbstractCamera. The lambdas either drive the camera (start, stop, recording) or
 * read state or frames from it. What they read is converted into the response with toProto, with
 * an ImageTable chosen per frame kind. The three streaming calls all go through runCameraStream
 * and differ only in the session type and RPC name.
 */
#include "service/grpc/include/grpc_camera_service.h"

#include <chrono>
#include <string>

#include <glog/logging.h>

#include "service/grpc/include/camera_conversions.h"
#include "service/grpc/include/camera_stream.h"
#include "service/grpc/include/grpc_handler.h"
#include "service/grpc/include/path_field.h"
#include "utils/base/include/grpc_utils.h"

namespace tovak::service {

using tovak::device::AbstractCamera;
using tovak::device::CameraState;
using tovak::device::Rs2Intrinsics;
namespace api = tovak::api;

namespace {

// Class name handed to each handleDeviceCall below, taken from the shared kCameraServiceClass
// constant.
constexpr const char* kClass = kCameraServiceClass;

// Shared body of the three streaming RPCs, generic over Session so the RGB, depth and RGBD streams
// differ only in that type. Each return is OK, including when the guard refuses the stream, so how
// a stream ended is never reported through the gRPC status.
template <class Session, class Stream>
grpc::Status runCameraStream(tovak::device::DeviceManager& dmgr, const char* rpc, grpc::ServerContext* context,
                             Stream* stream) {
  // Checked before the session is built, so a refused stream never constructs a session or reaches
  // the device manager.
  if (refusedByStreamGuard(*context)) return grpc::Status::OK;
  // The session receives the RPC name, which each wrapper passes as its own method name.
  Session session(dmgr, rpc);
  SteadyStreamClock clock;
  // Cancellation is passed as a lambda over context, so runServerStream can ask for it whenever it
  // chooses rather than receiving one snapshot; the clock lives on this frame for the whole
  // stream.
  runServerStream(
      session, *stream, [context] { return context->IsCancelled(); }, clock);
  return grpc::Status::OK;
}

}  // namespace

// Takes the DeviceManager singleton once; every RPC of this instance resolves its device through
// dmgr_.
gRPCCameraServiceImpl::gRPCCameraServiceImpl() : dmgr_(tovak::device::DeviceManager::getInstance()) {}

grpc::Status gRPCCameraServiceImpl::GetStatus(grpc::ServerContext*, const api::GetCameraStateCommand_Request* request,
                                              api::GetCameraStateCommand_Feedback* response) {
  // The device to act on is named by request->header().device_id(); the lambda writes the
  // converted state straight into response.
  return handleDeviceCall<AbstractCamera>(dmgr_, kClass, "GetStatus", *request, request->header().device_id(), response,
                                          [&](AbstractCamera& cam) {
                                            // Value-initialized so any field getState leaves unset
                                            // reads as zero, not an indeterminate value, when
                                            // toProto converts it.
                                            CameraState state{};
                                            cam.getState(state);
                                            toProto(state, response->mutable_state());
                                          });
}

grpc::Status gRPCCameraServiceImpl::StartCamera(grpc::ServerContext*, const api::StartCameraCommand_Request* request,
                                                api::StartCameraCommand_Feedback* response) {
  return handleDeviceCall<AbstractCamera>(dmgr_, kClass, "StartCamera", *request, request->header().device_id(),
                                          response, [&](AbstractCamera& cam) { cam.start(); });
}

grpc::Status gRPCCameraServiceImpl::StopCamera(grpc::ServerContext*, const api::StopCameraCommand_Request* request,
                                               api::StopCameraCommand_Feedback* response) {
  return handleDeviceCall<AbstractCamera>(dmgr_, kClass, "StopCamera", *request, request->header().device_id(),
                                          response, [&](AbstractCamera& cam) { cam.stop(); });
}

grpc::Status gRPCCameraServiceImpl::GetRGBImage(grpc::ServerContext*, const api::GetRGBImageCommand_Request* request,
                                                api::GetRGBImageCommand_Feedback* response) {
  return handleDeviceCall<AbstractCamera>(dmgr_, kClass, "GetRGBImage", *request, request->header().device_id(),
                                          response, [&](AbstractCamera& cam) {
                                            // Outputs of getRGBImageAt: intrinsics start zeroed
                                            // and captured starts at the clock's epoch, so
                                            // whatever the camera leaves unset is converted as
                                            // those values.
                                            cv::Mat image;
                                            Rs2Intrinsics intrinsics{};
                                            std::chrono::system_clock::time_point captured{};
                                            cam.getRGBImageAt(image, intrinsics, captured);
                                            // Intrinsics first: they stay in the response if the image is refused.
                                            toProto(intrinsics, response->mutable_intrinsics());
                                            // ImageTable::kColor is the table for a lone color
                                            // frame; the RGBD call uses kRgbdColor for its color
                                            // frame instead.
                                            auto color_frame = toProto(image, ImageTable::kColor);
                                            *response->mutable_color_frame() = std::move(color_frame);
                                            // Written last, so if the frame conversion throws, the
                                            // response keeps the intrinsics but gets no capture
                                            // time.
                                            setCaptureTime(captured, response);
                                          });
}

grpc::Status gRPCCameraServiceImpl::GetDepthImage(grpc::ServerContext*,
                                                  const api::GetDepthImageCommand_Request* request,
                                                  api::GetDepthImageCommand_Feedback* response) {
  return handleDeviceCall<AbstractCamera>(dmgr_, kClass, "GetDepthImage", *request, request->header().device_id(),
                                          response, [&](AbstractCamera& cam) {
                                            cv::Mat image;
                                            Rs2Intrinsics intrinsics{};
                                            std::chrono::system_clock::time_point captured{};
                                            cam.getDepthImageAt(image, intrinsics, captured);
                                            // Same order as GetRGBImage: intrinsics, then the
                                            // depth frame converted with ImageTable::kDepth, then
                                            // the capture time.
                                            toProto(intrinsics, response->mutable_intrinsics());
                                            auto depth_frame = toProto(image, ImageTable::kDepth);
                                            *response->mutable_depth_frame() = std::move(depth_frame);
                                            setCaptureTime(captured, response);
                                          });
}

grpc::Status gRPCCameraServiceImpl::GetRGBDImages(grpc::ServerContext*,
                                                  const api::GetRGBDImagesCommand_Request* request,
                                                  api::GetRGBDImagesCommand_Feedback* response) {
  return handleDeviceCall<AbstractCamera>(dmgr_, kClass, "GetRGBDImages", *request, request->header().device_id(),
                                          response, [&](AbstractCamera& cam) {
                                            cv::Mat color_image;
                                            cv::Mat depth_image;
                                            Rs2Intrinsics intrinsics{};
                                            std::chrono::system_clock::time_point captured{};
                                            // One call fills both images, one intrinsics record
                                            // and one timestamp, so the color and depth frames
                                            // share a single capture time.
                                            cam.getRGBDImagesAt(color_image, depth_image, intrinsics, captured);
                                            toProto(intrinsics, response->mutable_intrinsics());
                                            // The RGBD pair uses its own tables, kRgbdColor and
                                            // kDepthLenient, not the kColor and kDepth of the
                                            // single-image calls. Color is converted first, so if
                                            // that conversion throws, neither the depth frame nor
                                            // the capture time is set.
                                            auto color_frame = toProto(color_image, ImageTable::kRgbdColor);
                                            *response->mutable_color_frame() = std::move(color_frame);
                                            auto depth_frame = toProto(depth_image, ImageTable::kDepthLenient);
                                            *response->mutable_depth_frame() = std::move(depth_frame);
                                            setCaptureTime(captured, response);
                                          });
}

grpc::Status gRPCCameraServiceImpl::StartRecording(grpc::ServerContext*,
                                                   const api::StartCameraRecordingCommand_Request* request,
                                                   api::StartCameraRecordingCommand_Feedback* response) {
  return handleDeviceCall<AbstractCamera>(dmgr_, kClass, "StartRecording", *request, request->header().device_id(),
                                          response, [&](AbstractCamera& cam) {
                                            // Checked before startRecording, so when
                                            // refuseNulInPath throws, the camera never receives
                                            // the path.
                                            refuseNulInPath("video_path", request->video_path());
                                            cam.startRecording(request->video_path());
                                          });
}

grpc::Status gRPCCameraServiceImpl::StopRecording(grpc::ServerContext*,
                                                  const api::StopCameraRecordingCommand_Request* request,
                                                  api::StopCameraRecordingCommand_Feedback* response) {
  return handleDeviceCall<AbstractCamera>(dmgr_, kClass, "StopRecording", *request, request->header().device_id(),
                                          response, [&](AbstractCamera& cam) { cam.stopRecording(); });
}

grpc::Status gRPCCameraServiceImpl::GetRGBImageStream(
    grpc::ServerContext* context,
    grpc::ServerReaderWriter<api::GetRGBImageStreamCommand_Feedback, api::GetRGBImageStreamCommand_Request>* stream) {
  // Only the session type and the RPC name string differ among the three streaming calls.
  return runCameraStream<RgbStreamSession>(dmgr_, "GetRGBImageStream", context, stream);
}

grpc::Status gRPCCameraServiceImpl::GetDepthImageStream(
    grpc::ServerContext* context,
    grpc::ServerReaderWriter<api::GetDepthImageStreamCommand_Feedback, api::GetDepthImageStreamCommand_Request>*
        stream) {
  return runCameraStream<DepthStreamSession>(dmgr_, "GetDepthImageStream", context, stream);
}

grpc::Status gRPCCameraServiceImpl::GetRGBDImagesStream(
    grpc::ServerContext* context,
    grpc::ServerReaderWriter<api::GetRGBDImagesStreamCommand_Feedback, api::GetRGBDImagesStreamCommand_Request>*
        stream) {
  return runCameraStream<RgbdStreamSession>(dmgr_, "GetRGBDImagesStream", context, stream);
}

}  // namespace tovak::service

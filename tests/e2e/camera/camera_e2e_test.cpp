// The camera service of the real server, with its simulated cameras: images,
// the conversion rows reachable through updateParams, H.264 streams decoded
// as a client would, recording, and the failure paths.

#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <filesystem>
#include <thread>
#include <vector>

#include "tests/support/grpc_test_utils.h"
#include "tests/support/rpc.h"
#include "tests/support/server_process.h"
#include "tests/support/wait.h"
#include "tests/unit/camera/h264_decoder.h"
#include "tests/unit/camera/recording_probe.h"
#include "tovak/api/camera_service.grpc.pb.h"
#include "tovak/api/system_service.grpc.pb.h"

namespace tovak::test {
namespace {

using namespace std::chrono_literals;
namespace api = tovak::api;

// All tests in the suite share one server process, started once; each test gets its own channel
// and stubs. Because the server persists between tests, TearDown must reset the settings the tests
// change and stop both cameras.
class CameraE2E : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // The default configuration provides the head_camera and chest_camera devices these tests use.
    server_ = new ServerProcess(TestConfig{});
    ASSERT_TRUE(server_->waitListening()) << server_->err();
  }
  static void TearDownTestSuite() {
    delete server_;
    server_ = nullptr;
  }
  void SetUp() override {
    channel_ = makeChannel(server_->port());
    cam_ = api::CameraService::NewStub(channel_);
    sys_ = api::SystemService::NewStub(channel_);
  }
  void TearDown() override {
    for (const char* id : {"head_camera", "chest_camera"}) {
      for (const char* p : {"color_pixel_type=native", "depth_pixel_type=native", "empty_image=none"}) {
        // head_camera is colour-only, so the depth setting is skipped for it.
        if (std::string(id) == "head_camera" && std::string(p).rfind("depth", 0) == 0) continue;
        const std::string s = p;
        // Splits each entry at its first '=': "empty_image=none" becomes the name "empty_image"
        // and the value "none".
        updateParam(id, s.substr(0, s.find('=')), s.substr(s.find('=') + 1));
      }
      // The reply is ignored because a camera that was never started also lands here.
      call(&api::CameraService::Stub::StopCamera, api::StopCameraCommand_Request{}, id);
    }
  }

  // The stub's member-function pointer lets the compiler deduce the request and feedback types.
  // The request is taken by value so the device id can be written into its header.
  template <class Resp, class Req>
  Resp call(grpc::Status (api::CameraService::Stub::*m)(grpc::ClientContext*, const Req&, Resp*), Req req,
            const std::string& id) {
    req.mutable_header()->set_device_id(id);
    return callOk(*cam_, m, req);
  }
  void start(const std::string& id) {
    auto r = call(&api::CameraService::Stub::StartCamera, api::StartCameraCommand_Request{}, id);
    ASSERT_TRUE(r.header().success()) << r.header().error_message();
  }
  api::CameraState state(const std::string& id) {
    return call(&api::CameraService::Stub::GetStatus, api::GetCameraStateCommand_Request{}, id).state();
  }
  // Calls the stub directly and returns only the header's success flag. A failed RPC leaves the
  // feedback at its default, so it also reads as false.
  bool updateParam(const std::string& id, const std::string& name, const std::string& value) {
    auto req = tovak::test::request<api::UpdateParamsCommand_Request>(id);
    auto* p = req.add_params();
    p->set_param_name(name);
    p->set_string_value(value);
    grpc::ClientContext ctx;
    api::UpdateParamsCommand_Feedback resp;
    sys_->UpdateParams(&ctx, req, &resp);
    return resp.header().success();
  }
  static ServerProcess* server_;
  std::shared_ptr<grpc::Channel> channel_;
  std::unique_ptr<api::CameraService::Stub> cam_;
  std::unique_ptr<api::SystemService::Stub> sys_;
};
ServerProcess* CameraE2E::server_ = nullptr;

TEST_F(CameraE2E, ImagesFromBothCamerasFollowTheLifecycle) {
  auto not_started = call(&api::CameraService::Stub::GetRGBImage, api::GetRGBImageCommand_Request{}, "head_camera");
  EXPECT_FALSE(not_started.header().success());
  // Image calls made before StartCamera fail with this text.
  EXPECT_EQ(not_started.header().error_message(), "camera head_camera is not started");
  start("head_camera");
  start("chest_camera");
  const api::CameraState s = state("chest_camera");
  EXPECT_TRUE(s.is_initialized());
  EXPECT_TRUE(s.is_opened());
  // The simulated cameras report 640×480 at 30 frames per second.
  EXPECT_EQ(s.width(), 640);
  EXPECT_EQ(s.height(), 480);
  EXPECT_EQ(s.fps(), 30);

  auto rgb = call(&api::CameraService::Stub::GetRGBImage, api::GetRGBImageCommand_Request{}, "head_camera");
  ASSERT_TRUE(rgb.header().success()) << rgb.header().error_message();
  EXPECT_EQ(rgb.color_frame().type(), api::FrameData::U8C3);
  // Three 8-bit channels: 640 × 480 × 3 = 921600 bytes.
  EXPECT_EQ(rgb.color_frame().data().size(), 640u * 480 * 3);
  // The principal point is at the image centre: (640 − 1) / 2 = 319.5. The focal length follows
  // from a 60° horizontal field of view: 640 / (2 · tan 30°) ≈ 554.26.
  EXPECT_FLOAT_EQ(rgb.intrinsics().cx(), 319.5f);
  EXPECT_NEAR(rgb.intrinsics().fx(), 640 / (2 * std::tan(M_PI / 6)), 1e-3);
  EXPECT_EQ(rgb.intrinsics().coeffs_size(), 5);

  auto no_depth = call(&api::CameraService::Stub::GetDepthImage, api::GetDepthImageCommand_Request{}, "head_camera");
  EXPECT_EQ(no_depth.header().error_message(), "camera head_camera has no depth sensor (colour-only UVC camera)");

  auto rgbd = call(&api::CameraService::Stub::GetRGBDImages, api::GetRGBDImagesCommand_Request{}, "chest_camera");
  ASSERT_TRUE(rgbd.header().success()) << rgbd.header().error_message();
  EXPECT_EQ(rgbd.color_frame().type(), api::FrameData::U8C3);
  EXPECT_EQ(rgbd.depth_frame().type(), api::FrameData::U16C1);
  // 16-bit depth uses two bytes per pixel: 640 × 480 × 2 = 614400.
  EXPECT_EQ(rgbd.depth_frame().data().size(), 640u * 480 * 2);

  call(&api::CameraService::Stub::StopCamera, api::StopCameraCommand_Request{}, "chest_camera");
  EXPECT_FALSE(state("chest_camera").is_opened());
  auto after = call(&api::CameraService::Stub::GetDepthImage, api::GetDepthImageCommand_Request{}, "chest_camera");
  EXPECT_EQ(after.header().error_message(), "camera chest_camera is not started");
}

TEST_F(CameraE2E, EveryConversionRowIsReachableThroughTheApi) {
  start("chest_camera");
  struct Row {
    const char* type;
    bool colour_ok;  // GetRGBImage
    bool depth_ok;   // GetDepthImage
    bool rgbd_ok;    // colour of GetRGBDImages
  };
  // Each row sets both the colour and the depth source to one OpenCV type and records which of the
  // three calls accept it. For example, CV_8UC1 passes as colour and as depth but not as the
  // colour of an RGBD pair, and CV_32SC1 is refused by all three.
  const Row rows[] = {{"CV_8UC1", true, true, false},   {"CV_16UC1", false, true, false},
                      {"CV_8UC3", true, false, true},   {"CV_16UC3", true, false, true},
                      {"CV_16FC1", false, true, false}, {"CV_32FC1", false, true, false},
                      {"CV_32SC1", false, false, false}};
  for (const Row& r : rows) {
    SCOPED_TRACE(r.type);
    ASSERT_TRUE(updateParam("chest_camera", "color_pixel_type", r.type));
    ASSERT_TRUE(updateParam("chest_camera", "depth_pixel_type", r.type));
    auto c = call(&api::CameraService::Stub::GetRGBImage, api::GetRGBImageCommand_Request{}, "chest_camera");
    EXPECT_EQ(c.header().success(), r.colour_ok) << c.header().error_message();
    auto d = call(&api::CameraService::Stub::GetDepthImage, api::GetDepthImageCommand_Request{}, "chest_camera");
    EXPECT_EQ(d.header().success(), r.depth_ok) << d.header().error_message();
    auto cd = call(&api::CameraService::Stub::GetRGBDImages, api::GetRGBDImagesCommand_Request{}, "chest_camera");
    EXPECT_EQ(cd.header().success(), r.rgbd_ok) << cd.header().error_message();
    // Every refusal, whichever call produced it, carries the same text.
    for (const auto* h : {&c.header(), &d.header(), &cd.header()}) {
      if (!h->success()) {
        EXPECT_EQ(h->error_message(), "unsupported image type");
      }
    }
  }
  // The lenient depth row: a 32-bit integer depth image travels whole, type unset.
  ASSERT_TRUE(updateParam("chest_camera", "color_pixel_type", "native"));
  auto lenient = call(&api::CameraService::Stub::GetRGBDImages, api::GetRGBDImagesCommand_Request{}, "chest_camera");
  ASSERT_TRUE(lenient.header().success()) << lenient.header().error_message();
  EXPECT_EQ(lenient.depth_frame().type(), api::FrameData::U8C1);
  EXPECT_EQ(lenient.depth_frame().data().size(), 640u * 480 * 4);
  // Empty images.
  ASSERT_TRUE(updateParam("chest_camera", "empty_image", "both"));
  auto empty = call(&api::CameraService::Stub::GetRGBImage, api::GetRGBImageCommand_Request{}, "chest_camera");
  EXPECT_TRUE(empty.header().success());
  EXPECT_EQ(empty.color_frame().width(), 0);
  auto empty_rgbd = call(&api::CameraService::Stub::GetRGBDImages, api::GetRGBDImagesCommand_Request{}, "chest_camera");
  EXPECT_EQ(empty_rgbd.header().error_message(), "unsupported image type");
  // CV_8SC2 is rejected when it is set, by UpdateParams itself, rather than later when an image is
  // converted.
  EXPECT_FALSE(updateParam("chest_camera", "color_pixel_type", "CV_8SC2"));
}

// Reads `n` frames of a stream, decoding each as a client would.
struct StreamResult {
  // seq collects each frame's seq_no. The first_*_key flags record whether frame 0 was a key
  // frame, so a new client can start decoding there. sizes_ok is the logical AND of every size
  // check, and error holds the text of the first failure.
  std::vector<int> seq;
  bool first_color_key = false;
  bool first_depth_key = false;
  bool sizes_ok = true;
  std::string error;
  std::chrono::steady_clock::duration elapsed{};
};

template <class Resp, class Req, class Open>
StreamResult readStream(Open open, const std::string& id, int n, bool with_color, bool with_depth) {
  StreamResult out;
  grpc::ClientContext ctx;
  // open creates the bidirectional stream on ctx. A single request starts the flow of frames.
  auto rw = open(&ctx);
  auto req = tovak::test::request<Req>(id);
  rw->Write(req);
  H264Decoder color_dec, depth_dec;
  const auto t0 = std::chrono::steady_clock::now();
  try {
    for (int i = 0; i < n; ++i) {
      Resp f;
      if (!rw->Read(&f)) throw std::runtime_error("stream ended early");
      if (!f.header().success()) throw std::runtime_error("error feedback: " + f.header().error_message());
      out.seq.push_back(f.seq_no());
      // The requires-expression compiles this branch only for feedback types that have a colour
      // frame; the depth branch below works the same way.
      if constexpr (requires { f.color_frame(); }) {
        if (with_color) {
          if (i == 0) out.first_color_key = f.color_frame().is_key_frame();
          const cv::Mat img = color_dec.decode(f.color_frame().data());
          // Each decoded picture must match both the size the frame declares and 640×480.
          out.sizes_ok = out.sizes_ok && img.size() == cv::Size(f.color_frame().width(), f.color_frame().height()) &&
                         img.size() == cv::Size(640, 480);
        }
      }
      if constexpr (requires { f.depth_frame(); }) {
        if (with_depth) {
          if (i == 0) out.first_depth_key = f.depth_frame().is_key_frame();
          const cv::Mat img = depth_dec.decode(f.depth_frame().data());
          out.sizes_ok = out.sizes_ok && img.size() == cv::Size(640, 480);
        }
      }
    }
  } catch (const std::exception& e) {
    out.error = e.what();
  }
  out.elapsed = std::chrono::steady_clock::now() - t0;
  // After n frames, or on the first failure, the stream is cancelled, the remaining reads are
  // drained until Read returns false, and only then is Finish called. Finish's status is ignored
  // because the cancel makes it fail.
  ctx.TryCancel();
  Resp f;
  while (rw->Read(&f)) {
  }
  rw->Finish();
  return out;
}

TEST_F(CameraE2E, StreamsOnBothCamerasDecodeFromTheFirstFrame) {
  start("head_camera");
  start("chest_camera");
  const int n = 30;
  StreamResult rgb1, rgb2, rgbd, depth;
  std::vector<std::thread> threads;
  threads.emplace_back([&] {
    rgb1 = readStream<api::GetRGBImageStreamCommand_Feedback, api::GetRGBImageStreamCommand_Request>(
        [&](grpc::ClientContext* c) { return cam_->GetRGBImageStream(c); }, "head_camera", n, true, false);
  });
  threads.emplace_back([&] {
    // Joins in the middle of the first stream.
    waitFor([&] { return state("head_camera").is_streaming(); });
    rgb2 = readStream<api::GetRGBImageStreamCommand_Feedback, api::GetRGBImageStreamCommand_Request>(
        [&](grpc::ClientContext* c) { return cam_->GetRGBImageStream(c); }, "head_camera", n, true, false);
  });
  threads.emplace_back([&] {
    rgbd = readStream<api::GetRGBDImagesStreamCommand_Feedback, api::GetRGBDImagesStreamCommand_Request>(
        [&](grpc::ClientContext* c) { return cam_->GetRGBDImagesStream(c); }, "chest_camera", n, true, true);
  });
  threads.emplace_back([&] {
    depth = readStream<api::GetDepthImageStreamCommand_Feedback, api::GetDepthImageStreamCommand_Request>(
        [&](grpc::ClientContext* c) { return cam_->GetDepthImageStream(c); }, "chest_camera", n, false, true);
  });
  waitFor([&] { return state("head_camera").is_streaming() && state("chest_camera").is_streaming(); });
  EXPECT_TRUE(state("head_camera").is_streaming());
  EXPECT_TRUE(state("chest_camera").is_streaming());
  for (auto& t : threads) t.join();
  for (const StreamResult* r : {&rgb1, &rgb2, &rgbd, &depth}) {
    ASSERT_EQ(r->error, "");
    ASSERT_EQ(r->seq.size(), static_cast<size_t>(n));
    // Sequence numbers count from 0 for every stream, including the one that joined late.
    for (int i = 0; i < n; ++i) EXPECT_EQ(r->seq[i], i);
    EXPECT_TRUE(r->sizes_ok);
  }
  EXPECT_TRUE(rgb1.first_color_key);
  // Even the stream that joined mid-way gets a key frame first, so it can decode from its very
  // first frame.
  EXPECT_TRUE(rgb2.first_color_key);
  EXPECT_TRUE(rgbd.first_color_key);
  EXPECT_TRUE(rgbd.first_depth_key);
  EXPECT_TRUE(depth.first_depth_key);
  // The colour stream pauses 33 ms after every pass.
  EXPECT_GE(rgb1.elapsed, (n - 1) * 33ms);
  // Every stream was cancelled: the cameras stop encoding.
  EXPECT_TRUE(waitFor([&] { return !state("head_camera").is_streaming(); }));
  EXPECT_TRUE(waitFor([&] { return !state("chest_camera").is_streaming(); }));
  // The server logs an end line for each stream once it closes.
  EXPECT_TRUE(server_->waitStderr("(GetRGBImageStream): end,id=head_camera"));
  EXPECT_TRUE(server_->waitStderr("(GetDepthImageStream): end,id=chest_camera"));
}

TEST_F(CameraE2E, ADriverExceptionEndsTheStreamWithOneErrorFeedback) {
  start("chest_camera");
  // The fault makes the chest camera's frame fetch throw. The stream must deliver that text in one
  // error feedback and then close with an OK gRPC status.
  ASSERT_TRUE(updateParam("chest_camera", "fault", "getEncodedFrame:frame grabber lost"));
  grpc::ClientContext ctx;
  auto rw = cam_->GetDepthImageStream(&ctx);
  auto req = tovak::test::request<api::GetDepthImageStreamCommand_Request>("chest_camera");
  rw->Write(req);
  api::GetDepthImageStreamCommand_Feedback f;
  ASSERT_TRUE(rw->Read(&f));
  EXPECT_FALSE(f.header().success());
  EXPECT_EQ(f.header().error_message(), "frame grabber lost");
  EXPECT_FALSE(rw->Read(&f));
  EXPECT_TRUE(rw->Finish().ok());
  // The failed stream gave its reference back.
  EXPECT_FALSE(state("chest_camera").is_streaming());

  // Streams on a camera that is not started, or on an id of another kind.
  call(&api::CameraService::Stub::StopCamera, api::StopCameraCommand_Request{}, "chest_camera");
  // A camera that is not started, and an id belonging to a speaker, each produce one error
  // feedback and then the end of the stream.
  for (const auto& [id, text] :
       {std::pair<std::string, std::string>{"chest_camera", "camera chest_camera is not started"},
        {"speaker", "[DeviceManager]: Device ID speaker type mismatch."}}) {
    grpc::ClientContext c2;
    auto s2 = cam_->GetRGBImageStream(&c2);
    auto r2 = tovak::test::request<api::GetRGBImageStreamCommand_Request>(id);
    s2->Write(r2);
    api::GetRGBImageStreamCommand_Feedback f2;
    ASSERT_TRUE(s2->Read(&f2));
    EXPECT_EQ(f2.header().error_message(), text);
    EXPECT_FALSE(s2->Read(&f2));
    s2->Finish();
  }
}

TEST_F(CameraE2E, RecordingWritesAFileThatLibavformatPlays) {
  const std::string dir = makeTempDir("camrec");
  const std::string path = dir + "/clip.mp4";
  start("chest_camera");
  api::StartCameraRecordingCommand_Request req;
  req.set_video_path(path);
  auto started = call(&api::CameraService::Stub::StartRecording, req, "chest_camera");
  ASSERT_TRUE(started.header().success()) << started.header().error_message();
  EXPECT_TRUE(state("chest_camera").is_recording());
  // The file must hold about a second and a half of video: real time has to pass.
  std::this_thread::sleep_for(1500ms);
  auto stopped =
      call(&api::CameraService::Stub::StopRecording, api::StopCameraRecordingCommand_Request{}, "chest_camera");
  ASSERT_TRUE(stopped.header().success()) << stopped.header().error_message();
  EXPECT_FALSE(state("chest_camera").is_recording());
  const VideoFileInfo info = probeVideoFile(path);
  ASSERT_TRUE(info.opened) << info.error;
  EXPECT_EQ(info.codec, "h264");
  EXPECT_EQ(info.width, 640);
  EXPECT_EQ(info.height, 480);
  // The bounds bracket the roughly 1.5 s recorded, with slack for encoder start-up and for when
  // the file is closed.
  EXPECT_GT(info.duration_s, 0.9);
  EXPECT_LT(info.duration_s, 3.0);
  auto again =
      call(&api::CameraService::Stub::StopRecording, api::StopCameraRecordingCommand_Request{}, "chest_camera");
  // A second StopRecording is refused with this text.
  EXPECT_EQ(again.header().error_message(), "camera chest_camera is not recording");
  req.set_video_path(dir + "/no/such/dir/clip.mkv");
  auto bad = call(&api::CameraService::Stub::StartRecording, req, "chest_camera");
  EXPECT_FALSE(bad.header().success());
  // A target in a missing folder is refused, and only the presence of the full path in the message
  // is checked.
  EXPECT_NE(bad.header().error_message().find(dir + "/no/such/dir/clip.mkv"), std::string::npos);
  removeTree(dir);
}

}  // namespace
}  // namespace tovak::test

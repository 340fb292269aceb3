// CameraService over a real in-process channel, with a scripted fake camera:
// the conversion tables, the log lines, the lookups and every stream path.

#include <gmock/gmock.h>
#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "device_manager/include/device_manager.h"
#include "devices/battery/abstract_battery.h"
#include "devices/camera/abstract_camera.h"
#include "service/grpc/include/grpc_camera_service.h"
#include "tests/support/fake_devices.h"
#include "tests/support/grpc_test_utils.h"
#include "tests/support/log_capture.h"
#include "tests/support/rpc.h"
#include "tests/support/wait.h"
#include "tovak/api/camera_service.grpc.pb.h"

namespace tovak::service {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using tovak::device::AbstractCamera;
using tovak::device::CameraState;
using tovak::device::Rs2Intrinsics;
using tovak::device::StreamFrameData;
namespace api = tovak::api;

using tovak::test::CameraOp;
using tovak::test::FakeCamera;
using tovak::test::request;

StreamFrameData frameSet(const std::string& rgb, const std::string& depth, bool key = false) {
  StreamFrameData fd;
  fd.rgbFrame.assign(rgb.begin(), rgb.end());
  fd.depthFrame.assign(depth.begin(), depth.end());
  fd.bKey = key;
  fd.depthKey = !key;
  fd.width = 64;
  fd.height = 48;
  fd.intrinsics.fx = 50;
  fd.intrinsics.coeffs[4] = 0.5f;
  return fd;
}

// SetUp registers the fake camera as "cam", plus a fake battery as "battery" so that a lookup of
// the wrong device kind can be tested. It then starts one camera service and a stub on an
// in-process channel. TearDown removes the server before destroying the device registry that its
// handlers look devices up in.
class CameraServiceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    cam_ = std::make_shared<FakeCamera>();
    // Image calls return nothing until a test puts an image in.
    cam_->color = cv::Mat();
    cam_->depth = cv::Mat();
    // Distinct cx, cy, fx and fy values let expectIntrinsics tell a swapped field apart.
    cam_->intrinsics.cx = 31.5f;
    cam_->intrinsics.cy = 23.5f;
    cam_->intrinsics.fx = 40;
    cam_->intrinsics.fy = 41;
    tovak::device::DeviceManager::createForTesting(
        {{"cam", std::shared_ptr<AbstractCamera>(cam_)},
         {"battery", std::shared_ptr<tovak::device::AbstractBattery>(std::make_shared<tovak::test::FakeBattery>())}});
    service_ = std::make_unique<gRPCCameraServiceImpl>();
    server_ = std::make_unique<tovak::test::InProcessServer>(std::vector<grpc::Service*>{service_.get()});
    stub_ = api::CameraService::NewStub(server_->channel());
  }
  void TearDown() override {
    server_.reset();
    tovak::device::DeviceManager::destroyInstance();
  }

  std::shared_ptr<FakeCamera> cam_;
  std::unique_ptr<gRPCCameraServiceImpl> service_;
  std::unique_ptr<tovak::test::InProcessServer> server_;
  std::unique_ptr<api::CameraService::Stub> stub_;
  // Captured log lines, counted by message text and severity. Tests that loop clear it on each row
  // so counts stay per call.
  tovak::test::LogCapture log_;
};

// A matrix of `type` with distinct bytes, so the copied data can be compared.
cv::Mat patterned(int type, int rows = 3, int cols = 4) {
  // Fills every byte with (i*7+1) truncated to 8 bits. For example, byte 0 is 1, byte 1 is 8 and
  // byte 37 is 260, which wraps to 4. A freshly allocated Mat is continuous, so the single pointer
  // covers all total()*elemSize() bytes.
  cv::Mat m(rows, cols, type);
  auto* p = m.ptr<uint8_t>();
  for (size_t i = 0; i < m.total() * m.elemSize(); ++i) p[i] = static_cast<uint8_t>(i * 7 + 1);
  return m;
}

std::string bytesOf(const cv::Mat& m) {
  // Reads the matrix as one flat byte run, which is valid only for continuous matrices such as
  // those from patterned().
  return std::string(reinterpret_cast<const char*>(m.data), m.total() * m.elemSize());
}

void expectIntrinsics(const api::CameraIntrinsics& k) {
  EXPECT_FLOAT_EQ(k.cx(), 31.5f);
  EXPECT_FLOAT_EQ(k.cy(), 23.5f);
  EXPECT_FLOAT_EQ(k.fx(), 40);
  EXPECT_FLOAT_EQ(k.fy(), 41);
  // Five coefficients are always expected, even though SetUp leaves them at their defaults.
  EXPECT_EQ(k.coeffs_size(), 5);
}

struct TableRow {
  int cv_type;
  bool accepted;
  api::FrameData::FrameType type;
};
// Every OpenCV type tried, with the proto type expected when it is accepted. CV_32SC1 has no proto
// type of its own and is never put in an accepted list. Its U8C1 is what a lenient path leaves in
// place. The accepted flags here are placeholders that table() overwrites.
const TableRow kAllTypes[] = {{CV_8UC1, false, api::FrameData::U8C1},   {CV_16UC1, false, api::FrameData::U16C1},
                              {CV_8UC3, false, api::FrameData::U8C3},   {CV_16UC3, false, api::FrameData::U16C3},
                              {CV_16FC1, false, api::FrameData::F16C1}, {CV_32FC1, false, api::FrameData::F32C1},
                              {CV_32SC1, false, api::FrameData::U8C1}};

// Marks each row by whether its cv_type is in `accepted`. For example, table({CV_8UC1, CV_8UC3,
// CV_16UC3}) gives 7 rows, of which 3 are accepted.
std::vector<TableRow> table(std::initializer_list<int> accepted) {
  std::vector<TableRow> rows;
  for (TableRow r : kAllTypes) {
    r.accepted = std::find(accepted.begin(), accepted.end(), r.cv_type) != accepted.end();
    rows.push_back(r);
  }
  return rows;
}

// Unary image frames are raw copies: the bytes match exactly, the codec is "none", and they are
// never marked as key frames.
void expectFrame(const api::FrameData& f, const cv::Mat& m, api::FrameData::FrameType type) {
  EXPECT_EQ(f.type(), type);
  EXPECT_EQ(f.data(), bytesOf(m));
  EXPECT_EQ(f.width(), m.cols);
  EXPECT_EQ(f.height(), m.rows);
  EXPECT_EQ(f.codec(), "none");
  EXPECT_FALSE(f.is_key_frame());
}

// The colour table is 8UC1, 8UC3 and 16UC3. A rejected type still gets a header timestamp and
// intrinsics, but no frame, and exactly one ERROR log line.
TEST_F(CameraServiceTest, GetRGBImageAcceptsOnlyTheColourTable) {
  for (const TableRow& row : table({CV_8UC1, CV_8UC3, CV_16UC3})) {
    SCOPED_TRACE(row.cv_type);
    log_.clear();
    cam_->color = patterned(row.cv_type);
    grpc::ClientContext ctx;
    api::GetRGBImageCommand_Feedback resp;
    ASSERT_TRUE(stub_->GetRGBImage(&ctx, request<api::GetRGBImageCommand_Request>("cam"), &resp).ok());
    EXPECT_EQ(resp.header().success(), row.accepted);
    EXPECT_TRUE(resp.header().has_timestamp());
    expectIntrinsics(resp.intrinsics());
    if (row.accepted) {
      EXPECT_EQ(resp.header().error_message(), "");
      expectFrame(resp.color_frame(), cam_->color, row.type);
    } else {
      EXPECT_EQ(resp.header().error_message(), "unsupported image type");
      EXPECT_FALSE(resp.has_color_frame());
      EXPECT_EQ(log_.count("unsupported image type", google::GLOG_ERROR), 1);
    }
  }
}

// The depth table is 8UC1, 16UC1, 16FC1 and 32FC1. Colour-only types such as 8UC3 are rejected
// here.
TEST_F(CameraServiceTest, GetDepthImageAcceptsOnlyTheDepthTable) {
  for (const TableRow& row : table({CV_8UC1, CV_16UC1, CV_16FC1, CV_32FC1})) {
    SCOPED_TRACE(row.cv_type);
    log_.clear();
    cam_->depth = patterned(row.cv_type);
    grpc::ClientContext ctx;
    api::GetDepthImageCommand_Feedback resp;
    ASSERT_TRUE(stub_->GetDepthImage(&ctx, request<api::GetDepthImageCommand_Request>("cam"), &resp).ok());
    EXPECT_EQ(resp.header().success(), row.accepted);
    expectIntrinsics(resp.intrinsics());
    if (row.accepted) {
      expectFrame(resp.depth_frame(), cam_->depth, row.type);
    } else {
      EXPECT_EQ(resp.header().error_message(), "unsupported image type");
      EXPECT_FALSE(resp.has_depth_frame());
      EXPECT_EQ(log_.count("unsupported image type", google::GLOG_ERROR), 1);
    }
  }
}

// The first loop shows that GetRGBDImages accepts only 8UC3 and 16UC3 for colour. 8UC1, accepted
// by GetRGBImage, fails here.
TEST_F(CameraServiceTest, GetRGBDImagesIsStrictOnColourAndLenientOnDepth) {
  cam_->depth = patterned(CV_16UC1);
  for (const TableRow& row : table({CV_8UC3, CV_16UC3})) {
    SCOPED_TRACE(row.cv_type);
    cam_->color = patterned(row.cv_type);
    grpc::ClientContext ctx;
    api::GetRGBDImagesCommand_Feedback resp;
    ASSERT_TRUE(stub_->GetRGBDImages(&ctx, request<api::GetRGBDImagesCommand_Request>("cam"), &resp).ok());
    EXPECT_EQ(resp.header().success(), row.accepted);
    expectIntrinsics(resp.intrinsics());
    if (row.accepted) {
      expectFrame(resp.color_frame(), cam_->color, row.type);
      expectFrame(resp.depth_frame(), cam_->depth, api::FrameData::U16C1);
    } else {
      EXPECT_EQ(resp.header().error_message(), "unsupported image type");
      EXPECT_FALSE(resp.has_color_frame());
      EXPECT_FALSE(resp.has_depth_frame());
    }
  }
  // Depth: a type outside the table is sent anyway, with type left at U8C1.
  cam_->color = patterned(CV_8UC3);
  for (const TableRow& row : table({CV_8UC1, CV_16UC1, CV_16FC1, CV_32FC1})) {
    SCOPED_TRACE(row.cv_type);
    log_.clear();
    cam_->depth = patterned(row.cv_type);
    grpc::ClientContext ctx;
    api::GetRGBDImagesCommand_Feedback resp;
    ASSERT_TRUE(stub_->GetRGBDImages(&ctx, request<api::GetRGBDImagesCommand_Request>("cam"), &resp).ok());
    EXPECT_TRUE(resp.header().success());
    expectFrame(resp.depth_frame(), cam_->depth, row.accepted ? row.type : api::FrameData::U8C1);
    // The lenient depth path logs nothing, not even for types that GetDepthImage rejects.
    EXPECT_EQ(log_.count("unsupported image type"), 0);
  }
}

// An empty cv::Mat has type CV_8UC1. The two single-image calls therefore accept it as an empty
// U8C1 frame, while GetRGBDImages rejects it because 8UC1 is not in its colour table.
TEST_F(CameraServiceTest, EmptyMatricesPassExceptAsRgbdColour) {
  cam_->color = cv::Mat();
  cam_->depth = cv::Mat();
  {
    grpc::ClientContext ctx;
    api::GetRGBImageCommand_Feedback resp;
    // The transport status is ignored in these blocks; only the header is checked.
    stub_->GetRGBImage(&ctx, request<api::GetRGBImageCommand_Request>("cam"), &resp);
    EXPECT_TRUE(resp.header().success());
    expectFrame(resp.color_frame(), cv::Mat(), api::FrameData::U8C1);
  }
  {
    grpc::ClientContext ctx;
    api::GetDepthImageCommand_Feedback resp;
    stub_->GetDepthImage(&ctx, request<api::GetDepthImageCommand_Request>("cam"), &resp);
    EXPECT_TRUE(resp.header().success());
    expectFrame(resp.depth_frame(), cv::Mat(), api::FrameData::U8C1);
  }
  {
    grpc::ClientContext ctx;
    api::GetRGBDImagesCommand_Feedback resp;
    stub_->GetRGBDImages(&ctx, request<api::GetRGBDImagesCommand_Request>("cam"), &resp);
    EXPECT_FALSE(resp.header().success());
    EXPECT_EQ(resp.header().error_message(), "unsupported image type");
  }
  {
    cam_->color = patterned(CV_8UC3);
    grpc::ClientContext ctx;
    api::GetRGBDImagesCommand_Feedback resp;
    stub_->GetRGBDImages(&ctx, request<api::GetRGBDImagesCommand_Request>("cam"), &resp);
    EXPECT_TRUE(resp.header().success());
    // With a valid colour image, an empty depth matrix still produces a depth frame, just with no
    // bytes.
    EXPECT_TRUE(resp.has_depth_frame());
    EXPECT_EQ(resp.depth_frame().data(), "");
  }
}

TEST_F(CameraServiceTest, CoefficientsAreCopiedInOrderAlsoWhenTheCallFails) {
  // The coefficients 0.1, 0.2, …, 0.5 are distinct, so a reordered copy fails the per-index check
  // at the end.
  for (int i = 0; i < 5; ++i) cam_->intrinsics.coeffs[i] = 0.1f * (i + 1);
  cam_->onCall(CameraOp::getRGBImage, tovak::test::throws("sensor fault"));
  grpc::ClientContext ctx;
  api::GetRGBImageCommand_Feedback resp;
  stub_->GetRGBImage(&ctx, request<api::GetRGBImageCommand_Request>("cam"), &resp);
  EXPECT_FALSE(resp.header().success());
  EXPECT_EQ(resp.header().error_message(), "sensor fault");
  // The fake filled the intrinsics before it threw; the service copies them only on success.
  EXPECT_FALSE(resp.has_intrinsics());
  // Removes the scripted throw so that the second call succeeds.
  cam_->clearOnCall(CameraOp::getRGBImage);
  cam_->color = patterned(CV_8UC3);
  grpc::ClientContext ctx2;
  api::GetRGBImageCommand_Feedback ok;
  stub_->GetRGBImage(&ctx2, request<api::GetRGBImageCommand_Request>("cam"), &ok);
  ASSERT_EQ(ok.intrinsics().coeffs_size(), 5);
  for (int i = 0; i < 5; ++i) EXPECT_FLOAT_EQ(ok.intrinsics().coeffs(i), 0.1f * (i + 1));
}

// Lookups, failures and log lines of the unary calls are checked with every
// other service in tests/service/handler.
TEST_F(CameraServiceTest, GetStatusCopiesTheStateAndRecordingTakesThePathUnchanged) {
  // The booleans mix true and false, so a misrouted flag shows. The sizes 320 and 240 differ,
  // which catches a width/height swap.
  cam_->reported = CameraState{true, true, false, true, true, "lens cap on", 15, 320, 240};
  grpc::ClientContext ctx;
  api::GetCameraStateCommand_Feedback st;
  stub_->GetStatus(&ctx, request<api::GetCameraStateCommand_Request>("cam"), &st);
  EXPECT_TRUE(st.state().is_initialized());
  EXPECT_TRUE(st.state().is_opened());
  EXPECT_FALSE(st.state().is_streaming());
  EXPECT_TRUE(st.state().is_recording());
  EXPECT_TRUE(st.state().is_error());
  EXPECT_EQ(st.state().error_message(), "lens cap on");
  EXPECT_EQ(st.state().fps(), 15);
  EXPECT_EQ(st.state().width(), 320);
  EXPECT_EQ(st.state().height(), 240);
  // The recording path goes to the camera unchanged, also when empty.
  grpc::ClientContext rctx;
  // No path is set on the request, so the camera should receive an empty string.
  auto rec = request<api::StartCameraRecordingCommand_Request>("cam");
  api::StartCameraRecordingCommand_Feedback rresp;
  stub_->StartRecording(&rctx, rec, &rresp);
  EXPECT_TRUE(rresp.header().success());
  EXPECT_EQ(cam_->recorded_path, "");
}

// ------------------------------------------------------------------ streams

template <class Resp, class Req>
struct OpenStream {
  grpc::ClientContext ctx;
  std::unique_ptr<grpc::ClientReaderWriter<Req, Resp>> rw;
};

// Each stream pass takes one scripted entry. An empty StreamFrameData writes nothing and uses no
// sequence number, so the five written frames are numbered 0 to 4.
TEST_F(CameraServiceTest, RgbStreamNumbersWrittenFramesFromZeroAndPausesEveryPass) {
  for (int i = 0; i < 5; ++i) {
    cam_->script(StreamFrameData());  // nothing new: no message, no number used
    cam_->script(frameSet("rgb" + std::to_string(i), "depth", i == 0));
  }
  grpc::ClientContext ctx;
  auto rw = stub_->GetRGBImageStream(&ctx);
  const auto t0 = std::chrono::steady_clock::now();
  ASSERT_TRUE(rw->Write(request<api::GetRGBImageStreamCommand_Request>("cam")));
  for (int i = 0; i < 5; ++i) {
    api::GetRGBImageStreamCommand_Feedback f;
    ASSERT_TRUE(rw->Read(&f));
    EXPECT_EQ(f.seq_no(), i);
    EXPECT_TRUE(f.header().success());
    // Stream feedbacks carry no header timestamp on success.
    EXPECT_FALSE(f.header().has_timestamp());
    EXPECT_EQ(f.color_frame().data(), "rgb" + std::to_string(i));
    EXPECT_EQ(f.color_frame().is_key_frame(), i == 0);
    EXPECT_EQ(f.color_frame().codec(), ".h264");
    EXPECT_EQ(f.color_frame().width(), 64);
    EXPECT_EQ(f.color_frame().height(), 48);
    EXPECT_EQ(f.color_frame().type(), api::FrameData::U8C1);
    EXPECT_FLOAT_EQ(f.intrinsics().fx(), 50);
    ASSERT_EQ(f.intrinsics().coeffs_size(), 5);
    EXPECT_FLOAT_EQ(f.intrinsics().coeffs(4), 0.5f);
  }
  // Ten passes (five of them empty), each followed by the 33 ms pause.
  EXPECT_GE(std::chrono::steady_clock::now() - t0, 9 * 33ms);
  // After cancelling, the client reads until the stream ends and then calls Finish. The server
  // handler stops on its own thread, so the test waits for stopStreaming before counting.
  ctx.TryCancel();
  api::GetRGBImageStreamCommand_Feedback f;
  while (rw->Read(&f)) {
  }
  rw->Finish();
  tovak::test::waitFor([&] { return cam_->count(CameraOp::stopStreaming) > 0; });
  EXPECT_EQ(cam_->count(CameraOp::startStreaming), 1);
  EXPECT_EQ(cam_->count(CameraOp::stopStreaming), 1);
  EXPECT_EQ(log_.count("[gRPCCameraServiceImpl] (GetRGBImageStream): start,id=cam"), 1);
  EXPECT_EQ(log_.count("[gRPCCameraServiceImpl] (GetRGBImageStream): end,id=cam"), 1);
  // Depending on timing, the loop ends either by seeing the cancelled context or by a failed
  // Write. Exactly one of the two lines must appear.
  EXPECT_EQ(log_.count("[gRPCCameraServiceImpl](GetRGBImageStream) context is cancelled,id=cam") +
                log_.count("[gRPCCameraServiceImpl] (stream->Write) failed,id=cam"),
            1);
}

// The depth and RGBD streams decide whether to write by the colour bytes. An entry with depth but
// no colour is skipped, and it uses no sequence number.
TEST_F(CameraServiceTest, DepthAndRgbdStreamsGoByTheColourBytes) {
  cam_->script(frameSet("", "depth-only"));  // no colour bytes: nothing is written
  cam_->script(frameSet("rgb", ""));         // colour but no depth: an empty depth frame
  cam_->script(frameSet("rgb2", "d2", true));
  {
    grpc::ClientContext ctx;
    auto rw = stub_->GetDepthImageStream(&ctx);
    rw->Write(request<api::GetDepthImageStreamCommand_Request>("cam"));
    api::GetDepthImageStreamCommand_Feedback f;
    ASSERT_TRUE(rw->Read(&f));
    EXPECT_EQ(f.seq_no(), 0);
    EXPECT_TRUE(f.has_depth_frame());
    EXPECT_EQ(f.depth_frame().data(), "");
    ASSERT_TRUE(rw->Read(&f));
    EXPECT_EQ(f.seq_no(), 1);
    EXPECT_EQ(f.depth_frame().data(), "d2");
    EXPECT_FALSE(f.depth_frame().is_key_frame());  // depthKey, not bKey
    EXPECT_EQ(f.depth_frame().width(), 64);
    ctx.TryCancel();
    while (rw->Read(&f)) {
    }
    rw->Finish();
  }
  // The depth stream's handler must be gone before it can take the next entry.
  tovak::test::waitFor([&] { return cam_->count(CameraOp::stopStreaming) >= 1; });
  ASSERT_EQ(cam_->count(CameraOp::stopStreaming), 1);
  // Scripted for the RGBD stream that follows, now that the depth stream's handler has stopped.
  cam_->script(frameSet("c", "d", true));
  grpc::ClientContext ctx;
  auto rw = stub_->GetRGBDImagesStream(&ctx);
  rw->Write(request<api::GetRGBDImagesStreamCommand_Request>("cam"));
  api::GetRGBDImagesStreamCommand_Feedback f;
  ASSERT_TRUE(rw->Read(&f));
  EXPECT_EQ(f.seq_no(), 0);
  EXPECT_EQ(f.color_frame().data(), "c");
  EXPECT_TRUE(f.color_frame().is_key_frame());
  EXPECT_EQ(f.depth_frame().data(), "d");
  EXPECT_FALSE(f.depth_frame().is_key_frame());
  EXPECT_EQ(f.depth_frame().width(), 64);
  EXPECT_EQ(f.depth_frame().height(), 48);
  ctx.TryCancel();
  while (rw->Read(&f)) {
  }
  rw->Finish();
  // Each stream start is paired with one stopStreaming, so two streams give two.
  tovak::test::waitFor([&] { return cam_->count(CameraOp::stopStreaming) >= 2; });
  EXPECT_EQ(cam_->count(CameraOp::stopStreaming), 2);
  EXPECT_EQ(log_.count("(GetDepthImageStream): end,id=cam"), 1);
  EXPECT_EQ(log_.count("(GetRGBDImagesStream): end,id=cam"), 1);
}

// The failure paths: what the client reads, and what the camera was told.
// Each case has a fixture of its own: a fresh fake, registry and server.
struct StreamFailureCase {
  // Used as the test's name. HalfClosedWithoutRequest also selects the half-close path in the test
  // body.
  std::string name;
  std::string id;
  std::function<void(FakeCamera&)> arrange;
  // The number of successful frames read, numbered from 0, before the error feedback.
  int frames_before;
  std::string error;
  // Expected counts of startStreaming and stopStreaming on the fake after the stream ends.
  int start_calls;
  int stop_calls;
};

// Deriving from the fixture makes every parameter run SetUp and TearDown anew.
class CameraStreamFailureTest : public CameraServiceTest, public ::testing::WithParamInterface<StreamFailureCase> {};

TEST_P(CameraStreamFailureTest, EndsWithOneErrorFeedback) {
  const StreamFailureCase& c = GetParam();
  if (c.arrange) c.arrange(*cam_);
  grpc::ClientContext ctx;
  auto rw = stub_->GetRGBDImagesStream(&ctx);
  // Half-closing before any request leaves the id empty. This is why the expected message has two
  // spaces between "ID" and "not".
  if (c.name == "HalfClosedWithoutRequest") {
    rw->WritesDone();
  } else {
    rw->Write(request<api::GetRGBDImagesStreamCommand_Request>(c.id));
  }
  api::GetRGBDImagesStreamCommand_Feedback f;
  for (int i = 0; i < c.frames_before; ++i) {
    ASSERT_TRUE(rw->Read(&f));
    EXPECT_TRUE(f.header().success());
    EXPECT_EQ(f.seq_no(), i);
  }
  ASSERT_TRUE(rw->Read(&f));
  EXPECT_FALSE(f.header().success());
  EXPECT_EQ(f.header().error_message(), c.error);
  EXPECT_TRUE(f.header().has_timestamp());
  EXPECT_FALSE(f.has_color_frame());
  EXPECT_FALSE(f.has_intrinsics());
  // The error arrives as one feedback. The stream then ends with an OK status, so the failure is
  // visible only in the header.
  EXPECT_FALSE(rw->Read(&f)) << "one error feedback, then the end";
  EXPECT_TRUE(rw->Finish().ok());
  EXPECT_EQ(cam_->count(CameraOp::startStreaming), c.start_calls);
  EXPECT_EQ(cam_->count(CameraOp::stopStreaming), c.stop_calls);
  EXPECT_EQ(log_.count("(GetRGBDImagesStream): start,id=" + c.id), 1);
  // None of the failure paths logs the "end" line.
  EXPECT_EQ(log_.count("(GetRGBDImagesStream): end,id="), 0);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, CameraStreamFailureTest,
    ::testing::Values(
        StreamFailureCase{"HalfClosedWithoutRequest", "", nullptr, 0, "[DeviceManager]: Device ID  not found.", 0, 0},
        StreamFailureCase{"IdOfAnotherKind", "battery", nullptr, 0, "[DeviceManager]: Device ID battery type mismatch.",
                          0, 0},
        StreamFailureCase{"StartStreamingThrows", "cam",
                          [](FakeCamera& c) { c.onCall(CameraOp::startStreaming, tovak::test::throws("no encoder")); },
                          0, "no encoder", 1, 0},
        StreamFailureCase{"GetEncodedFrameThrowsAfterTwoFrames", "cam",
                          [](FakeCamera& c) {
                            // Two frames with colour bytes are written; the third pass throws
                            // after streaming has started, so stopStreaming is called once.
                            c.script(frameSet("a", ""));
                            c.script(frameSet("b", ""));
                            c.script(tovak::test::throws("camera unplugged"));
                          },
                          2, "camera unplugged", 1, 1},
        StreamFailureCase{"ANonStandardThrow", "cam", [](FakeCamera& c) { c.script(tovak::test::throwsNonStd()); }, 0,
                          "unknown error", 1, 1}),
    [](const ::testing::TestParamInfo<StreamFailureCase>& info) { return info.param.name; });

// stopStreaming is called exactly once even when it throws. The fixed sleep after the end log
// leaves time for any repeat call to show up.
TEST_F(CameraServiceTest, AThrowingStopStreamingIsCalledOnce) {
  cam_->onCall(CameraOp::stopStreaming, tovak::test::throws("encoder stuck"));
  cam_->script(frameSet("a", ""));
  grpc::ClientContext ctx;
  auto rw = stub_->GetRGBImageStream(&ctx);
  rw->Write(request<api::GetRGBImageStreamCommand_Request>("cam"));
  api::GetRGBImageStreamCommand_Feedback f;
  ASSERT_TRUE(rw->Read(&f));
  ctx.TryCancel();
  while (rw->Read(&f)) {
  }
  rw->Finish();
  tovak::test::waitFor([&] { return log_.contains("(GetRGBImageStream): end,id=cam"); });
  // Real time has to pass to show that no second stopStreaming follows the end.
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(cam_->count(CameraOp::stopStreaming), 1);
}

}  // namespace
}  // namespace tovak::service

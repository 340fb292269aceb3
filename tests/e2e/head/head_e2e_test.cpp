// The real server with its simulated face, driven through the public API.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <thread>
#include <vector>

#include "tests/support/grpc_test_utils.h"
#include "tests/support/rpc.h"
#include "tests/support/server_process.h"
#include "tovak/api/biohead_service.grpc.pb.h"
#include "tovak/api/system_service.grpc.pb.h"

namespace tovak::test {
namespace {

using namespace std::chrono_literals;
using tovak::api::BioHeadService;
using tovak::api::StreamFacialExpression_Feedback;
using tovak::api::StreamFacialExpression_Request;

// Each test starts its own server. The channel is kept so stubs for other services can be made on
// it, as the fault-injection test does with SystemService.
class HeadE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    server_ = std::make_unique<ServerProcess>(TestConfig{});
    ASSERT_TRUE(server_->waitListening()) << server_->err();
    channel_ = makeChannel(server_->port());
    stub_ = BioHeadService::NewStub(channel_);
  }

  // The id defaults to "head". The whole feedback is returned, so tests can read both the header's
  // success and its error text.
  tovak::api::SetFacialExpression_Feedback setExpression(const tovak::api::FacialExpression& e,
                                                         const std::string& id = "head") {
    auto req = request<tovak::api::SetFacialExpression_Request>(id);
    *req.mutable_expression() = e;
    return callOk(*stub_, &BioHeadService::Stub::SetExpression, req);
  }

  // Only the jaw's y varies between frames; the right lip corner is fixed at 0.2, inside its
  // range, so jaw_y alone decides acceptance.
  static StreamFacialExpression_Request frame(float jaw_y) {
    auto r = tovak::test::request<StreamFacialExpression_Request>("head");
    r.mutable_expr()->mutable_jaw()->set_y(jaw_y);
    r.mutable_expr()->mutable_mouth()->mutable_right_lip()->set_corner_y(0.2f);
    return r;
  }

  using Stream = grpc::ClientReaderWriter<StreamFacialExpression_Request, StreamFacialExpression_Feedback>;

  // Sends `r` every 150 ms until the first reply arrives: how soon after the
  // stream opens the server starts its rate limit depends on the machine's
  // load, and frames within its first 100 ms get no reply.
  static bool exchange(Stream& stream, const StreamFacialExpression_Request& r, StreamFacialExpression_Feedback* fb) {
    // The writer sends at most 40 frames, one every 150 ms, which is about 6 s in all. It stops as
    // soon as a reply has been read or a write fails, while this thread blocks in Read.
    std::atomic<bool> replied{false};
    std::thread writer([&] {
      for (int i = 0; i < 40; ++i) {
        std::this_thread::sleep_for(150ms);
        if (replied || !stream.Write(r)) return;
      }
    });
    // If the stream ends before any reply, Read returns false and the flag still stops the writer.
    // The join must come before returning because the thread holds stream and r by reference.
    const bool ok = stream.Read(fb);
    replied = true;
    writer.join();
    return ok;
  }

  // Closes the client side; every reply still to come must be a success.
  static void finishQuietly(Stream& stream) {
    // WritesDone half-closes the stream. The server may still answer frames it already received,
    // so Read is drained until it returns false before Finish.
    stream.WritesDone();
    StreamFacialExpression_Feedback fb;
    while (stream.Read(&fb)) EXPECT_TRUE(fb.header().success()) << fb.header().error_message();
    EXPECT_TRUE(stream.Finish().ok());
  }

  std::unique_ptr<ServerProcess> server_;
  std::shared_ptr<grpc::Channel> channel_;
  std::unique_ptr<BioHeadService::Stub> stub_;
};

// Sets a pose, then runs every call that takes only a device id. EmergencyStop is last in the
// list, and the pose set after the loop shows the face accepts commands again.
TEST_F(HeadE2E, EveryCallWorksOnTheSimulatedFace) {
  tovak::api::FacialExpression pose;
  pose.mutable_eyebrow()->set_left_outside_y(0.4f);
  pose.mutable_eyeball()->set_left_x(0.5f);
  pose.mutable_mouth()->set_lower_lip_y(-0.3f);
  auto set = setExpression(pose);
  EXPECT_TRUE(set.header().success()) << set.header().error_message();

  using Call = std::function<std::pair<grpc::Status, tovak::api::CommandHeader_Feedback>()>;
  // Wraps a stub method in a closure that sends only the id "head" and returns the transport
  // status with the reply's header, so calls with different reply types fit one list.
  auto call = [this](auto method) -> Call {
    return [this, method] {
      const auto r = tovak::test::call(*stub_, method, "head");
      return std::make_pair(r.status, tovak::test::header(r.response));
    };
  };
  using S = BioHeadService::Stub;
  const std::vector<std::pair<const char*, Call>> calls = {
      {"GetSystemStatus", call(&S::GetSystemStatus)},
      {"SpeakStart", call(&S::SpeakStart)},
      {"SpeakStop", call(&S::SpeakStop)},
      {"Happy", call(&S::Happy)},
      {"Surprise", call(&S::Surprise)},
      {"ExpressionTired", call(&S::ExpressionTired)},
      {"ExpressionAngry", call(&S::ExpressionAngry)},
      {"ExpressionSadness", call(&S::ExpressionSadness)},
      {"ExpressionYawn", call(&S::ExpressionYawn)},
      {"EmergencyStop", call(&S::EmergencyStop)},
  };
  // ASSERT on the status stops the test at the first transport failure; a refused call only fails
  // its EXPECT, and the loop goes on.
  for (auto& [name, c] : calls) {
    const auto [status, fb] = c();
    ASSERT_TRUE(status.ok()) << name;
    EXPECT_TRUE(fb.success()) << name << ": " << fb.error_message();
  }
  // A pose after the stop re-arms the face.
  set = setExpression(pose);
  EXPECT_TRUE(set.header().success()) << set.header().error_message();

  // Unknown head: the registry's text.
  set = setExpression(pose, "nope");
  EXPECT_FALSE(set.header().success());
  // Exact match: the registry's error text is passed through unchanged.
  EXPECT_EQ(set.header().error_message(), "[DeviceManager]: Device ID nope not found.");
}

// A refusal names the field and its range. Eyebrow values span -1 to 1 while jaw_y spans 0 to 1,
// so 1.5 fails for the eyebrow and -0.5 for the jaw.
TEST_F(HeadE2E, OutOfRangeSetPointsAreRefusedWithTheirField) {
  tovak::api::FacialExpression pose;
  pose.mutable_eyebrow()->set_left_outside_y(1.5f);
  const auto set = setExpression(pose);
  EXPECT_FALSE(set.header().success());
  EXPECT_EQ(set.header().error_message(), "head head: left_eyebrow_outside_y = 1.5 is outside its range [-1, 1]");

  grpc::ClientContext ctx;
  auto stream = stub_->StreamExpression(&ctx);
  StreamFacialExpression_Feedback fb;
  ASSERT_TRUE(exchange(*stream, frame(-0.5f), &fb));
  // After the refused frame the client closes its side. No further feedback follows, and the
  // stream still finishes OK, because the error travels only in the feedback and in the server's
  // log.
  stream->WritesDone();
  EXPECT_FALSE(fb.header().success());
  EXPECT_EQ(fb.header().error_message(), "head head: jaw_y = -0.5 is outside its range [0, 1]");
  EXPECT_FALSE(stream->Read(&fb));
  EXPECT_TRUE(stream->Finish().ok());
  EXPECT_TRUE(server_->waitStderr("StreamExpression error: head head: jaw_y = -0.5"));
}

// The first frame must be acknowledged before the stop, so the stop acts on a stream the server is
// already serving.
TEST_F(HeadE2E, EmergencyStopEndsTheStreamAndANewStreamMovesTheFaceAgain) {
  {
    grpc::ClientContext ctx;
    auto stream = stub_->StreamExpression(&ctx);
    StreamFacialExpression_Feedback fb;
    ASSERT_TRUE(exchange(*stream, frame(0.5f), &fb));
    ASSERT_TRUE(fb.header().success()) << fb.header().error_message();

    const auto stopped = call(*stub_, &BioHeadService::Stub::EmergencyStop, "head");
    ASSERT_TRUE(stopped.status.ok());
    ASSERT_TRUE(stopped.response.header().success()) << stopped.response.header().error_message();

    // Past the head's rate limit, so that only the stop can keep this frame out.
    std::this_thread::sleep_for(150ms);
    // The write's result is ignored because the server may already have ended the stream.
    stream->Write(frame(0.6f));
    // The stream ends without an error feedback (a frame applied before the
    // stop may still be acknowledged).
    finishQuietly(*stream);
  }
  // Both log lines must appear, showing that the stop ended the stream and that the handler
  // returned, before a new stream is opened.
  EXPECT_TRUE(server_->waitStderr("[Stream] Emergency stop requested. Terminating stream for device: head"));
  EXPECT_TRUE(server_->waitStderr("StreamExpression finished for device: head"));

  // A fresh stream opened after the stop gets a success reply, so the stop does not block later
  // streams.
  grpc::ClientContext ctx;
  auto stream = stub_->StreamExpression(&ctx);
  StreamFacialExpression_Feedback fb;
  ASSERT_TRUE(exchange(*stream, frame(0.3f), &fb));
  EXPECT_TRUE(fb.header().success()) << fb.header().error_message();
  finishQuietly(*stream);
}

// The head's settings and fault injection reach it through the system
// service, so its error paths can be exercised from a client.
TEST_F(HeadE2E, FaultInjectedThroughUpdateParamsFailsTheNextCall) {
  // Built on the fixture's shared channel, next to the head stub.
  auto system = tovak::api::SystemService::NewStub(channel_);
  auto update = [&](const std::string& name, const std::string& value) {
    auto req = request<tovak::api::UpdateParamsCommand_Request>("head");
    auto* p = req.add_params();
    p->set_param_name(name);
    p->set_string_value(value);
    const auto r = call(*system, &tovak::api::SystemService::Stub::UpdateParams, req);
    return std::make_pair(r.status, r.response.header());
  };
  // The value has the form "method:message", so the next Happy call fails with exactly "servo 4
  // overheated".
  auto [status, header] = update("fault", "expressionHappy:servo 4 overheated");
  // An UNIMPLEMENTED status skips the test instead of failing it.
  if (status.error_code() == grpc::StatusCode::UNIMPLEMENTED)
    GTEST_SKIP() << "SystemService.UpdateParams not served yet";
  ASSERT_TRUE(status.ok());
  ASSERT_TRUE(header.success()) << header.error_message();

  const auto happy = call(*stub_, &BioHeadService::Stub::Happy, "head");
  ASSERT_TRUE(happy.status.ok());
  EXPECT_FALSE(happy.response.header().success());
  EXPECT_EQ(happy.response.header().error_message(), "servo 4 overheated");

  // A value of the wrong type is refused in the header, and the message gives the accepted range.
  std::tie(status, header) = update("max_speed", "fast");
  EXPECT_FALSE(header.success());
  EXPECT_EQ(header.error_message(),
            "head head: setting max_speed = 'fast' is not valid (accepted: a number from 0.01 to 100)");
}

}  // namespace
}  // namespace tovak::test

/*
 * Runs the server as a separate process and drives its simulated hands through the gRPC hand and
 * system services. The tests check tactile streams, per-DOF state, presets, fractional angle
 * commands, error texts and injected faults. SetUp starts a fresh server for every test and builds
 * both stubs on one channel, so no test sees state left by another. The helpers setParam, status
 * and preset each wrap one unary call and return only the part the tests inspect. peak reduces a
 * sensor part's grid of readings to its largest value, which is how contact is judged throughout.
 */
#include <gmock/gmock.h>
#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "tests/support/grpc_test_utils.h"
#include "tests/support/rpc.h"
#include "tests/support/server_process.h"
#include "tests/support/wait.h"
#include "tovak/api/dexhand_service.grpc.pb.h"
#include "tovak/api/system_service.grpc.pb.h"

namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
namespace api = tovak::api;
using tovak::test::call;
using tovak::test::callOk;
using tovak::test::request;

// Each test starts its own server with the two default hands, left_hand and
// right_hand.
class DexHandE2E : public ::testing::Test {
 protected:
  // ASSERT_TRUE inside SetUp ends the test before any stub is built if the server never starts
  // listening, and prints the server's stderr as the reason.
  void SetUp() override {
    server_ = std::make_unique<tovak::test::ServerProcess>(tovak::test::TestConfig{});
    ASSERT_TRUE(server_->waitListening()) << server_->err();
    auto channel = tovak::test::makeChannel(server_->port());
    hand_ = api::DexHandService::NewStub(channel);
    system_ = api::SystemService::NewStub(channel);
  }

  // Sends one named setting as a string through UpdateParams and returns only the header, so a
  // refused setting shows up as success false with the refusal text in error_message.
  api::CommandHeader_Feedback setParam(const std::string& id, const std::string& name, const std::string& value) {
    auto r = request<api::UpdateParamsCommand_Request>(id);
    auto* p = r.add_params();
    p->set_param_name(name);
    p->set_string_value(value);
    return callOk(*system_, &api::SystemService::Stub::UpdateParams, r).header();
  }

  // Returns the whole state reply; the tests index state().hands() by DOF, which holds six entries
  // per hand.
  api::GetDexHandStateCommand_Feedback status(const std::string& id) {
    return callOk(*hand_, &api::DexHandService::Stub::GetStatus, request<api::GetDexHandStateCommand_Request>(id));
  }

  // The accepted preset numbers are 1 to 6, as the error case below shows; this test file uses 2
  // to close the grip and 1 to reopen it.
  api::CommandHeader_Feedback preset(const std::string& id, int number) {
    auto r = request<api::SetDexHandPresetActCommand_Request>(id);
    r.set_presetactid(number);
    return callOk(*hand_, &api::DexHandService::Stub::SetDexHandPresetAct, r).header();
  }

  // The maximum starts at 0, so an empty part, or one whose readings are all 0 or below, gives 0,
  // and 0 is read as no contact.
  static int peak(const api::SensorData& part) {
    int m = 0;
    for (const auto& row : part.data()) {
      for (int v : row.values()) m = std::max(m, v);
    }
    return m;
  }

  std::unique_ptr<tovak::test::ServerProcess> server_;
  std::unique_ptr<api::DexHandService::Stub> hand_;
  std::unique_ptr<api::SystemService::Stub> system_;
};

// Each Read overwrites f, so after the wait loop f holds the last frame received: either the
// settled grip or whatever arrived before the 10 s deadline.
TEST_F(DexHandE2E, ClosingTheHandOnTheObjectRaisesTheTouchingPartsReadings) {
  const auto before = status("right_hand");
  ASSERT_TRUE(before.header().success()) << before.header().error_message();
  EXPECT_TRUE(before.state().is_initialized());
  // Six DOF entries; the held-state checks below read the first five of them.
  ASSERT_EQ(before.state().hands_size(), 6);

  // The stream is bidirectional: the request naming the hand is written once, then frames are read
  // back.
  grpc::ClientContext stream_ctx;
  auto stream = hand_->GetSensorDataStream(&stream_ctx);
  ASSERT_TRUE(stream->Write(request<api::GetSensorDataStreamCommand_Request>("right_hand")));
  api::GetSensorDataStreamCommand_Feedback f;
  ASSERT_TRUE(stream->Read(&f));
  // Each hand reports 17 parts, and before the grip every part must peak at 0.
  ASSERT_EQ(f.sensor_size(), 17);
  for (const auto& part : f.sensor()) EXPECT_EQ(peak(part), 0) << part.sensor_name();

  // Preset 2 closes the right hand on the simulated object.
  ASSERT_TRUE(preset("right_hand", 2).success());
  // Watch the stream until the grip has settled at the default force limit.
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (std::chrono::steady_clock::now() < deadline && peak(f.sensor(7)) < 1000) ASSERT_TRUE(stream->Read(&f));
  // TryCancel stops the still-open stream, and Finish then collects its end status, which is left
  // unchecked because a cancelled call ends with a cancellation status.
  stream_ctx.TryCancel();
  stream->Finish();

  // Finger sections read 1000, the value the loop waited for on part 7, while the pads read 800.
  for (int i : {1, 4, 7, 10, 13}) EXPECT_EQ(peak(f.sensor(i)), 1000) << f.sensor(i).sensor_name();  // finger sections
  for (int i : {2, 5, 8, 11, 15}) EXPECT_EQ(peak(f.sensor(i)), 800) << f.sensor(i).sensor_name();   // pads
  EXPECT_GT(peak(f.sensor(16)), 0);                                                                 // palm
  EXPECT_EQ(f.sensor(16).sensor_name(), "palm");

  // While the hand holds the object, each of the first five DOFs reports force 1000 and a nonzero
  // current.
  const auto held = status("right_hand");
  for (int i = 0; i < 5; ++i) {
    EXPECT_EQ(held.state().hands(i).force(), 1000);
    EXPECT_GT(held.state().hands(i).current(), 0);
    EXPECT_EQ(held.state().hands(i).angle(), 475);  // stopped at the object, stroke 1050
  }

  // The other hand felt nothing.
  const auto left_reply = call(*hand_, &api::DexHandService::Stub::GetSensorData, "left_hand");
  // Only the transport status is asserted here; the left hand's part 7, which the grip raised on
  // the right, must still read 0.
  ASSERT_TRUE(left_reply.status.ok());
  const auto& left = left_reply.response;
  ASSERT_EQ(left.sensor_size(), 17);
  EXPECT_EQ(peak(left.sensor(7)), 0);

  // Preset 1 reopens the hand; the test only checks that the preset is accepted.
  EXPECT_TRUE(preset("right_hand", 1).success());
}

// Angles are sent as fractions from 0 to 1 and reported in the state as 0 to 1000, so 0.7 becomes
// 700. The object is switched off first, so nothing stops DOF 2 short of its target.
TEST_F(DexHandE2E, AnglesCommandedAsFractionsReachTheHand) {
  ASSERT_TRUE(setParam("left_hand", "object", "off").success());
  auto r = request<api::SetDexHandAnglesCommand_Request>("left_hand");
  auto* v = r.add_values();
  v->set_id(2);
  v->set_value(0.7f);
  const auto set = call(*hand_, &api::DexHandService::Stub::SetDexHandAngle, r);
  ASSERT_TRUE(set.status.ok());
  ASSERT_TRUE(set.response.header().success()) << set.response.header().error_message();
  auto s = status("left_hand");
  // waitFor polls the status until DOF 2 reports 700; the EXPECT after it catches the case where
  // the wait ran out.
  tovak::test::waitFor([&] {
    s = status("left_hand");
    return s.state().hands(2).angle() == 700;
  });
  EXPECT_EQ(s.state().hands(2).angle(), 700);
  EXPECT_EQ(s.state().hands(2).position(), 600);
  EXPECT_EQ(s.state().hands(0).angle(), 1000);  // not named: unchanged
  // Switches the object back on; the request must still be accepted.
  ASSERT_TRUE(setParam("left_hand", "object", "on").success());
}

// Every case fails inside the reply header, not as a gRPC status, and the message is matched as a
// substring, so extra prefixes such as a component tag do not break the match.
TEST_F(DexHandE2E, ErrorPathsAreReachableThroughTheApi) {
  struct Case {
    const char* name;
    std::function<api::CommandHeader_Feedback()> call;
    std::string expected;
  };
  // Builds a request with a single DOF value. The transport status is not checked, so a failed RPC
  // gives a default header whose success is false and whose message lacks the expected text.
  auto angles = [&](const std::string& id, int dof, float value) {
    auto r = request<api::SetDexHandAnglesCommand_Request>(id);
    auto* v = r.add_values();
    v->set_id(dof);
    v->set_value(value);
    return call(*hand_, &api::DexHandService::Stub::SetDexHandAngle, r).response.header();
  };
  auto speeds = [&](int dof, float value) {
    auto r = request<api::SetDexHandSpeedCommand_Request>("right_hand");
    auto* v = r.add_values();
    v->set_id(dof);
    v->set_value(value);
    return call(*hand_, &api::DexHandService::Stub::SetDexHandSpeed, r).response.header();
  };
  auto sensors = [&] {
    return call(*hand_, &api::DexHandService::Stub::GetSensorData, "right_hand").response.header();
  };
  // The range message repeats the value as sent, for example -0.001 rather than a rounded 0, and
  // the bounds are strict: anything just below 0 is refused.
  const std::vector<Case> cases = {
      {"angle out of range", [&] { return angles("right_hand", 0, 1.5f); },
       "DOF 0: value 1.5 is outside the accepted range 0 to 1"},
      {"negative speed", [&] { return speeds(1, -0.3f); }, "DOF 1: value -0.3 is outside the accepted range 0 to 1"},
      {"small negative angle", [&] { return angles("right_hand", 2, -0.001f); },
       "DOF 2: value -0.001 is outside the accepted range 0 to 1"},
      {"DOF id", [&] { return angles("right_hand", 7, 0.5f); }, "DOF id 7 is outside 0-5"},
      {"unknown preset", [&] { return preset("right_hand", 9); }, "preset action 9 is not one of 1-6"},
      {"unknown hand", [&] { return angles("third_hand", 0, 0.5f); }, "Device ID third_hand not found."},
      {"not a hand", [&] { return angles("speaker", 0, 0.5f); }, "Device ID speaker type mismatch."},
      {"injected fault",
       [&] {
         // The text before the colon names the call the fault targets, and the text after it
         // becomes that call's error message once; the sensors() call after the loop shows it has
         // been consumed.
         EXPECT_TRUE(setParam("right_hand", "fault", "getSensorData:tactile bus down").success());
         return sensors();
       },
       "tactile bus down"},
      {"bad setting", [&] { return setParam("right_hand", "object_stiffness", "0"); },
       "hand right_hand: setting object_stiffness = '0' is not valid (accepted: an integer from 1 to 1000)"},
  };
  // SCOPED_TRACE labels any failure from c.call() and from the two checks with the case name.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto header = c.call();
    EXPECT_FALSE(header.success());
    EXPECT_THAT(header.error_message(), HasSubstr(c.expected));
  }
  EXPECT_TRUE(sensors().success());  // the fault was used up
}

// dof_error takes "dof:code". Code 6 on DOF 3 yields two messages, "over temperature" and then
// "over current", and code 0 clears the error.
TEST_F(DexHandE2E, InjectedDofErrorsShowInTheStatus) {
  ASSERT_TRUE(setParam("left_hand", "dof_error", "3:6").success());
  const auto s = status("left_hand");
  ASSERT_EQ(s.state().hands_size(), 6);
  EXPECT_EQ(s.state().hands(3).dof_id(), 3);
  EXPECT_EQ(s.state().hands(3).error(), 6);
  ASSERT_EQ(s.state().hands(3).error_message_size(), 2);
  EXPECT_EQ(s.state().hands(3).error_message(0), "over temperature");
  EXPECT_EQ(s.state().hands(3).error_message(1), "over current");
  // DOF 2 carries no messages, so the injected error reaches only the DOF it names.
  EXPECT_EQ(s.state().hands(2).error_message_size(), 0);
  ASSERT_TRUE(setParam("left_hand", "dof_error", "3:0").success());
  EXPECT_EQ(status("left_hand").state().hands(3).error(), 0);
}

// For an unknown id the server ends the stream with an OK status and sends no frame; the line on
// the server's stderr shows the handler did start for that id.
TEST_F(DexHandE2E, StreamForAnUnknownHandEndsWithoutAMessage) {
  grpc::ClientContext ctx;
  auto stream = hand_->GetSensorDataStream(&ctx);
  ASSERT_TRUE(stream->Write(request<api::GetSensorDataStreamCommand_Request>("no_hand")));
  api::GetSensorDataStreamCommand_Feedback f;
  EXPECT_FALSE(stream->Read(&f));
  EXPECT_TRUE(stream->Finish().ok());
  EXPECT_TRUE(server_->waitStderr("[gRPCDexHandServiceImpl] (GetSensorDataStream): start,id=no_hand"));
}

}  // namespace

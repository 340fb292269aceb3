/*
 * Tests the gRPC dexhand service end to end over an in-process server, first against a scripted
 * fake hand registered under "hand" and then against a simulated RH56DFTP hand. The fixture wires
 * each part in order: the fake hand gets a snapshot script, the hand is registered with
 * DeviceManager, and then the service, the server and a stub are built on top of it. The snapshot
 * script either stamps every tactile reading with its 1-based call number or throws from a chosen
 * call onward. That lets a test tell which snapshot each response came from and how many snapshots
 * were taken. The tests cover how commanded values are scaled and rejected, how failures become
 * feedback headers, how state and sensor data are mapped, and how the sensor stream paces itself,
 * ends and lets go of the hand.
 */
#include <gmock/gmock.h>
#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <functional>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "device_manager/include/device_manager.h"
#include "devices/dexhand/abstract_dexhand.h"
#include "drivers/rh56dftp_dexhand/include/rh56dftp_dexhand.h"
#include "service/grpc/include/grpc_dexhand_service.h"
#include "tests/support/fake_devices.h"
#include "tests/support/grpc_test_utils.h"
#include "tests/support/log_capture.h"
#include "tests/support/rpc.h"
#include "tests/support/wait.h"
#include "tovak/api/dexhand_service.grpc.pb.h"

namespace tovak::service {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using tovak::device::HandTactileSensors;
using tovak::device::TactilePoint;
using tovak::test::HandOp;
using tovak::test::request;
namespace api = tovak::api;

// A thrown type outside the std::exception hierarchy, so the service's catch-all path must report
// it as "unknown error".
struct NonStd {};

// Every reading of the copy carries the copy's number `n`, so a response
// built from more than one copy shows it.
HandTactileSensors stamped(HandTactileSensors copy, int n) {
  // Overwrites every value in the part's stored rows with n but leaves the row count, the column
  // count and the row vectors as they are, so shapes survive stamping.
  auto stamp = [n](auto& part) {
    for (auto& row : part.data) {
      for (auto& v : row) v = static_cast<TactilePoint>(n);
    }
  };
  // The four long fingers each have tip, finger and pad. The thumb adds a middle section and the
  // palm is one part: 4*3 + 4 + 1 = 17 parts, the count kOrder checks.
  for (auto* f : {&copy.pinky, &copy.ring, &copy.middle, &copy.index}) {
    stamp(f->tip);
    stamp(f->finger);
    stamp(f->pad);
  }
  stamp(copy.thumb.tip);
  stamp(copy.thumb.finger);
  stamp(copy.thumb.middle);
  stamp(copy.thumb.pad);
  stamp(copy.palm);
  // The copy is taken by value, so hand->sensors itself stays unstamped and later calls stamp
  // fresh.
  return copy;
}

class DexHandServiceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    hand_ = std::make_shared<tovak::test::FakeHand>();
    // Captures a raw pointer rather than hand_, so the script holds no reference to the hand and
    // the use_count checks see only the fixture, the registry and live streams. The script reads
    // hand->sensors at call time, so a test's edits to sensors show up in the next snapshot.
    hand_->scriptSnapshots([this, hand = hand_.get()](int n) {
      // With fail_snapshot_from_ = 4, calls 1 to 3 succeed and every call from 4 on throws. The
      // fields are atomic because the streaming handler runs this script on a server thread while
      // the test sets them.
      if (fail_snapshot_from_ > 0 && n >= fail_snapshot_from_) throw std::runtime_error("tactile bus lost");
      return stamp_readings_ ? stamped(hand->sensors, n) : hand->sensors;
    });
    // The id "hand" here is the one every request in the fixture tests names.
    tovak::device::DeviceManager::createForTesting({{"hand", hand_}});
    service_ = std::make_unique<gRPCDexHandServiceImpl>();
    server_ = std::make_unique<tovak::test::InProcessServer>(std::vector<grpc::Service*>{service_.get()});
    stub_ = api::DexHandService::NewStub(server_->channel());
  }
  // The stub is released first and the server next, so the server is down before the service it
  // dispatches to is destroyed.
  void TearDown() override {
    stub_.reset();
    server_.reset();
    service_.reset();
  }

  std::shared_ptr<tovak::test::FakeHand> hand_;
  // sensorSnapshot throws from this call number on (0: never).
  std::atomic<int> fail_snapshot_from_{0};
  // When false, snapshots return the stored readings unchanged, so a test can check raw values and
  // shapes.
  std::atomic<bool> stamp_readings_{true};
  std::unique_ptr<gRPCDexHandServiceImpl> service_;
  std::unique_ptr<tovak::test::InProcessServer> server_;
  std::unique_ptr<api::DexHandService::Stub> stub_;
};

// Selects which of the four set RPCs a scale case goes through.
enum class Rpc { kPos, kAngle, kForce, kSpeed };

// values are (DOF id, value) pairs sent in order. expected holds the six ints the hand must
// receive, with -1 for a DOF the request did not mention.
struct ScaleCase {
  const char* name;
  Rpc rpc;
  std::vector<std::pair<int, float>> values;
  std::vector<int> expected;  // empty: the call fails
  std::string error;
};

// The scales follow from the cases: angle x1000, position x2000, force x3000, each truncated
// toward zero. The product is taken in float: 0.7f * 1000 rounds to exactly 700, while in double
// it is 699.99998… and would truncate to 699.
TEST_F(DexHandServiceTest, CommandedValuesAreScaledInSinglePrecision) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const float inf = std::numeric_limits<float>::infinity();
  // A bad id or value rejects the whole request even when earlier values are valid, as in "id 6",
  // where DOF 0 is fine.
  const std::vector<ScaleCase> cases = {
      {"0.7 x 1000 is 700 in float", Rpc::kAngle, {{2, 0.7f}}, {-1, -1, 700, -1, -1, -1}, ""},
      {"0.0005 x 2000", Rpc::kPos, {{0, 0.0005f}}, {1, -1, -1, -1, -1, -1}, ""},
      {"no values", Rpc::kForce, {}, {-1, -1, -1, -1, -1, -1}, ""},
      {"full scale", Rpc::kForce, {{5, 1.0f}, {0, 0.5f}}, {1500, -1, -1, -1, -1, 3000}, ""},
      {"toward zero", Rpc::kAngle, {{0, 0.12345f}, {1, 0.0009f}}, {123, 0, -1, -1, -1, -1}, ""},
      {"negative zero is zero", Rpc::kSpeed, {{1, -0.0f}}, {-1, 0, -1, -1, -1, -1}, ""},
      {"later value wins", Rpc::kPos, {{3, 0.2f}, {4, 0.1f}, {3, 0.9f}}, {-1, -1, -1, 1800, 200, -1}, ""},
      {"id 6", Rpc::kAngle, {{0, 0.5f}, {6, 0.5f}}, {}, "DOF id 6 is outside 0-5"},
      {"id -1", Rpc::kPos, {{-1, 0.5f}}, {}, "DOF id -1 is outside 0-5"},
      // Scaled, these would be -1 ("leave unchanged"), 0 (close) and -300.
      {"small negative", Rpc::kAngle, {{2, -0.001f}}, {}, "DOF 2: value -0.001 is outside the accepted range 0 to 1"},
      {"tiny negative",
       Rpc::kPos,
       {{0, 0.5f}, {3, -0.0004f}},
       {},
       "DOF 3: value -0.0004 is outside the accepted range 0 to 1"},
      {"negative speed", Rpc::kSpeed, {{1, -0.3f}}, {}, "DOF 1: value -0.3 is outside the accepted range 0 to 1"},
      {"just above full scale",
       Rpc::kForce,
       {{4, 1.0001f}},
       {},
       "DOF 4: value 1.0001 is outside the accepted range 0 to 1"},
      {"NaN", Rpc::kAngle, {{0, 0.5f}, {2, nan}}, {}, "DOF 2: value nan is outside the accepted range 0 to 1"},
      {"infinity", Rpc::kSpeed, {{1, -inf}}, {}, "DOF 1: value -inf is outside the accepted range 0 to 1"},
      {"huge", Rpc::kPos, {{5, 3e38f}}, {}, "DOF 5: value 3e+38 is outside the accepted range 0 to 1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Commands accumulate across cases on one fixture, so each case compares against its own
    // starting count.
    const size_t before = hand_->commands().size();
    // A fresh ClientContext per call, since gRPC does not allow reusing one.
    grpc::ClientContext ctx;
    grpc::Status status;
    api::CommandHeader_Feedback header;
    std::string op;
    // Generic so one filler serves all four request types, each with repeated values carrying id
    // and value.
    auto fill = [&](auto& request) {
      for (const auto& [id, value] : c.values) {
        auto* v = request.add_values();
        v->set_id(id);
        v->set_value(value);
      }
    };
    switch (c.rpc) {
      case Rpc::kPos: {
        auto r = request<api::SetDexHandPositionsCommand_Request>("hand");
        fill(r);
        api::SetDexHandPositionsCommand_Feedback f;
        status = stub_->SetDexHandPos(&ctx, r, &f);
        header = f.header();
        op = "setPositions";
        break;
      }
      case Rpc::kAngle: {
        auto r = request<api::SetDexHandAnglesCommand_Request>("hand");
        fill(r);
        api::SetDexHandAnglesCommand_Feedback f;
        status = stub_->SetDexHandAngle(&ctx, r, &f);
        header = f.header();
        op = "setAngles";
        break;
      }
      case Rpc::kForce: {
        auto r = request<api::SetDexHandForceCommand_Request>("hand");
        fill(r);
        api::SetDexHandForceCommand_Feedback f;
        status = stub_->SetDexHandForce(&ctx, r, &f);
        header = f.header();
        op = "setForce";
        break;
      }
      case Rpc::kSpeed: {
        auto r = request<api::SetDexHandSpeedCommand_Request>("hand");
        fill(r);
        api::SetDexHandSpeedCommand_Feedback f;
        status = stub_->SetDexHandSpeed(&ctx, r, &f);
        header = f.header();
        op = "setVelocities";
        break;
      }
    }
    // Rejected or not, the RPC status stays OK. Failure is reported only in the header.
    ASSERT_TRUE(status.ok());
    // A timestamp is required on both success and failure.
    EXPECT_TRUE(header.has_timestamp());
    const auto calls = hand_->commands();
    if (c.error.empty()) {
      EXPECT_TRUE(header.success()) << header.error_message();
      ASSERT_EQ(calls.size(), before + 1);
      // op names the hand method that received the command, so a value routed to the wrong RPC
      // fails here.
      EXPECT_EQ(calls.back().op, op);
      EXPECT_EQ(calls.back().values, c.expected);
    } else {
      EXPECT_FALSE(header.success());
      EXPECT_THAT(header.error_message(), HasSubstr(c.error));
      EXPECT_EQ(calls.size(), before) << "the hand must receive nothing";
    }
  }
}

TEST_F(DexHandServiceTest, HandFailuresReachTheFeedbackHeader) {
  // The header carries the exception's text exactly, with nothing added.
  hand_->onCall(HandOp::setAngles, tovak::test::throws("finger jammed"));
  {
    grpc::ClientContext ctx;
    api::SetDexHandAnglesCommand_Feedback f;
    ASSERT_TRUE(stub_->SetDexHandAngle(&ctx, request<api::SetDexHandAnglesCommand_Request>("hand"), &f).ok());
    EXPECT_FALSE(f.header().success());
    EXPECT_EQ(f.header().error_message(), "finger jammed");
  }
  // A non-std throw from getState still yields a normal reply, with the fixed text "unknown
  // error".
  hand_->onCall(HandOp::getState, [] { throw NonStd{}; });
  {
    grpc::ClientContext ctx;
    api::GetDexHandStateCommand_Feedback f;
    ASSERT_TRUE(stub_->GetStatus(&ctx, request<api::GetDexHandStateCommand_Request>("hand"), &f).ok());
    EXPECT_FALSE(f.header().success());
    EXPECT_EQ(f.header().error_message(), "unknown error");
  }
  // Makes the very first snapshot throw.
  fail_snapshot_from_ = 1;
  {
    grpc::ClientContext ctx;
    api::GetSensorDataCommand_Feedback f;
    ASSERT_TRUE(stub_->GetSensorData(&ctx, request<api::GetSensorDataCommand_Request>("hand"), &f).ok());
    EXPECT_FALSE(f.header().success());
    EXPECT_EQ(f.header().error_message(), "tactile bus lost");
    // On failure no partial sensor list is sent.
    EXPECT_EQ(f.sensor_size(), 0);
  }
}

// Each field of each DOF gets a distinct value, for example DOF 2 has angle 201 and speed 202. A
// swapped field or a shifted DOF therefore fails.
TEST_F(DexHandServiceTest, GetStatusSendsSixEntriesFieldByField) {
  hand_->reported.is_initialized = true;
  for (int i = 0; i < 6; ++i) {
    auto& d = hand_->reported.hands[static_cast<size_t>(i)];
    d.angle = 100 * i + 1;
    d.speed = 100 * i + 2;
    d.force = 100 * i + 3;
    d.position = 100 * i + 4;
    d.current = 100 * i + 5;
    d.temperature = 100 * i + 6;
    d.error = 100 * i + 7;
  }
  // Only DOF 3 has messages, so the other five must come back with empty lists.
  hand_->reported.hands[3].error_message = {"over temperature", "locked rotor"};
  grpc::ClientContext ctx;
  api::GetDexHandStateCommand_Feedback f;
  ASSERT_TRUE(stub_->GetStatus(&ctx, request<api::GetDexHandStateCommand_Request>("hand"), &f).ok());
  ASSERT_TRUE(f.header().success());
  EXPECT_TRUE(f.state().is_initialized());
  ASSERT_EQ(f.state().hands_size(), 6);
  for (int i = 0; i < 6; ++i) {
    SCOPED_TRACE(i);
    const auto& s = f.state().hands(i);
    // dof_id is the entry's index in the reported array.
    EXPECT_EQ(s.dof_id(), i);
    EXPECT_EQ(s.angle(), 100 * i + 1);
    EXPECT_EQ(s.speed(), 100 * i + 2);
    EXPECT_EQ(s.force(), 100 * i + 3);
    EXPECT_EQ(s.position(), 100 * i + 4);
    EXPECT_EQ(s.current(), 100 * i + 5);
    EXPECT_EQ(s.temperature(), 100 * i + 6);
    EXPECT_EQ(s.error(), 100 * i + 7);
    if (i == 3) {
      ASSERT_EQ(s.error_message_size(), 2);
      EXPECT_EQ(s.error_message(0), "over temperature");
      EXPECT_EQ(s.error_message(1), "locked rotor");
    } else {
      EXPECT_EQ(s.error_message_size(), 0);
    }
  }
}

TEST_F(DexHandServiceTest, PresetActSelectsTheActionWithoutExecutingIt) {
  auto r = request<api::SetDexHandPresetActCommand_Request>("hand");
  r.set_presetactid(4);
  grpc::ClientContext ctx;
  api::SetDexHandPresetActCommand_Feedback f;
  ASSERT_TRUE(stub_->SetDexHandPresetAct(&ctx, r, &f).ok());
  EXPECT_TRUE(f.header().success());
  const auto calls = hand_->commands();
  // Exactly one command reaches the hand: the selection, with nothing following it.
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].op, "setPresetAct");
  EXPECT_EQ(calls[0].values, std::vector<int>{4});
}

// One expected sensor entry: its API finger and part enums, its name and its stored shape.
struct PartRow {
  api::SensorData::FingerType finger;
  api::SensorData::PartType part;
  const char* name;
  int rows;
  int cols;
};

// The API's fixed order, with the shapes the recording hand stores.
const std::vector<PartRow> kOrder = {
    {api::SensorData::PINKY, api::SensorData::TIP, "pinky_tip", 3, 3},
    {api::SensorData::PINKY, api::SensorData::FINGER, "pinky_finger", 12, 8},
    {api::SensorData::PINKY, api::SensorData::PAD, "pinky_pad", 10, 8},
    {api::SensorData::RING, api::SensorData::TIP, "ring_tip", 3, 3},
    {api::SensorData::RING, api::SensorData::FINGER, "ring_finger", 12, 8},
    {api::SensorData::RING, api::SensorData::PAD, "ring_pad", 10, 8},
    {api::SensorData::MIDDLE_FINGER, api::SensorData::TIP, "middle_tip", 3, 3},
    {api::SensorData::MIDDLE_FINGER, api::SensorData::FINGER, "middle_finger", 12, 8},
    {api::SensorData::MIDDLE_FINGER, api::SensorData::PAD, "middle_pad", 10, 8},
    {api::SensorData::INDEX, api::SensorData::TIP, "index_tip", 3, 3},
    {api::SensorData::INDEX, api::SensorData::FINGER, "index_finger", 12, 8},
    {api::SensorData::INDEX, api::SensorData::PAD, "index_pad", 10, 8},
    {api::SensorData::THUMB, api::SensorData::TIP, "thumb_tip", 3, 3},
    {api::SensorData::THUMB, api::SensorData::FINGER, "thumb_finger", 12, 8},
    {api::SensorData::THUMB, api::SensorData::THUMB_MIDDLE, "thumb_middle", 3, 3},
    {api::SensorData::THUMB, api::SensorData::PAD, "thumb_pad", 12, 8},
    {api::SensorData::PALM, api::SensorData::PALM_PAD, "palm", 8, 14},
};

// Checks the 17 entries against the order table; all readings must equal `stamp`.
void expectSeventeenInOrder(const google::protobuf::RepeatedPtrField<api::SensorData>& sensors, int stamp) {
  ASSERT_EQ(sensors.size(), 17);
  // Entries are matched by index, so a correct set of sensors in the wrong order fails.
  for (int i = 0; i < 17; ++i) {
    SCOPED_TRACE(kOrder[static_cast<size_t>(i)].name);
    const auto& e = sensors.Get(i);
    const auto& row = kOrder[static_cast<size_t>(i)];
    EXPECT_EQ(e.finger_type(), row.finger);
    EXPECT_EQ(e.part_type(), row.part);
    EXPECT_EQ(e.sensor_name(), row.name);
    EXPECT_EQ(e.rows(), row.rows);
    EXPECT_EQ(e.cols(), row.cols);
    // The data must hold as many rows as rows() says, each with cols values, and every value must
    // equal the stamp.
    ASSERT_EQ(e.data_size(), row.rows);
    for (const auto& r : e.data()) {
      ASSERT_EQ(r.values_size(), row.cols);
      for (int v : r.values()) ASSERT_EQ(v, stamp);
    }
  }
}

TEST_F(DexHandServiceTest, SensorDataComesFromOneCopyInTheFixedOrder) {
  for (int call = 1; call <= 2; ++call) {
    grpc::ClientContext ctx;
    api::GetSensorDataCommand_Feedback f;
    ASSERT_TRUE(stub_->GetSensorData(&ctx, request<api::GetSensorDataCommand_Request>("hand"), &f).ok());
    ASSERT_TRUE(f.header().success());
    // The stamp equals the call number, so each response is built from one snapshot and a mix of
    // two would show.
    expectSeventeenInOrder(f.sensor(), call);
  }
  // One snapshot per call, no more.
  EXPECT_EQ(hand_->count(HandOp::sensorSnapshot), 2);
}

TEST_F(DexHandServiceTest, PartsAreSentAsStoredEvenWhenEmptyOrInconsistent) {
  // An empty part keeps its stored shape; a 16-bit reading is widened, not
  // sign-extended; rows and cols are not checked against the data.
  stamp_readings_ = false;
  // With its data cleared, ring_pad (index 5 in kOrder) must still report its stored 10x8 shape.
  hand_->sensors.ring.pad.data.clear();
  // palm claims 5 rows while holding 2; it is sent that way, unchecked.
  hand_->sensors.palm.rows = 5;
  hand_->sensors.palm.data.resize(2);
  // The maximum unsigned 16-bit value must arrive as 65535 rather than -1.
  hand_->sensors.palm.data[1][13] = 65535;
  grpc::ClientContext ctx;
  api::GetSensorDataCommand_Feedback f;
  ASSERT_TRUE(stub_->GetSensorData(&ctx, request<api::GetSensorDataCommand_Request>("hand"), &f).ok());
  ASSERT_EQ(f.sensor_size(), 17);
  const auto& ring_pad = f.sensor(5);
  EXPECT_EQ(ring_pad.sensor_name(), "ring_pad");
  EXPECT_EQ(ring_pad.data_size(), 0);
  EXPECT_EQ(ring_pad.rows(), 10);
  EXPECT_EQ(ring_pad.cols(), 8);
  const auto& palm = f.sensor(16);
  EXPECT_EQ(palm.rows(), 5);
  EXPECT_EQ(palm.cols(), 14);
  ASSERT_EQ(palm.data_size(), 2);
  EXPECT_EQ(palm.data(1).values(13), 65535);
}

using StreamClient =
    grpc::ClientReaderWriter<api::GetSensorDataStreamCommand_Request, api::GetSensorDataStreamCommand_Feedback>;

TEST_F(DexHandServiceTest, StreamWritesAboutThirtyMessagesASecondUntilCancelled) {
  tovak::test::LogCapture log;
  grpc::ClientContext ctx;
  auto stream = stub_->GetSensorDataStream(&ctx);
  // The first write names the device; the handler logs start with that id.
  ASSERT_TRUE(stream->Write(request<api::GetSensorDataStreamCommand_Request>("hand")));
  api::GetSensorDataStreamCommand_Feedback f;
  // The first message is read before the clock starts, so the count covers a running stream only.
  ASSERT_TRUE(stream->Read(&f));
  const auto start = std::chrono::steady_clock::now();
  int messages = 0;
  int last_stamp = 0;
  while (std::chrono::steady_clock::now() - start < 1s) {
    ASSERT_TRUE(stream->Read(&f));
    ++messages;
    // Stream messages carry no header.
    EXPECT_FALSE(f.has_header());
    ASSERT_EQ(f.sensor_size(), 17);
    // Each message is one fresh copy.
    const int stamp = f.sensor(0).data(0).values(0);
    // Strictly increasing stamps show each message comes from a new snapshot, never a repeat.
    EXPECT_GT(stamp, last_stamp);
    last_stamp = stamp;
    expectSeventeenInOrder(f.sensor(), stamp);
  }
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  // Prints the measured rate for anyone checking the cadence by hand.
  std::printf("tactile stream: %d messages in %.3f s (%.1f per second)\n", messages, seconds, messages / seconds);
  // 33 ms between writes: a little under 30 per second. Loose bounds.
  EXPECT_GE(messages, 10);
  EXPECT_LE(messages, 32);
  EXPECT_EQ(log.count("[gRPCDexHandServiceImpl] (GetSensorDataStream): start,id=hand", google::GLOG_INFO), 1);

  // The stream held the hand; after the cancel it lets go and copies no more.
  EXPECT_GT(hand_.use_count(), 2);
  ctx.TryCancel();
  // waitFor polls until the handler has dropped its reference.
  EXPECT_TRUE(tovak::test::waitFor([&] { return hand_.use_count() == 2; }));  // this test + the registry
  const int copies = hand_->count(HandOp::sensorSnapshot);
  // Real time has to pass to show that no copy follows (the stream paused 33 ms between copies).
  std::this_thread::sleep_for(150ms);
  EXPECT_EQ(hand_->count(HandOp::sensorSnapshot), copies);
  // Whichever the handler noticed first, the cancel or the failed write, it says so.
  EXPECT_EQ(log.count("(GetSensorDataStream): cancelled,id=hand") + log.count("(stream->Write) failed,id=hand"), 1);
  // Collects the final status of the cancelled call.
  stream->Finish();
}

TEST_F(DexHandServiceTest, StreamWithAnUnknownIdEndsWithoutWriting) {
  tovak::test::LogCapture log;
  grpc::ClientContext ctx;
  auto stream = stub_->GetSensorDataStream(&ctx);
  ASSERT_TRUE(stream->Write(request<api::GetSensorDataStreamCommand_Request>("nope")));
  api::GetSensorDataStreamCommand_Feedback f;
  // The server ends the stream without sending a message.
  EXPECT_FALSE(stream->Read(&f));
  // The unknown id ends the stream with OK status, not an error code.
  EXPECT_TRUE(stream->Finish().ok());
  EXPECT_EQ(log.count("[gRPCDexHandServiceImpl] (GetSensorDataStream): start,id=nope", google::GLOG_INFO), 1);
  // The lookup failure is logged by the registry as a warning.
  EXPECT_EQ(log.count("[DeviceManager]: Device ID nope not found.", google::GLOG_WARNING), 1);
  // The hand is never asked for a snapshot.
  EXPECT_EQ(hand_->count(HandOp::sensorSnapshot), 0);
}

TEST_F(DexHandServiceTest, StreamWithoutAFirstRequestEndsWithoutWriting) {
  tovak::test::LogCapture log;
  grpc::ClientContext ctx;
  auto stream = stub_->GetSensorDataStream(&ctx);
  // Closes the client side without a request, so the handler reads no id and looks up the empty
  // string.
  stream->WritesDone();
  api::GetSensorDataStreamCommand_Feedback f;
  EXPECT_FALSE(stream->Read(&f));
  EXPECT_TRUE(stream->Finish().ok());
  EXPECT_TRUE(log.contains("(GetSensorDataStream): start,id="));
  // The double space is the empty id inside the registry's message.
  EXPECT_TRUE(log.contains("[DeviceManager]: Device ID  not found."));
}

TEST_F(DexHandServiceTest, StreamEndsWhenTheHandThrows) {
  // Snapshots 1 to 3 succeed and the 4th throws, so exactly 3 messages arrive before the stream
  // ends.
  fail_snapshot_from_ = 4;
  grpc::ClientContext ctx;
  auto stream = stub_->GetSensorDataStream(&ctx);
  ASSERT_TRUE(stream->Write(request<api::GetSensorDataStreamCommand_Request>("hand")));
  api::GetSensorDataStreamCommand_Feedback f;
  int messages = 0;
  while (stream->Read(&f)) {
    ++messages;
    EXPECT_FALSE(f.has_header());  // no error message on the stream
  }
  EXPECT_EQ(messages, 3);
  // A throw from the hand ends the stream with OK status and no error message.
  EXPECT_TRUE(stream->Finish().ok());
}

// The simulated hand behind the real service: streams copy its readings while
// its thread refreshes them (run under ThreadSanitizer), and closing the hand
// on its object shows up in the stream.
TEST(DexHandServiceWithSimulatedHand, StreamsFollowTheHandClosingOnTheObject) {
  tovak::config::RH56DFTPDexHandConfig cfg;
  cfg.set_id("right_hand");
  // The simulated hand refreshes its readings 200 times a second on its own thread, concurrently
  // with the streams copying them.
  cfg.set_update_rate_hz(200);
  auto hand = std::make_shared<tovak::device::RH56DFTPDexhand>(cfg);
  hand->init();
  tovak::device::DeviceManager::createForTesting({{"right_hand", hand}});
  gRPCDexHandServiceImpl service;
  tovak::test::InProcessServer server({&service});
  auto stub = api::DexHandService::NewStub(server.channel());

  // Opens a stream and records the middle_finger peak (index 7 in kOrder) of each message. It
  // stops at 1000, at end of stream or after 5 s, then cancels.
  auto watch = [&](std::atomic<int>& peak_seen) {
    grpc::ClientContext ctx;
    auto stream = stub->GetSensorDataStream(&ctx);
    auto r = tovak::test::request<api::GetSensorDataStreamCommand_Request>("right_hand");
    stream->Write(r);
    api::GetSensorDataStreamCommand_Feedback f;
    const auto deadline = std::chrono::steady_clock::now() + 5s;
    while (std::chrono::steady_clock::now() < deadline && stream->Read(&f)) {
      int peak = 0;
      for (const auto& row : f.sensor(7).data()) {  // middle_finger
        for (int v : row.values()) peak = std::max(peak, v);
      }
      peak_seen = peak;
      // Leaving at the force limit lets each thread end soon after the hand has closed.
      if (peak >= 1000) break;
    }
    ctx.TryCancel();
    stream->Finish();
  };
  std::atomic<int> peak_a{0};
  std::atomic<int> peak_b{0};
  // Two concurrent streams on the same hand check that copying works under parallel readers.
  std::thread a(watch, std::ref(peak_a));
  std::thread b(watch, std::ref(peak_b));
  // Both streams hold the hand (besides this test and the registry) before it closes.
  ASSERT_TRUE(tovak::test::waitFor([&] { return hand.use_count() >= 4; }));
  {
    grpc::ClientContext ctx;
    auto r = tovak::test::request<api::SetDexHandPresetActCommand_Request>("right_hand");
    r.set_presetactid(2);
    api::SetDexHandPresetActCommand_Feedback f;
    ASSERT_TRUE(stub->SetDexHandPresetAct(&ctx, r, &f).ok());
    EXPECT_TRUE(f.header().success()) << f.header().error_message();
  }
  // Each thread ends once it saw 1000 or its 5 s deadline passed.
  a.join();
  b.join();
  // Default force limit 1000 gf: the middle finger section reads 1000 at its centre.
  EXPECT_EQ(peak_a.load(), 1000);
  EXPECT_EQ(peak_b.load(), 1000);

  grpc::ClientContext ctx;
  auto r = tovak::test::request<api::GetDexHandStateCommand_Request>("right_hand");
  api::GetDexHandStateCommand_Feedback f;
  ASSERT_TRUE(stub->GetStatus(&ctx, r, &f).ok());
  // The state RPC reports the same outcome: DOF 2 at force 1000 with a nonzero current.
  EXPECT_EQ(f.state().hands(2).force(), 1000);
  EXPECT_GT(f.state().hands(2).current(), 0);
}

}  // namespace
}  // namespace tovak::service

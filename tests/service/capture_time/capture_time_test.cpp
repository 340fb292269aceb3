// Capture and sample times over a real in-process channel: every message that
// carries one (the three image responses, the three image stream messages,
// both tactile messages, the per-joint state) takes it from the device, leaves
// it out when the device does not know it, and stays readable by a client
// built before the field existed.

#include <google/protobuf/descriptor.h>
#include <google/protobuf/descriptor.pb.h>
#include <google/protobuf/dynamic_message.h>
#include <google/protobuf/util/message_differencer.h>
#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "device_manager/include/device_manager.h"
#include "devices/camera/abstract_camera.h"
#include "devices/dexhand/abstract_dexhand.h"
#include "devices/robot/abstract_robot.h"
#include "service/grpc/include/grpc_camera_service.h"
#include "service/grpc/include/grpc_dexhand_service.h"
#include "service/grpc/include/grpc_humanoid_robot_service.h"
#include "tests/support/fake_devices.h"
#include "tests/support/grpc_test_utils.h"
#include "tests/support/rpc.h"
#include "tovak/api/camera_service.grpc.pb.h"
#include "tovak/api/dexhand_service.grpc.pb.h"
#include "tovak/api/humanoid_robot_service.grpc.pb.h"

namespace tovak::service {
namespace {

using namespace std::chrono_literals;
using SystemTime = std::chrono::system_clock::time_point;
using tovak::test::request;
namespace api = tovak::api;
namespace pb = google::protobuf;

// Adds the seconds and nanos of a protobuf Timestamp to the epoch. duration_cast truncates toward
// zero when the clock's tick is coarser than a nanosecond. For example, seconds=1 and nanos=500
// give the epoch plus 1 s and 500 ns.
SystemTime toSystemTime(const pb::Timestamp& ts) {
  return SystemTime{} + std::chrono::duration_cast<SystemTime::duration>(std::chrono::seconds(ts.seconds()) +
                                                                         std::chrono::nanoseconds(ts.nanos()));
}

// The same message type as a client built before `field` existed has it:
// `type` without that field, in a pool of its own built from copies of the
// schema files.
class OldSchema {
 public:
  // Copies the type's file, and every file it imports, into the private pool with `field` removed.
  // It then looks up the type of the same full name there, which is the old client's view.
  const pb::Descriptor* without(const pb::Descriptor* type, const std::string& field) {
    add(type->file(), type, field);
    return pool_.FindMessageTypeByName(type->full_name());
  }
  std::unique_ptr<pb::Message> make(const pb::Descriptor* type) {
    // The message is created by the factory and must be destroyed before this OldSchema.
    // expectOldClientReads keeps that order by declaring `schema` before `old`.
    return std::unique_ptr<pb::Message>(factory_.GetPrototype(type)->New());
  }

 private:
  // Works depth first, so each import is already in the pool when BuildFile needs it. The early
  // return stops a file shared by several imports from being built twice. Fields are removed only
  // from the top-level message with the type's name, and only in the type's own file.
  void add(const pb::FileDescriptor* file, const pb::Descriptor* type, const std::string& field) {
    if (pool_.FindFileByName(file->name()) != nullptr) return;
    for (int i = 0; i < file->dependency_count(); ++i) add(file->dependency(i), type, field);
    pb::FileDescriptorProto copy;
    file->CopyTo(&copy);
    if (file == type->file()) {
      for (auto& message : *copy.mutable_message_type()) {
        if (message.name() != type->name()) continue;
        auto* fields = message.mutable_field();
        // Deletes from the back so that removing an entry does not shift the indices still to be
        // visited.
        for (int i = fields->size() - 1; i >= 0; --i) {
          if (fields->Get(i).name() == field) fields->DeleteSubrange(i, 1);
        }
      }
    }
    // This ASSERT only returns from add(). The callers then see the failure through the null
    // descriptor that without() returns.
    ASSERT_NE(pool_.BuildFile(copy), nullptr) << file->name();
  }

  pb::DescriptorPool pool_;
  // The factory builds messages only for descriptors in pool_, which is declared first so it
  // exists when the factory is constructed.
  pb::DynamicMessageFactory factory_{&pool_};
};

// `received` (with `field` set) read by a client that does not know `field`:
// the parse succeeds, keeps the new field as an unknown one, and every other
// field reads exactly as before.
void expectOldClientReads(const pb::Message& received, const std::string& field) {
  const pb::Descriptor* type = received.GetDescriptor();
  const pb::FieldDescriptor* added = type->FindFieldByName(field);
  ASSERT_NE(added, nullptr);
  // Every other field must have a smaller number, so the field checked is the newest one in the
  // message.
  for (int i = 0; i < type->field_count(); ++i) {
    if (type->field(i) != added) {
      EXPECT_LT(type->field(i)->number(), added->number()) << "the new field comes last";
    }
  }

  OldSchema schema;
  const pb::Descriptor* old_type = schema.without(type, field);
  ASSERT_NE(old_type, nullptr);
  ASSERT_EQ(old_type->FindFieldByName(field), nullptr);
  auto old = schema.make(old_type);
  // The old type has no entry for the field's number, so its bytes are kept as unknown fields
  // instead of failing the parse.
  ASSERT_TRUE(old->ParseFromString(received.SerializeAsString()));
  EXPECT_FALSE(old->GetReflection()->GetUnknownFields(*old).empty());

  // With the unknown bytes dropped, re-parsing with the full schema gives what an old client
  // effectively saw. This must equal the original message with only the new field cleared.
  old->DiscardUnknownFields();
  std::unique_ptr<pb::Message> seen_by_old(received.New());
  ASSERT_TRUE(seen_by_old->ParseFromString(old->SerializeAsString()));
  std::unique_ptr<pb::Message> expected(received.New());
  expected->CopyFrom(received);
  expected->GetReflection()->ClearField(expected.get(), added);
  EXPECT_TRUE(pb::util::MessageDifferencer::Equals(*seen_by_old, *expected))
      << "old client read:\n"
      << seen_by_old->DebugString() << "expected:\n"
      << expected->DebugString();
}

// The shared fakes, set to report the time `captured_` with everything they
// deliver: camera images and frames, tactile copies, and joint "A" (then the
// waist, never reported, then joint "B" whose sample time the robot does not
// know).
class CaptureTimeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    cam_ = std::make_shared<tovak::test::FakeCamera>();
    // Every stream pass gets the same small frame. It reads captured_ at call time, so a later
    // setCaptured changes the time of frames produced after it.
    cam_->produce([this](size_t) {
      tovak::device::StreamFrameData fd;
      fd.rgbFrame = {0, 0, 0, 1, 0x65};
      fd.depthFrame = {0, 0, 0, 1, 0x41};
      fd.bKey = true;
      fd.width = 3;
      fd.height = 2;
      fd.fps = 30;
      fd.intrinsics.fx = 42;
      fd.capture_time = captured_;
      return fd;
    });
    hand_ = std::make_shared<tovak::test::FakeHand>();
    // Each snapshot is a copy of the hand's sensors with one palm cell set to 321, so the reply is
    // not all defaults, stamped with the current captured_.
    hand_->scriptSnapshots([this](int) {
      auto copy = hand_->sensors;
      copy.palm.data[0][0] = 321;
      copy.capture_time = captured_;
      return copy;
    });
    robot_ = std::make_shared<tovak::test::FakeRobot>();
    tovak::device::DeviceManager::createForTesting({{"cam", cam_}, {"hand", hand_}, {"robot", robot_}});
    camera_service_ = std::make_unique<gRPCCameraServiceImpl>();
    hand_service_ = std::make_unique<gRPCDexHandServiceImpl>();
    robot_service_ = std::make_unique<gRPCHumanoidRobotServiceImpl>();
    server_ = std::make_unique<tovak::test::InProcessServer>(
        std::vector<grpc::Service*>{camera_service_.get(), hand_service_.get(), robot_service_.get()});
    camera_ = api::CameraService::NewStub(server_->channel());
    hand_stub_ = api::DexHandService::NewStub(server_->channel());
    robot_stub_ = api::HumanoidRobotService::NewStub(server_->channel());
  }
  void TearDown() override {
    server_.reset();
    tovak::device::DeviceManager::destroyInstance();
  }

  // Sets the time for every fake at once: captured_ for stream frames and tactile snapshots,
  // cam_->captured for unary images, and the sample time of joints A and waist. Joint B gets the
  // epoch, which stands for an unknown time.
  void setCaptured(SystemTime t) {
    captured_ = t;
    cam_->captured = t;
    tovak::device::JointState a;
    a.name = "A";
    a.position = 0.25;
    a.velocity = -0.5;
    a.sample_time = t;
    tovak::device::JointState waist = a;
    waist.name = "WAIST_P";
    tovak::device::JointState b = a;
    b.name = "B";
    b.sample_time = SystemTime{};
    robot_->states = {a, waist, b};
  }

  template <class Resp, class Req, class Stub, class Open>
  static std::unique_ptr<pb::Message> firstOfStream(Stub& stub, Open open, const std::string& id) {
    grpc::ClientContext ctx;
    auto stream = (stub.*open)(&ctx);
    EXPECT_TRUE(stream->Write(request<Req>(id)));
    auto first = std::make_unique<Resp>();
    EXPECT_TRUE(stream->Read(first.get()));
    ctx.TryCancel();
    Resp rest;
    while (stream->Read(&rest)) {
    }
    stream->Finish();
    return first;
  }

  template <class Resp, class Req, class Stub, class Call>
  static std::unique_ptr<pb::Message> unary(Stub& stub, Call call, const Req& req) {
    grpc::ClientContext ctx;
    auto resp = std::make_unique<Resp>();
    EXPECT_TRUE((stub.*call)(&ctx, req, resp.get()).ok());
    EXPECT_TRUE(resp->header().success()) << resp->header().error_message();
    return resp;
  }

  // Atomic because the producer lambdas read it on server threads while the test thread writes it
  // in setCaptured.
  std::atomic<SystemTime> captured_{};
  std::shared_ptr<tovak::test::FakeCamera> cam_;
  std::shared_ptr<tovak::test::FakeHand> hand_;
  std::shared_ptr<tovak::test::FakeRobot> robot_;
  std::unique_ptr<gRPCCameraServiceImpl> camera_service_;
  std::unique_ptr<gRPCDexHandServiceImpl> hand_service_;
  std::unique_ptr<gRPCHumanoidRobotServiceImpl> robot_service_;
  std::unique_ptr<tovak::test::InProcessServer> server_;
  std::unique_ptr<api::CameraService::Stub> camera_;
  std::unique_ptr<api::DexHandService::Stub> hand_stub_;
  std::unique_ptr<api::HumanoidRobotService::Stub> robot_stub_;
};

// Each row makes one call under a fresh time and returns the message that should hold the time
// field. For streams, that is the first message.
TEST_F(CaptureTimeTest, EveryMessageCarriesTheDevicesTimeOrNone) {
  using CS = api::CameraService::Stub;
  using HS = api::DexHandService::Stub;
  struct Row {
    std::string name;
    std::string field;
    // Makes the call; returns the message that holds `field`.
    std::function<std::unique_ptr<pb::Message>()> call;
  };
  const std::vector<Row> rows = {
      {"GetRGBImage", "capture_time",
       [&] {
         return unary<api::GetRGBImageCommand_Feedback>(*camera_, &CS::GetRGBImage,
                                                        request<api::GetRGBImageCommand_Request>("cam"));
       }},
      {"GetDepthImage", "capture_time",
       [&] {
         return unary<api::GetDepthImageCommand_Feedback>(*camera_, &CS::GetDepthImage,
                                                          request<api::GetDepthImageCommand_Request>("cam"));
       }},
      {"GetRGBDImages", "capture_time",
       [&] {
         return unary<api::GetRGBDImagesCommand_Feedback>(*camera_, &CS::GetRGBDImages,
                                                          request<api::GetRGBDImagesCommand_Request>("cam"));
       }},
      {"GetRGBImageStream", "capture_time",
       [&] {
         return firstOfStream<api::GetRGBImageStreamCommand_Feedback, api::GetRGBImageStreamCommand_Request>(
             *camera_, &CS::GetRGBImageStream, "cam");
       }},
      {"GetDepthImageStream", "capture_time",
       [&] {
         return firstOfStream<api::GetDepthImageStreamCommand_Feedback, api::GetDepthImageStreamCommand_Request>(
             *camera_, &CS::GetDepthImageStream, "cam");
       }},
      {"GetRGBDImagesStream", "capture_time",
       [&] {
         return firstOfStream<api::GetRGBDImagesStreamCommand_Feedback, api::GetRGBDImagesStreamCommand_Request>(
             *camera_, &CS::GetRGBDImagesStream, "cam");
       }},
      {"GetSensorData", "capture_time",
       [&] {
         return unary<api::GetSensorDataCommand_Feedback>(*hand_stub_, &HS::GetSensorData,
                                                          request<api::GetSensorDataCommand_Request>("hand"));
       }},
      {"GetSensorDataStream", "capture_time",
       [&] {
         return firstOfStream<api::GetSensorDataStreamCommand_Feedback, api::GetSensorDataStreamCommand_Request>(
             *hand_stub_, &HS::GetSensorDataStream, "hand");
       }},
      {"getJointState, per joint", "sample_time",
       [&]() -> std::unique_ptr<pb::Message> {
         auto resp = unary<api::JointResponse>(*robot_stub_, &api::HumanoidRobotService::Stub::getJointState,
                                               request<api::JointRequest>("robot"));
         // unary returns a plain pb::Message, so the typed view is needed to reach the joint list.
         const auto& joints = static_cast<const api::JointResponse&>(*resp);
         EXPECT_EQ(joints.state_size(), 2);
         // With a wrong count, an empty JointState is returned so the loop goes on. The HasField
         // assertion below then fails on it.
         if (joints.state_size() != 2) return std::make_unique<api::JointState>();
         // A joint whose sample time the robot does not know carries none.
         EXPECT_FALSE(joints.state(1).has_sample_time());
         return std::make_unique<api::JointState>(joints.state(0));
       }},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // Set 120 ms in the past so the stamp cannot come from the service's own clock. Exact equality
    // with `captured` plus an age under 1 s rules that out.
    const SystemTime captured = std::chrono::system_clock::now() - 120ms;
    setCaptured(captured);
    const auto received = row.call();
    const pb::FieldDescriptor* field = received->GetDescriptor()->FindFieldByName(row.field);
    ASSERT_NE(field, nullptr);
    const pb::Reflection* reflection = received->GetReflection();
    ASSERT_TRUE(reflection->HasField(*received, field));
    const auto& stamp = static_cast<const pb::Timestamp&>(reflection->GetMessage(*received, field));
    EXPECT_EQ(toSystemTime(stamp), captured);
    const auto age = std::chrono::system_clock::now() - toSystemTime(stamp);
    EXPECT_GE(age, 0s);
    EXPECT_LT(age, 1s);
    expectOldClientReads(*received, row.field);

    // A device that does not know the time: the field stays out.
    setCaptured(SystemTime{});
    const auto unknown = row.call();
    // An unknown time must leave the message field unset, not set to the epoch.
    EXPECT_FALSE(unknown->GetReflection()->HasField(*unknown, field));
  }
}

}  // namespace
}  // namespace tovak::service

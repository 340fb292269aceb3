// The shared request handling, checked once over every unary RPC of the eight
// services: lookup failures (unknown id, empty id, a device of another kind,
// an id registered without a device), device failures (std, typed and
// non-std), the
// INFO line each service writes or omits, and the success header. The table
// is checked against the service descriptors, so a new RPC without a row
// fails here.

#include <google/protobuf/descriptor.h>
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "service/grpc/include/grpc_camera_service.h"
#include "service/grpc/include/grpc_dexhand_service.h"
#include "service/grpc/include/grpc_head_service.h"
#include "service/grpc/include/grpc_hlc_service.h"
#include "service/grpc/include/grpc_humanoid_robot_service.h"
#include "service/grpc/include/grpc_microphone_service.h"
#include "service/grpc/include/grpc_speaker_service.h"
#include "service/grpc/include/grpc_system_service.h"
#include "tests/support/fake_devices.h"
#include "tests/support/grpc_test_utils.h"
#include "tests/support/log_capture.h"
#include "tests/support/rpc.h"
#include "tests/support/text_fields.h"
#include "service/grpc/include/request_text.h"
#include "utils/base/include/device_error.h"

namespace {

using namespace tovak::api;
using tovak::device::DeviceManager;
using tovak::device::DeviceVariant;
using tovak::test::CallRecorder;

// The device kind an RPC looks up. kAny: whatever the id names (UpdateParams);
// kNone: no device at all.
enum class Kind { kSpeaker, kMic, kCamera, kHand, kHead, kRobot, kAny, kNone };

// How an RPC reports. kLogged: an INFO line "[<class>] (<Rpc>): id=<id>" before
// the lookup, the outcome in the header. kSilent: the same without the line.
// kRobot: no line; a failure is status INTERNAL with the text.
enum class Style { kLogged, kSilent, kRobot };

// What one table call yields; the header stays empty only for a Touch_Response, which has no
// header to read (see unary), and then the header checks are skipped.
struct Outcome {
  grpc::Status status;
  std::optional<CommandHeader_Feedback> header;  // empty: the response has none
};

// One stub per service, all on the same channel, so every row of the table reaches the one
// in-process server built by FakeDeviceServer.
struct Stubs {
  explicit Stubs(const std::shared_ptr<grpc::Channel>& ch)
      : speaker(SpeakerService::NewStub(ch)),
        mic(MicPhoneService::NewStub(ch)),
        camera(CameraService::NewStub(ch)),
        hand(DexHandService::NewStub(ch)),
        head(BioHeadService::NewStub(ch)),
        robot(HumanoidRobotService::NewStub(ch)),
        system(SystemService::NewStub(ch)),
        hlc(HlcService::NewStub(ch)) {}
  std::unique_ptr<SpeakerService::Stub> speaker;
  std::unique_ptr<MicPhoneService::Stub> mic;
  std::unique_ptr<CameraService::Stub> camera;
  std::unique_ptr<DexHandService::Stub> hand;
  std::unique_ptr<BioHeadService::Stub> head;
  std::unique_ptr<HumanoidRobotService::Stub> robot;
  std::unique_ptr<SystemService::Stub> system;
  std::unique_ptr<HlcService::Stub> hlc;
};

using Call = std::function<Outcome(Stubs&, const std::string& id)>;

// One row of the table, keyed by name; the test that follows compares the set of names with the
// unary methods found in the descriptors.
struct Rpc {
  std::string name;  // "<Service>/<Method>", as the descriptor names it
  // Chooses the fake and id that target() returns, and which failure scenarios skip the row.
  Kind kind;
  // Chooses whether a failure is read from the status or from the header, and whether exactly one
  // INFO line or none is expected.
  Style style;
  std::string device_call;  // what the device records first on success; empty: it is not called
  // Sends the request for a given id and collects status and header; built by unary() below.
  Call call;
};

// A call of `method` on the stub `member` of Stubs, with a request for `id`
// that `fill` completes.
template <class Stub, class Req, class Resp>
Call unary(std::unique_ptr<Stub> Stubs::*member, grpc::Status (Stub::*method)(grpc::ClientContext*, const Req&, Resp*),
           std::function<void(Req&)> fill = {}) {
  // Captures member, method and fill by value, so the returned Call stays valid after unary()
  // returns.
  return [=](Stubs& stubs, const std::string& id) {
    Req req = tovak::test::request<Req>(id);
    // An empty fill (the default) sends only the id, as most rows do.
    if (fill) fill(req);
    auto reply = tovak::test::call(*(stubs.*member), method, req);
    Outcome o{reply.status, std::nullopt};
    // Decided at compile time: a Touch_Response carries no header, so the Outcome keeps nullopt
    // and the header checks of the main test are skipped.
    if constexpr (!std::is_same_v<Resp, Touch_Response>) o.header = tovak::test::header(reply.response);
    return o;
  };
}

// Rebuilt on each call; the order of rows does not matter, since both tests walk the whole list
// and the descriptor test compares sets.
std::vector<Rpc> rpcs() {
  using Sp = SpeakerService::Stub;
  using Mi = MicPhoneService::Stub;
  using Ca = CameraService::Stub;
  using Ha = DexHandService::Stub;
  using He = BioHeadService::Stub;
  using Ro = HumanoidRobotService::Stub;
  using Sy = SystemService::Stub;
  // Expected argument text of the four hand setters, whose requests carry only the id; for example
  // SetDexHandPos must record "setPositions:" followed by this string.
  const std::string none = "-1,-1,-1,-1,-1,-1";
  // A duplicate name among these rows is reported by the descriptor test through the insert at the
  // duplicate check.
  return {
      {"SpeakerService/GetStatus", Kind::kSpeaker, Style::kSilent, "getState", unary(&Stubs::speaker, &Sp::GetStatus)},
      {"SpeakerService/PlayAudio", Kind::kSpeaker, Style::kLogged, "play:/data/a.wav",
       unary<Sp, PlayAudioCommand_Request>(&Stubs::speaker, &Sp::PlayAudio,
                                           [](auto& r) { r.set_audio_path("/data/a.wav"); })},
      {"SpeakerService/StopPlayback", Kind::kSpeaker, Style::kLogged, "stop",
       unary(&Stubs::speaker, &Sp::StopPlayback)},
      {"SpeakerService/PausePlayback", Kind::kSpeaker, Style::kLogged, "pause",
       unary(&Stubs::speaker, &Sp::PausePlayback)},
      {"SpeakerService/ResumePlayback", Kind::kSpeaker, Style::kLogged, "resume",
       unary(&Stubs::speaker, &Sp::ResumePlayback)},
      {"SpeakerService/SetVolume", Kind::kSpeaker, Style::kLogged, "setVolume:-7",
       unary<Sp, SetSpeakerVolumeCommand_Request>(&Stubs::speaker, &Sp::SetVolume, [](auto& r) { r.set_volume(-7); })},
      {"SpeakerService/GetVolume", Kind::kSpeaker, Style::kLogged, "getVolume", unary(&Stubs::speaker, &Sp::GetVolume)},

      {"MicPhoneService/GetStatus", Kind::kMic, Style::kLogged, "getState", unary(&Stubs::mic, &Mi::GetStatus)},
      {"MicPhoneService/StartRecord", Kind::kMic, Style::kLogged, "start",
       unary<Mi, StartMicRecordingCommand_Request>(&Stubs::mic, &Mi::StartRecord,
                                                   [](auto& r) { r.set_file_path("/data/r.wav"); })},
      {"MicPhoneService/StopRecord", Kind::kMic, Style::kLogged, "stopRecording", unary(&Stubs::mic, &Mi::StopRecord)},
      {"MicPhoneService/PauseRecord", Kind::kMic, Style::kLogged, "pause", unary(&Stubs::mic, &Mi::PauseRecord)},
      {"MicPhoneService/ResumeRecord", Kind::kMic, Style::kLogged, "resume", unary(&Stubs::mic, &Mi::ResumeRecord)},
      {"MicPhoneService/SetVolume", Kind::kMic, Style::kLogged, "setVolume:100000",
       unary<Mi, SetMicPhoneVolumeCommand_Request>(&Stubs::mic, &Mi::SetVolume, [](auto& r) { r.set_volume(100000); })},
      {"MicPhoneService/GetVolume", Kind::kMic, Style::kLogged, "getVolume", unary(&Stubs::mic, &Mi::GetVolume)},

      {"CameraService/GetStatus", Kind::kCamera, Style::kLogged, "getState", unary(&Stubs::camera, &Ca::GetStatus)},
      {"CameraService/StartCamera", Kind::kCamera, Style::kLogged, "start", unary(&Stubs::camera, &Ca::StartCamera)},
      {"CameraService/StopCamera", Kind::kCamera, Style::kLogged, "stop", unary(&Stubs::camera, &Ca::StopCamera)},
      {"CameraService/GetRGBImage", Kind::kCamera, Style::kLogged, "getRGBImage",
       unary(&Stubs::camera, &Ca::GetRGBImage)},
      {"CameraService/GetDepthImage", Kind::kCamera, Style::kLogged, "getDepthImage",
       unary(&Stubs::camera, &Ca::GetDepthImage)},
      {"CameraService/GetRGBDImages", Kind::kCamera, Style::kLogged, "getRGBDImages",
       unary(&Stubs::camera, &Ca::GetRGBDImages)},
      // The recording path goes to the camera unchanged, also when empty.
      {"CameraService/StartRecording", Kind::kCamera, Style::kLogged,
       "startRecording:", unary(&Stubs::camera, &Ca::StartRecording)},
      {"CameraService/StopRecording", Kind::kCamera, Style::kLogged, "stopRecording",
       unary(&Stubs::camera, &Ca::StopRecording)},

      {"DexHandService/GetStatus", Kind::kHand, Style::kLogged, "getState", unary(&Stubs::hand, &Ha::GetStatus)},
      {"DexHandService/SetDexHandPos", Kind::kHand, Style::kLogged, "setPositions:" + none,
       unary(&Stubs::hand, &Ha::SetDexHandPos)},
      {"DexHandService/SetDexHandAngle", Kind::kHand, Style::kLogged, "setAngles:" + none,
       unary(&Stubs::hand, &Ha::SetDexHandAngle)},
      {"DexHandService/SetDexHandForce", Kind::kHand, Style::kLogged, "setForce:" + none,
       unary(&Stubs::hand, &Ha::SetDexHandForce)},
      {"DexHandService/SetDexHandSpeed", Kind::kHand, Style::kLogged, "setVelocities:" + none,
       unary(&Stubs::hand, &Ha::SetDexHandSpeed)},
      {"DexHandService/SetDexHandPresetAct", Kind::kHand, Style::kLogged, "setPresetAct:3",
       unary<Ha, SetDexHandPresetActCommand_Request>(&Stubs::hand, &Ha::SetDexHandPresetAct,
                                                     [](auto& r) { r.set_presetactid(3); })},
      {"DexHandService/GetSensorData", Kind::kHand, Style::kLogged, "sensorSnapshot",
       unary(&Stubs::hand, &Ha::GetSensorData)},

      {"BioHeadService/SetExpression", Kind::kHead, Style::kSilent, "setExpressionPose",
       unary(&Stubs::head, &He::SetExpression)},
      // A probe of the registry: the head itself is not contacted.
      {"BioHeadService/GetSystemStatus", Kind::kHead, Style::kSilent, "", unary(&Stubs::head, &He::GetSystemStatus)},
      {"BioHeadService/EmergencyStop", Kind::kHead, Style::kSilent, "eStop", unary(&Stubs::head, &He::EmergencyStop)},
      {"BioHeadService/SpeakStart", Kind::kHead, Style::kSilent, "speakstart", unary(&Stubs::head, &He::SpeakStart)},
      {"BioHeadService/SpeakStop", Kind::kHead, Style::kSilent, "speakstop", unary(&Stubs::head, &He::SpeakStop)},
      {"BioHeadService/Happy", Kind::kHead, Style::kSilent, "expressionHappy", unary(&Stubs::head, &He::Happy)},
      {"BioHeadService/Surprise", Kind::kHead, Style::kSilent, "expressionSurprised",
       unary(&Stubs::head, &He::Surprise)},
      {"BioHeadService/ExpressionTired", Kind::kHead, Style::kSilent, "expressionTired",
       unary(&Stubs::head, &He::ExpressionTired)},
      {"BioHeadService/ExpressionAngry", Kind::kHead, Style::kSilent, "expressionAngry",
       unary(&Stubs::head, &He::ExpressionAngry)},
      {"BioHeadService/ExpressionSadness", Kind::kHead, Style::kSilent, "expressionSadness",
       unary(&Stubs::head, &He::ExpressionSadness)},
      {"BioHeadService/ExpressionYawn", Kind::kHead, Style::kSilent, "expressionYawn",
       unary(&Stubs::head, &He::ExpressionYawn)},

      {"HumanoidRobotService/torqueOff", Kind::kRobot, Style::kRobot, "torqueOff",
       unary(&Stubs::robot, &Ro::torqueOff)},
      {"HumanoidRobotService/torqueOn", Kind::kRobot, Style::kRobot, "torqueOn", unary(&Stubs::robot, &Ro::torqueOn)},
      {"HumanoidRobotService/moveJ", Kind::kRobot, Style::kRobot, "moveJ", unary(&Stubs::robot, &Ro::moveJ)},
      // Linear moves are always expressed in the pelvis frame.
      {"HumanoidRobotService/moveL", Kind::kRobot, Style::kRobot, "moveL:PELVIS_S>L_HAND",
       unary<Ro, MoveL_Request>(&Stubs::robot, &Ro::moveL, [](auto& r) { r.set_ee_link("L_HAND"); })},
      {"HumanoidRobotService/speedJ", Kind::kRobot, Style::kRobot, "speedJ:HEAD_Y",
       unary<Ro, SpeedJ_Request>(&Stubs::robot, &Ro::speedJ, [](auto& r) { r.set_joint_name("HEAD_Y"); })},
      {"HumanoidRobotService/speedL", Kind::kRobot, Style::kRobot, "speedL:R_HAND",
       unary<Ro, SpeedL_Request>(&Stubs::robot, &Ro::speedL, [](auto& r) { r.set_ee_link("R_HAND"); })},
      {"HumanoidRobotService/getJointState", Kind::kRobot, Style::kRobot, "getJointsState",
       unary(&Stubs::robot, &Ro::getJointState)},
      {"HumanoidRobotService/getPose", Kind::kRobot, Style::kRobot, "fk:PELVIS_S>HEAD",
       unary<Ro, GetPose_Request>(&Stubs::robot, &Ro::getPose,
                                  [](auto& r) {
                                    // Both links are set, so the robot must record
                                    // "fk:PELVIS_S>HEAD".
                                    r.set_base_link("PELVIS_S");
                                    r.set_ee_link("HEAD");
                                  })},

      {"SystemService/GetSystemInfo", Kind::kNone, Style::kSilent, "", unary(&Stubs::system, &Sy::GetSystemInfo)},
      {"SystemService/GetSystemStatus", Kind::kNone, Style::kSilent, "", unary(&Stubs::system, &Sy::GetSystemStatus)},
      {"SystemService/UpdateParams", Kind::kAny, Style::kLogged, "updateParams:gain=7",
       unary<Sy, UpdateParamsCommand_Request>(&Stubs::system, &Sy::UpdateParams,
                                              [](auto& r) {
                                                // One int parameter, which the device must record as
                                                // "updateParams:gain=7".
                                                auto* p = r.add_params();
                                                p->set_param_name("gain");
                                                p->set_int_value(7);
                                              })},
      {"SystemService/StopAll", Kind::kNone, Style::kSilent, "", unary(&Stubs::system, &Sy::StopAll)},

      {"HlcService/touch", Kind::kNone, Style::kSilent, "", unary(&Stubs::hlc, &HlcService::Stub::touch)},
  };
}

// The class name each service logs under.
std::string logClass(const std::string& rpc) {
  // Keyed by the short service name; at() throws std::out_of_range for a service missing here, so
  // a row for a new service needs an entry too.
  static const std::map<std::string, std::string> kClasses = {
      {"SpeakerService", "gRPCSpeakerServiceImpl"},  {"MicPhoneService", "gRPCMicroPhoneServiceImpl"},
      {"CameraService", "gRPCCameraServiceImpl"},    {"DexHandService", "gRPCDexHandServiceImpl"},
      {"BioHeadService", "gRPCMBioHeadServiceImpl"}, {"HumanoidRobotService", "gRPCHumanoidRobotServiceImpl"},
      {"SystemService", "gRPCSystemServiceImpl"},    {"HlcService", "gRPCHlcServiceImpl"},
  };
  // Takes the text before the first '/', e.g. "SpeakerService/PlayAudio" gives "SpeakerService"
  // and so "gRPCSpeakerServiceImpl"; with no '/' the whole name is the key.
  return kClasses.at(rpc.substr(0, rpc.find('/')));
}

// Looks the package-qualified name up in the generated pool; returns nullptr when no such service
// is linked in.
const google::protobuf::ServiceDescriptor* descriptorOf(const std::string& full_name) {
  return google::protobuf::DescriptorPool::generated_pool()->FindServiceByName(full_name);
}

// Fails when an RPC has no row, when a row names no RPC, or when two rows share a name.
TEST(HandlerTable, HasOneRowForEveryUnaryRpcOfTheEightServices) {
  std::set<std::string> unary;
  // service_full_name() gives the qualified name needed for the pool lookup, while the rows use
  // the short d->name().
  for (const char* service : {SpeakerService::service_full_name(), MicPhoneService::service_full_name(),
                              CameraService::service_full_name(), DexHandService::service_full_name(),
                              BioHeadService::service_full_name(), HumanoidRobotService::service_full_name(),
                              SystemService::service_full_name(), HlcService::service_full_name()}) {
    const auto* d = descriptorOf(service);
    // ASSERT ends the test at once, since the loop below would dereference the null descriptor.
    ASSERT_NE(d, nullptr) << service;
    for (int i = 0; i < d->method_count(); ++i) {
      const auto* m = d->method(i);
      // Streaming methods have no row here; the client-text table below covers them.
      if (m->client_streaming() || m->server_streaming()) continue;
      unary.insert(d->name() + "/" + m->name());
    }
  }
  std::set<std::string> rows;
  // insert(...).second is false when the name is already in the set, which flags a duplicate row.
  for (const Rpc& r : rpcs()) EXPECT_TRUE(rows.insert(r.name).second) << "two rows for " << r.name;
  // Set equality reports both a missing row and a row that names no unary method.
  EXPECT_EQ(rows, unary);
}

// One instantiation of the main test per value; each decides the id sent, the fake's behaviour and
// the expected error text.
enum class Scenario { kSuccess, kUnknownId, kEmptyId, kWrongKind, kNoDevice, kStdThrow, kTypedThrow, kNonStdThrow };

struct ScenarioCase {
  const char* name;
  Scenario scenario;
};

// gtest calls this to print the parameter in failure messages, so they show the case name rather
// than bytes.
void PrintTo(const ScenarioCase& c, std::ostream* os) { *os << c.name; }

// The eight services on an in-process server, with every kind of fake device
// registered under its own id and (when asked) ids registered without a
// device.
class FakeDeviceServer {
 protected:
  // Members are built in declaration order: the fakes first, so devices() can read them, then the
  // registry, the services, the server and finally the stubs, which need server_.channel().
  explicit FakeDeviceServer(bool with_empty_ids)
      : registry_(DeviceManager::createForTesting(devices(with_empty_ids))),
        server_({&speaker_svc_, &mic_svc_, &camera_svc_, &hand_svc_, &head_svc_, &robot_svc_, &system_svc_, &hlc_svc_}),
        stubs_(server_.channel()) {}
  // The destructor body runs before any member is destroyed, so the registry is torn down while
  // the server and stubs still exist; the next test then starts on a fresh registry.
  ~FakeDeviceServer() { DeviceManager::destroyInstance(); }

  // Maps each id to its fake; the robot is converted to shared_ptr<AbstractRobot> before it goes
  // into the variant.
  std::unordered_map<std::string, DeviceVariant> devices(bool with_empty_ids) {
    std::unordered_map<std::string, DeviceVariant> d = {
        {"spk", speaker_}, {"mic", mic_},   {"cam", camera_},
        {"hand", hand_},   {"head", head_}, {"robot", std::shared_ptr<tovak::device::AbstractRobot>(robot_)},
    };
    // Each "no-" id holds a null pointer of its kind's type, so the lookup finds the id and the
    // kind but no device; kNoDevice builds its id as "no-" plus the normal one.
    if (with_empty_ids) {
      d.emplace("no-spk", std::shared_ptr<tovak::device::AbstractSpeaker>());
      d.emplace("no-mic", std::shared_ptr<tovak::device::AbstractMicrophone>());
      d.emplace("no-cam", std::shared_ptr<tovak::device::AbstractCamera>());
      d.emplace("no-hand", std::shared_ptr<tovak::device::AbstractDexHand>());
      d.emplace("no-head", std::shared_ptr<tovak::device::AbstractBiohead>());
      d.emplace("no-robot", std::shared_ptr<tovak::device::AbstractRobot>());
    }
    return d;
  }

  // The fake an RPC of `kind` reaches and the id it is registered under.
  std::pair<CallRecorder*, std::string> target(Kind kind) {
    // kAny is sent to the speaker, which is why the UpdateParams row expects its call on the
    // speaker fake under "spk".
    switch (kind) {
      case Kind::kSpeaker:
      case Kind::kAny:
        return {speaker_.get(), "spk"};
      case Kind::kMic:
        return {mic_.get(), "mic"};
      case Kind::kCamera:
        return {camera_.get(), "cam"};
      case Kind::kHand:
        return {hand_.get(), "hand"};
      case Kind::kHead:
        return {head_.get(), "head"};
      case Kind::kRobot:
        return {robot_.get(), "robot"};
      case Kind::kNone:
        break;
    }
    // Reached only for kNone: there is no fake, and the RPC is sent with an empty id.
    return {nullptr, ""};
  }

  // The six fakes, reset before each row and checked for silence when a lookup fails.
  std::vector<CallRecorder*> all() {
    return {speaker_.get(), mic_.get(), camera_.get(), hand_.get(), head_.get(), robot_.get()};
  }

  std::shared_ptr<tovak::test::FakeSpeaker> speaker_ = std::make_shared<tovak::test::FakeSpeaker>();
  std::shared_ptr<tovak::test::FakeMicrophone> mic_ = std::make_shared<tovak::test::FakeMicrophone>();
  std::shared_ptr<tovak::test::FakeCamera> camera_ = std::make_shared<tovak::test::FakeCamera>();
  std::shared_ptr<tovak::test::FakeHand> hand_ = std::make_shared<tovak::test::FakeHand>();
  std::shared_ptr<tovak::test::FakeHead> head_ = std::make_shared<tovak::test::FakeHead>();
  std::shared_ptr<tovak::test::FakeRobot> robot_ = std::make_shared<tovak::test::FakeRobot>();
  // The registry singleton that createForTesting returns; it is torn down in the destructor.
  DeviceManager& registry_;
  tovak::service::gRPCSpeakerServiceImpl speaker_svc_;
  tovak::service::gRPCMicroPhoneServiceImpl mic_svc_;
  tovak::service::gRPCCameraServiceImpl camera_svc_;
  tovak::service::gRPCDexHandServiceImpl hand_svc_;
  tovak::service::gRPCMBioHeadServiceImpl head_svc_;
  tovak::service::gRPCHumanoidRobotServiceImpl robot_svc_;
  tovak::service::gRPCSystemServiceImpl system_svc_;
  tovak::service::gRPCHlcServiceImpl hlc_svc_;
  // Declared after the eight services so that it is built after them and destroyed before them.
  tovak::test::InProcessServer server_;
  Stubs stubs_;
};

// One fixture per scenario, so each scenario gets its own server, registry and fakes.
class HandlerTableTest : public ::testing::TestWithParam<ScenarioCase>, protected FakeDeviceServer {
 protected:
  // GetParam() can already be used in the constructor; ids without a device are registered only
  // for the scenario that needs them.
  HandlerTableTest() : FakeDeviceServer(GetParam().scenario == Scenario::kNoDevice) {}
};

// Requires a set timestamp within 5 s of the current wall-clock seconds, with nanos in [0, 1e9).
void expectStamped(const CommandHeader_Feedback& h) {
  const auto now =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  EXPECT_TRUE(h.has_timestamp());
  EXPECT_NEAR(static_cast<double>(h.timestamp().seconds()), static_cast<double>(now), 5.0);
  EXPECT_GE(h.timestamp().nanos(), 0);
  EXPECT_LT(h.timestamp().nanos(), 1'000'000'000);
}

// An id registered as a kind other than `kind`.
std::string otherKindId(Kind kind) { return kind == Kind::kSpeaker ? "mic" : "spk"; }

// For each scenario, walks every row that the scenario applies to and checks the status or header,
// the log line and which fakes were called.
TEST_P(HandlerTableTest, EveryUnaryRpcReportsInItsHeader) {
  const Scenario sc = GetParam().scenario;
  int checked = 0;
  for (const Rpc& rpc : rpcs()) {
    // The three throw scenarios only make sense when the fake is reached, since the throw happens
    // inside the device call.
    const bool needs_device_call =
        sc == Scenario::kStdThrow || sc == Scenario::kTypedThrow || sc == Scenario::kNonStdThrow;
    // A kNone row does no lookup and reaches no device, so only the success scenario applies to
    // it.
    if (rpc.kind == Kind::kNone && sc != Scenario::kSuccess) continue;
    // A kAny row accepts a device of any kind, so a wrong-kind id cannot fail; it is also left out
    // of the no-device scenario.
    if (rpc.kind == Kind::kAny && (sc == Scenario::kWrongKind || sc == Scenario::kNoDevice)) continue;
    // Rows that never contact their device, such as the head's GetSystemStatus, cannot meet a
    // throwing fake.
    if (needs_device_call && rpc.device_call.empty()) continue;
    SCOPED_TRACE(rpc.name);
    ++checked;
    // Clears what earlier rows left on the fakes, so recorded calls and the no-call check refer to
    // this row only.
    for (CallRecorder* fake : all()) fake->reset();
    // id is a copy that the scenario below may replace; fake stays the device this row would
    // reach.
    auto [fake, id] = target(rpc.kind);
    std::string expected_error;
    switch (sc) {
      case Scenario::kSuccess:
        break;
      case Scenario::kUnknownId:
        id = "ghost";
        expected_error = "[DeviceManager]: Device ID ghost not found.";
        break;
      case Scenario::kEmptyId:
        id = "";
        // The empty id leaves two spaces in the text: "Device ID  not found."
        expected_error = "[DeviceManager]: Device ID  not found.";
        break;
      case Scenario::kWrongKind:
        // For example kMic gives "spk" and the error "[DeviceManager]: Device ID spk type
        // mismatch."
        id = otherKindId(rpc.kind);
        expected_error = "[DeviceManager]: Device ID " + id + " type mismatch.";
        break;
      case Scenario::kNoDevice:
        id = "no-" + id;
        // For example kCamera sends "no-cam" and expects "device no-cam is not available"; the
        // head reports its own fixed text.
        expected_error = rpc.kind == Kind::kHead ? "Biohead device not found" : "device " + id + " is not available";
        break;
      case Scenario::kStdThrow:
        // Programs the target fake to throw when it is called, so the handler's catch path
        // provides the header text.
        fake->onCall(tovak::test::throws("driver says no"));
        expected_error = "driver says no";
        break;
      case Scenario::kTypedThrow:
        // A kind of its own does not change what the client reads: the text
        // in the header, and for the robot INTERNAL.
        fake->onCall([] { throw tovak::NotReady("busy-device", "device is busy"); });
        expected_error = "device is busy";
        break;
      case Scenario::kNonStdThrow:
        fake->onCall(tovak::test::throwsNonStd());
        // Something thrown that is not a std::exception must reach the client as the fixed text
        // "unknown error".
        expected_error = "unknown error";
        break;
    }

    // A new capture for each row, so the counts below cover only this call.
    tovak::test::LogCapture log;
    const Outcome o = rpc.call(stubs_, id);

    // Robot rows report failure through the status; every other row must return OK and report
    // through its header.
    if (rpc.style == Style::kRobot && !expected_error.empty()) {
      // A failing robot call carries its text in the status; gRPC sends no body with it.
      EXPECT_EQ(o.status.error_code(), grpc::StatusCode::INTERNAL);
      EXPECT_EQ(o.status.error_message(), expected_error);
    } else {
      // ASSERT, because a non-OK status leaves the header unset and the checks below would be
      // meaningless.
      ASSERT_TRUE(o.status.ok()) << o.status.error_message();
      if (o.header) {
        // success must be true exactly when no error is expected, and error_message is then empty.
        EXPECT_EQ(o.header->success(), expected_error.empty());
        EXPECT_EQ(o.header->error_message(), expected_error);
        expectStamped(*o.header);
      }
    }

    // E.g. "[gRPCSpeakerServiceImpl]"; the bracketed class is what the counts below match.
    const std::string cls = "[" + logClass(rpc.name) + "]";
    if (rpc.style == Style::kLogged) {
      const std::string method = rpc.name.substr(rpc.name.find('/') + 1);
      // For PlayAudio on "spk": "[gRPCSpeakerServiceImpl] (PlayAudio): id=spk" at INFO, exactly
      // once, with the id as sent (also "ghost" or empty).
      EXPECT_EQ(log.count(cls + " (" + method + "): id=" + id, google::GLOG_INFO), 1);
      // No second line under the class name, at any level.
      EXPECT_EQ(log.count(cls), 1);
    } else {
      EXPECT_EQ(log.count(cls), 0) << "this call writes no line";
    }

    // The device is reached on success and in the throw scenarios; in lookup failures it must not
    // be.
    if (sc == Scenario::kSuccess || needs_device_call) {
      // kNone rows have no fake to inspect.
      if (fake == nullptr) continue;
      const auto calls = fake->calls();
      if (rpc.device_call.empty()) {
        EXPECT_TRUE(calls.empty()) << "the device is not contacted";
      } else {
        ASSERT_FALSE(calls.empty());
        // Only the first recorded call is compared; any calls after it are not checked.
        EXPECT_EQ(calls.front(), rpc.device_call);
      }
    } else {
      // Every fake, not only the target, must be untouched when the lookup fails.
      for (CallRecorder* other : all()) {
        EXPECT_TRUE(other->calls().empty()) << "no device is called when the lookup fails";
      }
    }
  }
  // Guards against a scenario whose skip rules leave no row to check.
  EXPECT_GT(checked, 0);
}

// The name function turns each case into a test-name suffix, e.g. ".../EmptyId".
INSTANTIATE_TEST_SUITE_P(Scenarios, HandlerTableTest,
                         ::testing::Values(ScenarioCase{"Success", Scenario::kSuccess},
                                           ScenarioCase{"UnknownId", Scenario::kUnknownId},
                                           ScenarioCase{"EmptyId", Scenario::kEmptyId},
                                           ScenarioCase{"WrongKind", Scenario::kWrongKind},
                                           ScenarioCase{"IdWithoutDevice", Scenario::kNoDevice},
                                           ScenarioCase{"StdException", Scenario::kStdThrow},
                                           ScenarioCase{"TypedException", Scenario::kTypedThrow},
                                           ScenarioCase{"NonStdException", Scenario::kNonStdThrow}),
                         [](const auto& info) { return std::string(info.param.name); });

// ---- client text ----------------------------------------------------------------

// Every text field of every request, from the descriptors (streams included):
// a 1 MiB value is refused with a text under 512 bytes that names the field;
// a value at the bound gets a reply under 512 bytes too, whatever quotes it.
class ClientTextTable : public ::testing::Test, protected FakeDeviceServer {
 protected:
  // No ids without a device are needed here; every request goes to a real fake.
  ClientTextTable() : FakeDeviceServer(false) {}
};

// The id a request is addressed to, so that it reaches its device.
std::string idFor(const google::protobuf::MethodDescriptor* method) {
  // SystemService requests go to the speaker's id, and HlcService requests carry an empty id; at()
  // throws for any other service name.
  static const std::map<std::string, std::string> kIds = {
      {"SpeakerService", "spk"},  {"MicPhoneService", "mic"}, {"CameraService", "cam"},
      {"DexHandService", "hand"}, {"BioHeadService", "head"}, {"HumanoidRobotService", "robot"},
      {"SystemService", "spk"},   {"HlcService", ""},
  };
  // Uses the short service name, matching the keys above.
  return kIds.at(method->service()->name());
}

// Calls that quote nothing of their request: those that read none of it (as
// their .proto says), and the tactile stream, which ends without a message
// or a status text when it cannot start (dexhand_stream.h).
const std::set<std::string> kQuoteNothing = {"SystemService/GetSystemInfo", "SystemService/GetSystemStatus",
                                             "SystemService/StopAll", "HlcService/touch",
                                             "DexHandService/GetSensorDataStream"};

// Drives every text field of every request type, streams included, with an oversized value and
// with a value exactly at the bound.
TEST_F(ClientTextTable, EveryTextFieldOfEveryRequestIsBoundedAndNamed) {
  int named = 0;
  for (const auto* method : tovak::test::serviceMethods()) {
    const std::string rpc = tovak::test::rpcName(method);
    for (const std::string& path : tovak::test::textFieldPaths(method->input_type())) {
      // 1 << 20 is 1048576 bytes, above the bound, and must be refused; kRequestTextMaxBytes
      // itself must not be refused for its length.
      for (const size_t size : {size_t{1} << 20, tovak::service::kRequestTextMaxBytes}) {
        SCOPED_TRACE(rpc + " " + path + " = " + std::to_string(size) + " bytes");
        // The value is size copies of 'a' at the field path; the request is otherwise filled only
        // with the id that idFor gives.
        const auto request = tovak::test::requestWith(method, idFor(method), path, std::string(size, 'a'));
        const tovak::test::TextReply reply = tovak::test::callWith(server_.channel(), method, *request);
        const std::string text = reply.text();
        // substr(0, 600) keeps the failure message short even when the reply quotes the whole 1
        // MiB value.
        EXPECT_LT(text.size(), 512u) << text.substr(0, 600);
        // These calls must answer with empty text at either size; continue skips the field-name
        // check, which they cannot meet.
        if (kQuoteNothing.count(rpc)) {
          EXPECT_EQ(text, "");
          continue;
        }
        // Only the oversized value is checked for naming its field; at the bound only the 512-byte
        // limit on the reply applies.
        if (size > tovak::service::kRequestTextMaxBytes) {
          EXPECT_TRUE(tovak::test::namesField(text, path)) << text;
          ++named;
          // Refused before any device is reached: the robot's calls answer
          // INVALID_ARGUMENT, the others a header (streams end with OK).
          const bool robot = method->service()->name() == "HumanoidRobotService";
          // The refusal never reaches a device, so apart from the robot the status stays OK and
          // the text travels in the reply.
          EXPECT_EQ(reply.status.error_code(), robot ? grpc::StatusCode::INVALID_ARGUMENT : grpc::StatusCode::OK);
        }
      }
    }
  }
  // A lower bound on the refusals counted above, so the test fails if the table stops reaching
  // most fields.
  EXPECT_GT(named, 50) << "the table covers every RPC that reads its request";
}

}  // namespace

// Bad and conflicting commands through the real tovak_es: a device without
// an id, a stop-all with a device that fails to stop, a speaker asked to play
// a FIFO nobody writes to, a microphone asked to record to a directory. Each
// row starts its own server.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <cmath>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <thread>

#include "tests/support/grpc_test_utils.h"
#include "tests/support/rpc.h"
#include "tests/support/server_process.h"
#include "tests/support/wait.h"
#include "tests/unit/audio/audio_files.h"
#include "tovak/api/camera_service.grpc.pb.h"
#include "tovak/api/humanoid_robot_service.grpc.pb.h"
#include "tovak/api/microphone_service.grpc.pb.h"
#include "tovak/api/speaker_service.grpc.pb.h"
#include "tovak/api/system_service.grpc.pb.h"

namespace {

using namespace tovak::api;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

using tovak::test::waitFor;

// One running server and a client of each service a row uses.
struct Env {
  explicit Env(const tovak::test::TestConfig& cfg) : server(cfg) {}

  void connect() {
    auto channel = tovak::test::makeChannel(server.port());
    system = SystemService::NewStub(channel);
    speaker = SpeakerService::NewStub(channel);
    mic = MicPhoneService::NewStub(channel);
    camera = CameraService::NewStub(channel);
    robot = HumanoidRobotService::NewStub(channel);
    files = tovak::test::makeTempDir("safety_e2e_");
  }
  ~Env() {
    server.stop();
    if (!files.empty()) tovak::test::removeTree(files);
  }

  // Every call must come back within 1 s: nothing may wedge the server.
  template <class Stub, class Req, class Resp>
  static Resp call(Stub& stub, grpc::Status (Stub::*method)(grpc::ClientContext*, const Req&, Resp*),
                   const Req& request) {
    const auto reply = tovak::test::call(stub, method, request, 5s);
    EXPECT_TRUE(reply.status.ok()) << reply.status.error_message();
    EXPECT_LT(reply.elapsed, 1s) << request.GetTypeName();
    return reply.response;
  }

  CommandHeader_Feedback stopAll() {
    return call(*system, &SystemService::Stub::StopAll, StopAllCommand_Request()).header();
  }
  CommandHeader_Feedback updateParam(const std::string& id, const std::string& name, const std::string& value) {
    auto r = tovak::test::request<UpdateParamsCommand_Request>(id);
    auto* p = r.add_params();
    p->set_param_name(name);
    p->set_string_value(value);
    return call(*system, &SystemService::Stub::UpdateParams, r).header();
  }
  CommandHeader_Feedback play(const std::string& path) {
    auto r = tovak::test::request<PlayAudioCommand_Request>("speaker");
    r.set_audio_path(path);
    return call(*speaker, &SpeakerService::Stub::PlayAudio, r).header();
  }
  SpeakerState speakerState() {
    return call(*speaker, &SpeakerService::Stub::GetStatus,
                tovak::test::request<GetSpeakerStateCommand_Request>("speaker"))
        .state();
  }
  CommandHeader_Feedback startRecord(const std::string& path) {
    auto r = tovak::test::request<StartMicRecordingCommand_Request>("microphone");
    r.set_file_path(path);
    return call(*mic, &MicPhoneService::Stub::StartRecord, r).header();
  }
  bool cameraRecording(const std::string& id) {
    return call(*camera, &CameraService::Stub::GetStatus, tovak::test::request<GetCameraStateCommand_Request>(id))
        .state()
        .is_recording();
  }
  // Joint name -> velocity.
  std::map<std::string, double> jointVelocities() {
    auto resp =
        call(*robot, &HumanoidRobotService::Stub::getJointState, tovak::test::request<JointRequest>("humanoid"));
    std::map<std::string, double> out;
    for (const auto& s : resp.state()) out[s.name(0)] = s.velocity(0);
    return out;
  }

  tovak::test::ServerProcess server;
  std::unique_ptr<SystemService::Stub> system;
  std::unique_ptr<SpeakerService::Stub> speaker;
  std::unique_ptr<MicPhoneService::Stub> mic;
  std::unique_ptr<CameraService::Stub> camera;
  std::unique_ptr<HumanoidRobotService::Stub> robot;
  std::string files;
};

struct SafetyCase {
  const char* name;
  std::function<void(tovak::test::TestConfig&)> configure;
  bool starts;  // whether the server is expected to come up
  std::function<void(Env&)> check;
};
void PrintTo(const SafetyCase& c, std::ostream* os) { *os << c.name; }

class SafetyE2E : public ::testing::TestWithParam<SafetyCase> {};

TEST_P(SafetyE2E, Row) {
  const SafetyCase& c = GetParam();
  tovak::test::TestConfig cfg;
  cfg.biohead = cfg.monitors = cfg.hands = "";
  c.configure(cfg);
  Env env(cfg);
  if (!c.starts) {
    EXPECT_FALSE(env.server.waitListening()) << env.server.out();
    EXPECT_NE(env.server.waitExit(), 0);
    c.check(env);
    return;
  }
  ASSERT_TRUE(env.server.waitListening()) << env.server.err();
  env.connect();
  c.check(env);
}

const std::string kFatal = "[DeviceManager] (DeviceManager): Device manager initialization failed: ";

INSTANTIATE_TEST_SUITE_P(
    Safety, SafetyE2E,
    ::testing::Values(
        // Without an id the robot would be the device of every request that
        // names none.
        SafetyCase{"device_without_id_ends_startup", [](auto& cfg) { cfg.robot = R"(<Humanoid/>)"; }, false,
                   [](Env& env) {
                     EXPECT_NE(
                         env.server.err().find(kFatal + "[DeviceManager]: device element <Humanoid> in Devices/Robot "
                                                        "has no id"),
                         std::string::npos)
                         << env.server.err();
                   }},
        SafetyCase{"stop_all_stops_every_device_when_one_fails", [](auto&) {}, true,
                   [](Env& env) {
                     // An arm in motion and a camera recording.
                     auto move = tovak::test::request<MoveJ_Request>("humanoid");
                     auto* cmd = move.add_cmds();
                     cmd->set_joint_name("L_ELBOW_P");
                     cmd->set_rad(-1.5707963);
                     move.set_vel(0.5);
                     move.set_acc(2.0);
                     {
                       grpc::ClientContext ctx;
                       MoveJ_Response resp;
                       ASSERT_TRUE(env.robot->moveJ(&ctx, move, &resp).ok());
                     }
                     ASSERT_TRUE(waitFor([&] { return std::fabs(env.jointVelocities()["L_ELBOW_P"]) > 0.2; }, 5s));
                     ASSERT_TRUE(Env::call(*env.camera, &CameraService::Stub::StartCamera,
                                           tovak::test::request<StartCameraCommand_Request>("chest_camera"))
                                     .header()
                                     .success());
                     auto rec = tovak::test::request<StartCameraRecordingCommand_Request>("chest_camera");
                     rec.set_video_path(env.files + "/clip.mkv");
                     ASSERT_TRUE(Env::call(*env.camera, &CameraService::Stub::StartRecording, rec).header().success());
                     ASSERT_TRUE(env.updateParam("speaker", "fault", "stop:amplifier relay stuck").success());

                     const auto stop = env.stopAll();
                     EXPECT_FALSE(stop.success());
                     EXPECT_EQ(stop.error_message(),
                               "[DeviceManager] (stop): Device manager stop failed: speaker: amplifier relay stuck");
                     EXPECT_TRUE(waitFor(
                         [&] {
                           for (const auto& [name, v] : env.jointVelocities()) {
                             if (std::fabs(v) > 1e-3) return false;
                           }
                           return true;
                         },
                         3s))
                         << "the arm kept moving";
                     EXPECT_FALSE(env.cameraRecording("chest_camera"));
                     EXPECT_TRUE(std::filesystem::exists(env.files + "/clip.mkv"));
                     // The fault was used up: the next stop-all succeeds.
                     EXPECT_TRUE(env.stopAll().success());
                   }},
        SafetyCase{
            "speaker_never_wedges_on_a_fifo", [](auto& cfg) { cfg.robot = cfg.cameras = ""; }, true,
            [](Env& env) {
              const std::string fifo = env.files + "/pipe.wav";
              ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
              const auto played = env.play(fifo);
              EXPECT_FALSE(played.success());
              EXPECT_EQ(played.error_message(), "speaker speaker cannot play '" + fifo + "': it is not a regular file");
              // Everything after it still answers at once.
              EXPECT_TRUE(Env::call(*env.speaker, &SpeakerService::Stub::StopPlayback,
                                    tovak::test::request<StopSpeakerCommand_Request>("speaker"))
                              .header()
                              .success());
              const std::string wav = env.files + "/tone.wav";
              tovak::test::writeWav(wav, 3.0);
              EXPECT_TRUE(env.play(wav).success());
              EXPECT_TRUE(env.speakerState().is_decoding());
              EXPECT_TRUE(env.stopAll().success());
              EXPECT_FALSE(env.speakerState().is_decoding());
              const auto nul = env.play(wav + std::string("\0.mp3", 5));
              EXPECT_FALSE(nul.success());
              EXPECT_EQ(nul.error_message(), "audio_path contains a NUL byte at offset " + std::to_string(wav.size()));
            }},
        SafetyCase{
            "microphone_refuses_paths_it_could_not_finish", [](auto& cfg) { cfg.robot = cfg.cameras = ""; }, true,
            [](Env& env) {
              std::filesystem::create_directory(env.files + "/take.wav");
              const struct {
                std::string path;
                std::string error;
              } rows[] = {
                  {env.files + "/take.wav",
                   "microphone microphone cannot record to '" + env.files + "/take.wav': it is a directory"},
                  {env.files + "/gone/take.wav", "microphone microphone cannot record to '" + env.files +
                                                     "/gone/take.wav': folder '" + env.files + "/gone' does not exist"},
                  {env.files + "/a.wav" + std::string("\0b", 2),
                   "file_path contains a NUL byte at offset " + std::to_string(env.files.size() + 6)},
              };
              for (const auto& row : rows) {
                SCOPED_TRACE(row.path);
                const auto started = env.startRecord(row.path);
                EXPECT_FALSE(started.success());
                EXPECT_EQ(started.error_message(), row.error);
              }
              // A good path still records.
              EXPECT_TRUE(env.startRecord(env.files + "/ok.wav").success());
              EXPECT_TRUE(Env::call(*env.mic, &MicPhoneService::Stub::StopRecord,
                                    tovak::test::request<StopMicRecordingCommand_Request>("microphone"))
                              .header()
                              .success());
              EXPECT_TRUE(std::filesystem::is_regular_file(env.files + "/ok.wav"));
            }}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace

// The speaker, microphone and system services through the real tovak_es:
// real files played and recorded, the error texts a client sees, the log
// lines on standard error.

#include <gtest/gtest.h>
#include <sys/utsname.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "tests/support/grpc_test_utils.h"
#include "tests/support/rpc.h"
#include "tests/support/server_process.h"
#include "tests/support/wait.h"
#include "tests/unit/audio/audio_files.h"
#include "tovak/api/microphone_service.grpc.pb.h"
#include "tovak/api/speaker_service.grpc.pb.h"
#include "tovak/api/system_service.grpc.pb.h"

namespace {

using namespace tovak::api;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Only the audio devices: this test does not depend on the other drivers.
tovak::test::TestConfig audioOnly() {
  // Starts from a config with no devices and copies in only the default microphone and speaker
  // entries. As a result, the server lists exactly these two devices, which
  // SystemServiceDescribesTheRobot checks with an exact map comparison.
  tovak::test::TestConfig cfg = tovak::test::noDeviceConfig();
  cfg.microphone = tovak::test::TestConfig().microphone;
  cfg.speaker = tovak::test::TestConfig().speaker;
  return cfg;
}

// Each test gets its own server process and its own temporary directory. Injected faults, changed
// volumes and recorder state therefore never carry over from one test to the next.
class AudioEndToEnd : public ::testing::Test {
 protected:
  void SetUp() override {
    server_ = std::make_unique<tovak::test::ServerProcess>(audioOnly());
    // The stubs are only created once the server accepts connections; if it never does, its
    // standard error is printed with the failure.
    ASSERT_TRUE(server_->waitListening()) << server_->err();
    auto channel = tovak::test::makeChannel(server_->port());
    speaker_ = SpeakerService::NewStub(channel);
    mic_ = MicPhoneService::NewStub(channel);
    system_ = SystemService::NewStub(channel);
    // Every file the tests play or record lives under this directory, which TearDown removes after
    // the server has stopped.
    files_ = tovak::test::makeTempDir("audio_e2e_");
  }
  void TearDown() override {
    server_->stop();
    tovak::test::removeTree(files_);
  }

  // Uses EXPECT rather than ASSERT so it can still return a state. This lets it serve as a waitFor
  // predicate; on a failed header the returned state is whatever the reply carried.
  SpeakerState speakerState() {
    auto r = tovak::test::callOk(*speaker_, &SpeakerService::Stub::GetStatus,
                                 tovak::test::request<GetSpeakerStateCommand_Request>("speaker"));
    EXPECT_TRUE(r.header().success()) << r.header().error_message();
    return r.state();
  }
  MicState micState() {
    auto r = tovak::test::callOk(*mic_, &MicPhoneService::Stub::GetStatus,
                                 tovak::test::request<GetMicStateCommand_Request>("microphone"));
    EXPECT_TRUE(r.header().success()) << r.header().error_message();
    return r.state();
  }
  // Returns only the header, so callers can check either success or the exact error text.
  CommandHeader_Feedback play(const std::string& path) {
    auto r = tovak::test::request<PlayAudioCommand_Request>("speaker");
    r.set_audio_path(path);
    return tovak::test::callOk(*speaker_, &SpeakerService::Stub::PlayAudio, r).header();
  }
  CommandHeader_Feedback startRecord(const std::string& path) {
    auto r = tovak::test::request<StartMicRecordingCommand_Request>("microphone");
    r.set_file_path(path);
    return tovak::test::callOk(*mic_, &MicPhoneService::Stub::StartRecord, r).header();
  }
  // Sends a single parameter as a string to the device named by id. The tests use it both for real
  // settings such as volume and for fault injection, with name "fault" and a value of the form
  // "method:message".
  CommandHeader_Feedback updateParam(const std::string& id, const std::string& name, const std::string& value) {
    auto r = tovak::test::request<UpdateParamsCommand_Request>(id);
    auto* p = r.add_params();
    p->set_param_name(name);
    p->set_string_value(value);
    return tovak::test::callOk(*system_, &SystemService::Stub::UpdateParams, r).header();
  }

  std::unique_ptr<tovak::test::ServerProcess> server_;
  std::unique_ptr<SpeakerService::Stub> speaker_;
  std::unique_ptr<MicPhoneService::Stub> mic_;
  std::unique_ptr<SystemService::Stub> system_;
  std::string files_;
};

TEST_F(AudioEndToEnd, PlaysAFileDecodingPausedDecodingThenDone) {
  const std::string path = files_ + "/hello.wav";
  // The file is one second long, as the final timing check assumes.
  tovak::test::writeWav(path, 1.0, 44100, 2);

  const auto t0 = Clock::now();
  const auto played = play(path);
  ASSERT_TRUE(played.success()) << played.error_message();
  SpeakerState st = speakerState();
  EXPECT_TRUE(st.is_initialized());
  EXPECT_TRUE(st.is_decoding());
  EXPECT_FALSE(st.is_paused());
  // A freshly started server reports volume 80 before any SetVolume.
  EXPECT_EQ(st.volume(), 80);

  // The pause and the end of the file are measured against real time.
  std::this_thread::sleep_for(200ms);
  // Pausing 200 ms in leaves about 0.8 s of the one-second file to play after the resume.
  EXPECT_TRUE(tovak::test::callOk(*speaker_, &SpeakerService::Stub::PausePlayback,
                                  tovak::test::request<PauseSpeakerCommand_Request>("speaker"))
                  .header()
                  .success());
  st = speakerState();
  EXPECT_TRUE(st.is_decoding());
  EXPECT_TRUE(st.is_paused());
  // A second of pause: a file that ran on would have ended within it.
  std::this_thread::sleep_for(1000ms);
  st = speakerState();
  EXPECT_TRUE(st.is_decoding()) << "a paused file does not run out";
  EXPECT_TRUE(st.is_paused());

  EXPECT_TRUE(tovak::test::callOk(*speaker_, &SpeakerService::Stub::ResumePlayback,
                                  tovak::test::request<ResumeSpeakerCommand_Request>("speaker"))
                  .header()
                  .success());
  st = speakerState();
  EXPECT_TRUE(st.is_decoding());
  EXPECT_FALSE(st.is_paused());

  // The rest of the file (about 0.8 s) plays, then decoding ends by itself.
  tovak::test::waitFor([&] { return !speakerState().is_decoding(); }, 10s);
  // The time runs from just before PlayAudio: 0.2 s played, plus 1.0 s paused, plus 0.8 s to the
  // end, gives about 2.0 s. The 1.9 s floor fails if the pause did not hold, and the 6 s ceiling
  // fails if playback never finished on its own.
  const double took = std::chrono::duration<double>(Clock::now() - t0).count();
  EXPECT_FALSE(speakerState().is_decoding());
  EXPECT_GE(took, 1.9) << "1 s of audio plus 1 s of pause";
  EXPECT_LT(took, 6.0);

  // The log shows the calls, except the status polls.
  EXPECT_TRUE(server_->waitStderr("[gRPCSpeakerServiceImpl] (ResumePlayback): id=speaker"));
  const std::string err = server_->err();
  EXPECT_NE(err.find("[gRPCSpeakerServiceImpl] (PlayAudio): id=speaker"), std::string::npos);
  EXPECT_NE(err.find("[gRPCSpeakerServiceImpl] (PausePlayback): id=speaker"), std::string::npos);
  EXPECT_EQ(err.find("[gRPCSpeakerServiceImpl] (GetStatus)"), std::string::npos);

  // StopPlayback ends a playback; the next PlayAudio needs no start.
  ASSERT_TRUE(play(path).success());
  EXPECT_TRUE(tovak::test::callOk(*speaker_, &SpeakerService::Stub::StopPlayback,
                                  tovak::test::request<StopSpeakerCommand_Request>("speaker"))
                  .header()
                  .success());
  // The state read right after StopPlayback already shows decoding has ended, so the stop takes
  // effect before the reply.
  EXPECT_FALSE(speakerState().is_decoding());
  ASSERT_TRUE(play(path).success());
  EXPECT_TRUE(speakerState().is_decoding());
}

// 1.5 s recorded with a 0.7 s pause in the middle, in an uncompressed and a
// compressed container.
TEST_F(AudioEndToEnd, RecordsWithAPauseAndTheFileHasTheRecordedDuration) {
  // The same pause-and-resume sequence runs once for an uncompressed container and once for a
  // compressed one.
  for (const char* name : {"take.wav", "take.ogg"}) {
    SCOPED_TRACE(name);
    const std::string path = files_ + "/" + name;
    ASSERT_TRUE(startRecord(path).success());
    // t0 is taken after StartRecord returns, so the expected duration leaves out the start-up
    // time.
    const auto t0 = Clock::now();
    MicState st = micState();
    EXPECT_TRUE(st.is_running());
    EXPECT_TRUE(st.is_recording());
    // The file's duration is checked against the real time recorded.
    std::this_thread::sleep_for(750ms);
    const auto t1 = Clock::now();
    ASSERT_TRUE(tovak::test::callOk(*mic_, &MicPhoneService::Stub::PauseRecord,
                                    tovak::test::request<PauseMicRecordingCommand_Request>("microphone"))
                    .header()
                    .success());
    std::this_thread::sleep_for(700ms);
    ASSERT_TRUE(tovak::test::callOk(*mic_, &MicPhoneService::Stub::ResumeRecord,
                                    tovak::test::request<ResumeMicRecordingCommand_Request>("microphone"))
                    .header()
                    .success());
    const auto t2 = Clock::now();
    std::this_thread::sleep_for(750ms);
    const auto t3 = Clock::now();
    const auto stopped = tovak::test::callOk(*mic_, &MicPhoneService::Stub::StopRecord,
                                             tovak::test::request<StopMicRecordingCommand_Request>("microphone"));
    ASSERT_TRUE(stopped.header().success()) << stopped.header().error_message();
    // Only the two running spans count: about 0.75 s + 0.75 s = 1.5 s, with the 0.7 s pause
    // excluded. The file must match this within 0.1 s, both by its container header and by the
    // samples actually decoded.
    const double recorded = std::chrono::duration<double>((t1 - t0) + (t3 - t2)).count();

    const auto info = tovak::test::readAudio(path);
    std::printf("%s: recorded %.3f s, container %.3f s, decoded %.3f s\n", name, recorded, info.container_seconds,
                info.decoded_seconds);
    EXPECT_NEAR(info.container_seconds, recorded, 0.1);
    EXPECT_NEAR(info.decoded_seconds, recorded, 0.1);
    // Once stopped, only the final file may remain; a file with the ".part" suffix beside it fails
    // the test.
    EXPECT_FALSE(std::filesystem::exists(path + ".part"));
    st = micState();
    EXPECT_FALSE(st.is_recording());
    EXPECT_TRUE(st.is_running()) << "StopRecord leaves the microphone started";
    // A successful recording leaves no error text in the microphone state.
    EXPECT_EQ(st.error_message(), "");
  }
  EXPECT_NE(server_->err().find("[gRPCMicroPhoneServiceImpl] (StartRecord): id=microphone"), std::string::npos);
}

TEST_F(AudioEndToEnd, ClientsSeeTheDriversErrorTexts) {
  const std::string missing = files_ + "/missing.wav";
  auto h = play(missing);
  EXPECT_FALSE(h.success());
  // The message names the device kind, then the id, then the path, followed by the operating
  // system's reason.
  EXPECT_EQ(h.error_message(), "speaker speaker cannot play '" + missing + "': No such file or directory");

  auto vol = tovak::test::request<SetSpeakerVolumeCommand_Request>("speaker");
  vol.set_volume(101);
  h = tovak::test::callOk(*speaker_, &SpeakerService::Stub::SetVolume, vol).header();
  // 101 is one past the top of the range and -1 (below) is one under the bottom, so both bounds
  // are checked.
  EXPECT_EQ(h.error_message(), "speaker speaker: volume 101 is out of range 0 to 100");
  auto mvol = tovak::test::request<SetMicPhoneVolumeCommand_Request>("microphone");
  mvol.set_volume(-1);
  h = tovak::test::callOk(*mic_, &MicPhoneService::Stub::SetVolume, mvol).header();
  EXPECT_EQ(h.error_message(), "microphone microphone: volume -1 is out of range 0 to 100");

  const std::string nowhere = files_ + "/no/such/dir/take.wav";
  h = startRecord(nowhere);
  EXPECT_FALSE(h.success());
  EXPECT_EQ(h.error_message(), "microphone microphone cannot record to '" + nowhere + "': folder '" + files_ +
                                   "/no/such/dir' does not exist");
  // A failed StartRecord also leaves its text in the microphone state, where a later GetStatus can
  // read it.
  EXPECT_EQ(micState().error_message(), h.error_message()) << "the microphone keeps its last error";
  const std::string odd = files_ + "/take.aiff";
  h = startRecord(odd);
  // An extension outside the supported list is refused before any recording starts, and the
  // message lists the accepted extensions.
  EXPECT_EQ(h.error_message(), "microphone microphone cannot record to '" + odd +
                                   "': unknown file extension '.aiff' (supported: .wav, .flac, .ogg, .opus, .mp3)");

  h = tovak::test::callOk(*speaker_, &SpeakerService::Stub::PausePlayback,
                          tovak::test::request<PauseSpeakerCommand_Request>("speaker"))
          .header();
  // Pausing when nothing is playing, and stopping when nothing is recording, are errors with their
  // own texts rather than silent successes.
  EXPECT_EQ(h.error_message(), "speaker speaker is not playing");
  h = tovak::test::callOk(*mic_, &MicPhoneService::Stub::StopRecord,
                          tovak::test::request<StopMicRecordingCommand_Request>("microphone"))
          .header();
  EXPECT_EQ(h.error_message(), "microphone microphone is not recording");

  // Faults injected through UpdateParams reach the client, std or not.
  ASSERT_TRUE(updateParam("speaker", "fault", "getVolume:amplifier overheated").success());
  h = tovak::test::callOk(*speaker_, &SpeakerService::Stub::GetVolume,
                          tovak::test::request<GetSpeakerVolumeCommand_Request>("speaker"))
          .header();
  EXPECT_EQ(h.error_message(), "amplifier overheated");
  // The "!" value makes the fault something other than a standard exception. The client then sees
  // "unknown error", and the reply carries no state at all.
  ASSERT_TRUE(updateParam("microphone", "fault", "getState:!nonstd").success());
  auto ms = tovak::test::callOk(*mic_, &MicPhoneService::Stub::GetStatus,
                                tovak::test::request<GetMicStateCommand_Request>("microphone"));
  EXPECT_FALSE(ms.header().success());
  EXPECT_EQ(ms.header().error_message(), "unknown error");
  EXPECT_FALSE(ms.has_state());

  // A setting refused by the driver names the value.
  h = updateParam("speaker", "volume", "150");
  // The same volume limit, reached through UpdateParams, produces a message that quotes the
  // rejected value and the accepted range.
  EXPECT_EQ(h.error_message(), "speaker speaker: setting volume = '150' is not valid (accepted: an integer from 0 to 100)");
}

TEST_F(AudioEndToEnd, SystemServiceDescribesTheRobot) {
  auto info = tovak::test::callOk(*system_, &SystemService::Stub::GetSystemInfo, GetSystemInfoCommand_Request());
  EXPECT_TRUE(info.header().success());
  EXPECT_EQ(info.version(), "1.0");
  EXPECT_EQ(info.system_name(), "tovak_es");
  utsname u{};
  ASSERT_EQ(uname(&u), 0);
  // The architecture and kernel fields are compared with uname on the test machine, since the
  // server process runs on the same host.
  EXPECT_EQ(info.architecture(), u.machine);
  EXPECT_EQ(info.kernel_version(), u.release);
  EXPECT_FALSE(info.os().empty());

  auto status = tovak::test::callOk(*system_, &SystemService::Stub::GetSystemStatus, GetSystemStatusCommand_Request());
  EXPECT_TRUE(status.header().success());
  std::map<std::string, DeviceType> listed;
  for (const auto& d : status.device_list()) listed[d.device_id()] = d.device_type();
  // Exactly the two devices that audioOnly configures, each with its type; anything else listed
  // fails the comparison.
  EXPECT_EQ(listed, (std::map<std::string, DeviceType>{{"microphone", Microphone}, {"speaker", Speaker}}));
  EXPECT_GT(status.disk_total_gb(), 0.0f);
  // A disk of a million or more fails this check, which catches a size reported in MiB where GiB
  // is expected.
  EXPECT_LT(status.disk_total_gb(), 1e6f) << "GiB, not MiB";

  // StopAll ends a playback; a device that fails to stop fails the call.
  const std::string path = files_ + "/long.wav";
  // The file lasts three seconds, so it is still playing when StopAll arrives.
  tovak::test::writeWav(path, 3.0);
  ASSERT_TRUE(play(path).success());
  auto stop = tovak::test::callOk(*system_, &SystemService::Stub::StopAll, StopAllCommand_Request());
  EXPECT_TRUE(stop.header().success()) << stop.header().error_message();
  EXPECT_FALSE(speakerState().is_decoding());
  // Once a stop fault is injected on the microphone, StopAll fails as a whole. Its message names
  // the failing device and the injected text.
  ASSERT_TRUE(updateParam("microphone", "fault", "stop:relay stuck").success());
  stop = tovak::test::callOk(*system_, &SystemService::Stub::StopAll, StopAllCommand_Request());
  EXPECT_FALSE(stop.header().success());
  EXPECT_EQ(stop.header().error_message(),
            "[DeviceManager] (stop): Device manager stop failed: microphone: relay stuck");
}

}  // namespace

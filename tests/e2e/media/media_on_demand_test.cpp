// FFmpeg's libraries are not part of start-up: the server starts without
// them, and the first play, recording or stream of the process loads them
// (and only the plugin it needs) before it answers.

#include <gtest/gtest.h>
#include <grpcpp/grpcpp.h>

#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "tests/support/grpc_test_utils.h"
#include "tests/support/rpc.h"
#include "tests/support/server_process.h"
#include "tests/unit/audio/audio_files.h"
#include "tovak/api/camera_service.grpc.pb.h"
#include "tovak/api/microphone_service.grpc.pb.h"
#include "tovak/api/speaker_service.grpc.pb.h"

namespace {

using namespace tovak::api;

// Whether a shared object whose file name starts with `name` is mapped into
// process `pid` ("libavcodec.so" matches libavcodec.so.59).
bool maps(pid_t pid, const std::string& name) {
  // For file-backed mappings, each line of /proc/<pid>/maps ends with the file's path. The text
  // after the last slash is compared as a prefix, so versioned names match, while lines without a
  // slash never match. A file that cannot be read yields false.
  std::ifstream in("/proc/" + std::to_string(pid) + "/maps");
  std::string line;
  while (std::getline(in, line)) {
    const auto slash = line.rfind('/');
    if (slash != std::string::npos && line.compare(slash + 1, name.size(), name) == 0) return true;
  }
  return false;
}

// These libraries must all be absent at start-up; after each first use, libavcodec alone is
// checked as the sign that FFmpeg was loaded.
const std::vector<std::string> kFfmpeg = {"libavcodec.so", "libavformat.so", "libavutil.so", "libswresample.so",
                                          "libswscale.so"};

// One server process serves all three cases in order, so each later case runs in a process that
// has already loaded FFmpeg.
TEST(MediaOnDemandTest, StartsWithoutFfmpegAndEachFirstUseLoadsItsPluginOnce) {
  tovak::test::ServerProcess server(tovak::test::TestConfig{});
  ASSERT_TRUE(server.waitListening()) << server.err();
  const pid_t pid = server.pid();
  for (const auto& lib : kFfmpeg) EXPECT_FALSE(maps(pid, lib)) << lib << " is loaded at start-up";

  auto channel = tovak::test::makeChannel(server.port());
  auto speaker = SpeakerService::NewStub(channel);
  auto mic = MicPhoneService::NewStub(channel);
  auto camera = CameraService::NewStub(channel);
  // The tone file is written into the server's own directory, so the server can open it by its
  // path.
  const std::string wav = server.dir() + "/tone.wav";
  tovak::test::writeWav(wav, 0.5);

  struct Case {
    const char* name;
    const char* plugin;
    std::function<void()> use;  // asserts that the use worked
  };
  const std::vector<Case> cases = {
      {"a speaker's first play", "libspeaker_ffmpeg.so",
       [&] {
         auto r = tovak::test::request<PlayAudioCommand_Request>("speaker");
         r.set_audio_path(wav);
         const auto h = tovak::test::callOk(*speaker, &SpeakerService::Stub::PlayAudio, r).header();
         EXPECT_TRUE(h.success()) << h.error_message();
       }},
      {"a microphone's first recording", "libmicrophone_ffmpeg.so",
       [&] {
         auto r = tovak::test::request<StartMicRecordingCommand_Request>("microphone");
         r.set_file_path(server.dir() + "/mic.flac");
         const auto h = tovak::test::callOk(*mic, &MicPhoneService::Stub::StartRecord, r).header();
         EXPECT_TRUE(h.success()) << h.error_message();
       }},
      {"a camera's first stream", "libcamera_ffmpeg.so",
       [&] {
         // The camera is started before its image stream is opened, and the start must succeed for
         // the stream to be checked.
         const auto started = tovak::test::callOk(*camera, &CameraService::Stub::StartCamera,
                                                  tovak::test::request<StartCameraCommand_Request>("head_camera"));
         ASSERT_TRUE(started.header().success()) << started.header().error_message();
         grpc::ClientContext ctx;
         // The 20 s deadline bounds the first Read if no frame ever arrives.
         ctx.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(20));
         auto rw = camera->GetRGBImageStream(&ctx);
         rw->Write(tovak::test::request<GetRGBImageStreamCommand_Request>("head_camera"));
         GetRGBImageStreamCommand_Feedback f;
         ASSERT_TRUE(rw->Read(&f));
         EXPECT_TRUE(f.header().success()) << f.header().error_message();
         // The first frame of a new stream must be a key frame that carries data.
         EXPECT_TRUE(f.color_frame().is_key_frame());
         EXPECT_FALSE(f.color_frame().data().empty());
         // The stream is cancelled and Read drained until it returns false, so Finish is reached
         // only after all reads have ended.
         ctx.TryCancel();
         while (rw->Read(&f)) {
         }
         rw->Finish();
       }},
  };
  for (size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].name);
    // Before case i runs, its own plugin and those of every later case must be unmapped, so each
    // plugin loads only on its own first use.
    for (size_t j = i; j < cases.size(); ++j) EXPECT_FALSE(maps(pid, cases[j].plugin)) << cases[j].plugin;
    cases[i].use();
    EXPECT_TRUE(maps(pid, cases[i].plugin));
    EXPECT_TRUE(maps(pid, "libavcodec.so"));
  }
}

}  // namespace

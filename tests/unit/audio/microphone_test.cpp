/*
 * Tests ffmpegMicroPhone end to end. The cases cover settings checked by the constructor and by
 * updateParams, recording to every supported container, pause, volume, refused targets, a final
 * rename that fails, the init/start/stop lifecycle and concurrent callers. Most tests use the
 * MicrophoneTest fixture, which builds an initialised and started microphone on a shared
 * ManualClock in a fresh temporary folder. run() advances that clock, and that is what makes the
 * tone produce samples. Each finished file is read back with readAudio, and its duration, rate,
 * channels and peak are compared with the simulated time and the tone level. Errors are checked as
 * exact messages through errorOf and against the error_message the state reports.
 */
#include "drivers/ffmpeg_microphone/include/ffmpeg_microphone.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cmath>
#include <filesystem>
#include <sstream>
#include <thread>

#include "drivers/common/include/sim_clock.h"
#include "tests/support/server_process.h"
#include "tests/support/wait.h"
#include "tests/unit/audio/audio_files.h"

namespace {

using namespace std::chrono_literals;
using tovak::device::ffmpegMicroPhone;
using tovak::device::MicrophoneState;
using tovak::sim::ManualClock;
namespace fs = std::filesystem;

// Parses an XML snippet into the XmlNode the microphone constructors take.
XmlNode element(const std::string& xml) {
  std::istringstream in(xml);
  return XmlNode(in);
}

MicrophoneState stateOf(ffmpegMicroPhone& m) {
  MicrophoneState st;
  m.getState(st);
  return st;
}

// Returns what() of any std::exception that f throws, or an empty string when f returns normally.
// So an expected "" means the call succeeded.
std::string errorOf(const std::function<void()>& f) {
  try {
    f();
  } catch (const std::exception& e) {
    return e.what();
  }
  return "";
}

// -12 dBFS, the documented level of the tone at unity gain.
const double kToneLevel = std::pow(10.0, -12.0 / 20.0);

// The microphone runs on a ManualClock: "n seconds of audio" is n seconds of
// simulated time, so durations come out exact and the tests take no time.

class MicrophoneTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = tovak::test::makeTempDir("microphone_test");
    mic_ = make(R"(<ffmpegMicPhone id="mic"/>)");
  }
  // Simulated seconds: the tone loop ticks on this thread meanwhile.
  void run(double seconds) { clock_->advanceSeconds(seconds); }
  // The microphone is destroyed before the folder is removed, because destruction can still
  // finalise a recording into that folder.
  void TearDown() override {
    mic_.reset();
    tovak::test::removeTree(dir_);
  }
  // Builds on the fixture's clock_, then calls init before start. start refuses a microphone that
  // is not initialised.
  std::unique_ptr<ffmpegMicroPhone> make(const std::string& xml) {
    auto m = std::make_unique<ffmpegMicroPhone>(element(xml), clock_);
    m->init();
    m->start();
    return m;
  }
  // Only the final file: no ".part" or other leftovers.
  std::vector<std::string> files() const {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(dir_)) names.push_back(e.path().filename().string());
    // Sorted, so the result can be compared with a vector literal whatever order the directory
    // lists its entries in.
    std::sort(names.begin(), names.end());
    return names;
  }
  std::shared_ptr<ManualClock> clock_ = std::make_shared<ManualClock>();
  std::string dir_;
  std::unique_ptr<ffmpegMicroPhone> mic_;
};

// Each case either constructs or throws std::invalid_argument whose message contains the expected
// text. A substring check lets some cases give only the tail of the message. Unknown keys are
// checked separately, through updateParams.
TEST(MicrophoneSettings, AttributesAreCheckedByTheConstructor) {
  struct Case {
    const char* xml;
    const char* error;  // empty: accepted
  } cases[] = {
      {R"(<ffmpegMicPhone id="m"/>)", ""},
      {R"(<ffmpegMicPhone id="m" volume="0" source="alsa:default" sample_rate="8000" channels="2" tone_hz="1000"/>)",
       ""},
      {R"(<ffmpegMicPhone id="m" volume="101"/>)",
       "microphone m: setting volume = '101' is not valid (accepted: an integer from 0 to 100)"},
      {R"(<ffmpegMicPhone id="m" source="line-in"/>)",
       "microphone m: setting source = 'line-in' is not valid (accepted: \"tone\" or \"alsa:<device>\")"},
      {R"(<ffmpegMicPhone id="m" sample_rate="44.1k"/>)",
       "setting sample_rate = '44.1k' is not valid (accepted: an integer from 8000 to 192000)"},
      {R"(<ffmpegMicPhone id="m" channels="3"/>)",
       "setting channels = '3' is not valid (accepted: an integer from 1 to 2)"},
      {R"(<ffmpegMicPhone id="m" tone_hz="0"/>)", "setting tone_hz = '0' is not valid"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.xml);
    if (*c.error == '\0') {
      EXPECT_NO_THROW(ffmpegMicroPhone{element(c.xml)});
    } else {
      try {
        ffmpegMicroPhone m{element(c.xml)};
        ADD_FAILURE() << "accepted";
      } catch (const std::invalid_argument& e) {
        EXPECT_NE(std::string(e.what()).find(c.error), std::string::npos) << e.what();
      }
    }
  }
  ffmpegMicroPhone m{element(R"(<ffmpegMicPhone id="m"/>)")};
  // The default volume is 100.
  EXPECT_EQ(m.getVolume(), 100);
  EXPECT_EQ(errorOf([&] {
              m.updateParams({"gain", "1"});
            }),
            "microphone m: unknown setting 'gain' (accepted: volume, source, sample_rate, channels, tone_hz, fault)");
}

// Every supported container: a real file that libavformat reads back with the
// recorded duration.
TEST_F(MicrophoneTest, RecordsEachContainerWithTheRecordedDuration) {
  struct Case {
    const char* file;
    const char* codec;
    bool sample_exact;  // false: the decoder does not trim the last packet to the container's end
  } cases[] = {{"a.wav", "pcm_s16le", true},
               {"a.flac", "flac", true},
               {"a.ogg", "vorbis", false},
               {"a.opus", "opus", true},
               {"a.mp3", "mp3", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    const std::string path = dir_ + "/" + c.file;
    // The recording goes to path + ".part" until stopRecording, so the final name must not exist
    // yet.
    mic_->startRecording(path);
    const auto t0 = clock_->now();
    EXPECT_TRUE(stateOf(*mic_).is_recording);
    EXPECT_FALSE(fs::exists(path)) << "only the finished file carries the name";
    // Not a whole number of ticks: the tail after the last one is recorded too.
    run(0.5037);
    // Measured on the ManualClock, so this is exactly the simulated time advanced, 0.5037 s.
    const double wall = std::chrono::duration<double>(clock_->now() - t0).count();
    mic_->stopRecording();
    EXPECT_FALSE(stateOf(*mic_).is_recording);
    const auto info = tovak::test::readAudio(path);
    // rfind at position 0 is a prefix test: the decoder's name only has to start with the expected
    // codec.
    EXPECT_EQ(info.codec.rfind(c.codec, 0), 0u) << info.codec;
    // The defaults are 48000 Hz and one channel.
    EXPECT_EQ(info.sample_rate, 48000);
    EXPECT_EQ(info.channels, 1);
    EXPECT_NEAR(info.container_seconds, wall, 0.1);
    EXPECT_NEAR(info.decoded_seconds, wall, 0.1);
    // Every sample the clock said was due, and no more.
    if (c.sample_exact) {
      // 0.5037 s at 48000 Hz is 24177.6 samples. A tolerance of 1.5 samples accepts only the whole
      // counts next to it.
      EXPECT_NEAR(info.decoded_seconds, wall, 1.5 / 48000);
    }
    // Printed only for a person to read; nothing is checked here.
    std::printf("%-7s wall %.4f s, container %.4f s, decoded %.4f s\n", c.file, wall, info.container_seconds,
                info.decoded_seconds);
    EXPECT_FALSE(fs::exists(path + ".part"));
  }
  EXPECT_TRUE(stateOf(*mic_).is_running) << "stopRecording leaves the microphone started";
}

// The default clock is the machine's: the tone keeps real time. ALSA's own
// "null" device completes every read at once, with no signal, through the
// capture thread.
TEST_F(MicrophoneTest, RealSourcesRecordThroughTheirOwnPaths) {
  // real_time is true when the source is paced by the machine's clock, so the file can never be
  // longer than the elapsed time.
  struct Case {
    const char* source;
    bool real_time;
  } cases[] = {{"tone", true}, {"alsa:null", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.source);
    // 750 KiB/s: the file soon grows past FFmpeg's write buffer.
    ffmpegMicroPhone real{element(R"(<ffmpegMicPhone id="real" sample_rate="192000" channels="2"/>)")};
    real.updateParams({"source", c.source});
    real.init();
    real.start();
    // substr(0, 4) gives "tone" and "alsa", so the two cases write different files.
    const std::string path = dir_ + "/real_" + std::string(c.source).substr(0, 4) + ".wav";
    const auto t0 = std::chrono::steady_clock::now();
    real.startRecording(path);
    // Waits up to 5 s for the ".part" file to reach 64 KiB on disk, which shows that samples reach
    // the file while recording is still under way.
    EXPECT_TRUE(tovak::test::waitFor(
        [&] {
          std::error_code ec;
          const auto size = fs::file_size(path + ".part", ec);
          return !ec && size >= 65536;
        },
        5s));
    real.stopRecording();
    const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    const MicrophoneState st = stateOf(real);
    EXPECT_FALSE(st.is_error) << st.error_message;
    const auto info = tovak::test::readAudio(path);
    EXPECT_EQ(info.sample_rate, 192000);
    EXPECT_EQ(info.channels, 2);
    // 60000 bytes of 4-byte stereo S16 frames at 192000 Hz is about 0.078 s. This is a little
    // under the 65536 bytes waited for, leaving slack for bytes that are not samples.
    EXPECT_GE(info.decoded_seconds, 60000.0 / (192000 * 4));
    if (c.real_time) {
      EXPECT_LE(info.decoded_seconds, wall) << "never ahead of the clock";
      EXPECT_NEAR(info.peak, kToneLevel, 0.005);
    } else {
      EXPECT_EQ(info.peak, 0.0) << "the null device delivers no signal";
    }
  }
}

// Recorded 0.3 s, paused for 0.6 s across two pause calls, then recorded 0.3 s, so exactly 0.6 s,
// or 28800 samples at 48000 Hz, must reach the file.
TEST_F(MicrophoneTest, PausedTimeIsLeftOutOfTheFile) {
  const std::string path = dir_ + "/paused.wav";
  mic_->startRecording(path);
  run(0.3);
  mic_->pause();
  EXPECT_TRUE(stateOf(*mic_).is_recording);
  run(0.3);
  EXPECT_NO_THROW(mic_->pause());  // pausing twice changes nothing
  run(0.3);
  mic_->resume();
  EXPECT_NO_THROW(mic_->resume());
  run(0.3);
  mic_->stopRecording();
  const auto info = tovak::test::readAudio(path);
  EXPECT_NEAR(info.container_seconds, 0.6, 0.1);
  EXPECT_NEAR(info.decoded_seconds, 0.6, 0.1);
  EXPECT_NEAR(info.decoded_seconds, 0.6, 1.5 / 48000) << "exactly the unpaused time";
}

// Volume scales the tone linearly: 50 halves the peak and 0 gives silence. Each volume gets its
// own 0.1 s file.
TEST_F(MicrophoneTest, VolumeIsTheInputGainOfTheDocumentedTone) {
  struct Case {
    int volume;
    double peak;
  } cases[] = {{100, kToneLevel}, {50, kToneLevel / 2}, {0, 0.0}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.volume);
    mic_->setVolume(c.volume);
    EXPECT_EQ(mic_->getVolume(), c.volume);
    const std::string path = dir_ + "/v" + std::to_string(c.volume) + ".wav";
    mic_->startRecording(path);
    run(0.1);
    mic_->stopRecording();
    EXPECT_NEAR(tovak::test::readAudio(path).peak, c.peak, 0.005);
  }
  EXPECT_EQ(errorOf([&] { mic_->setVolume(101); }), "microphone mic: volume 101 is out of range 0 to 100");
  EXPECT_EQ(errorOf([&] { mic_->setVolume(-1); }), "microphone mic: volume -1 is out of range 0 to 100");
  // The refused values leave the last accepted volume, 0, in place.
  EXPECT_EQ(mic_->getVolume(), 0);
}

TEST_F(MicrophoneTest, RefusedRecordingsLeaveNoFileAndSetErrorMessage) {
  // A directory that already carries a target's name, for the "it is a directory" cases below.
  fs::create_directory(dir_ + "/taken.wav");
  struct Case {
    std::string path;
    std::string error;
  } cases[] = {
      {dir_ + "/a.xyz", "microphone mic cannot record to '" + dir_ +
                            "/a.xyz': unknown file extension '.xyz' (supported: .wav, .flac, .ogg, .opus, .mp3)"},
      {dir_ + "/noext", "microphone mic cannot record to '" + dir_ +
                            "/noext': no file extension (supported: .wav, .flac, .ogg, .opus, .mp3)"},
      {"", "microphone mic cannot record to '': no file name given"},
      {dir_ + "/no/such/dir/a.wav", "microphone mic cannot record to '" + dir_ + "/no/such/dir/a.wav': folder '" +
                                        dir_ + "/no/such/dir' does not exist"},
      // Both would only fail at stopRecording, losing the take.
      {dir_ + "/taken.wav", "microphone mic cannot record to '" + dir_ + "/taken.wav': it is a directory"},
      {dir_ + "/taken.wav/", "microphone mic cannot record to '" + dir_ +
                                 "/taken.wav/': no file extension (supported: .wav, .flac, .ogg, .opus, .mp3)"},
      {dir_ + "/a.wav" + std::string("\0.mp3", 5), "microphone mic cannot record to '" + dir_ +
                                                       "/a.wav...': the path contains a NUL byte at offset " +
                                                       std::to_string(dir_.size() + 6)},
  };
  // Every refusal is thrown and also stored as the state's error_message, and none of them may
  // start a recording.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(errorOf([&] { mic_->startRecording(c.path); }), c.error);
    const MicrophoneState st = stateOf(*mic_);
    EXPECT_FALSE(st.is_recording);
    EXPECT_EQ(st.error_message, c.error);
  }
  // No refused target may leave a file or ".part" behind, so only the directory made above
  // remains.
  EXPECT_EQ(files(), std::vector<std::string>{"taken.wav"});

  // A clean start clears the last error.
  mic_->startRecording(dir_ + "/ok.wav");
  EXPECT_EQ(stateOf(*mic_).error_message, "");
  // A second start while recording is refused and names the target already in use.
  EXPECT_EQ(errorOf([&] { mic_->startRecording(dir_ + "/other.wav"); }),
            "microphone mic is already recording to '" + dir_ + "/ok.wav'");
  mic_->stopRecording();
  EXPECT_EQ(errorOf([&] { mic_->stopRecording(); }), "microphone mic is not recording");
  EXPECT_EQ(errorOf([&] { mic_->pause(); }), "microphone mic is not recording");

  // Opus only takes its own sample rates.
  mic_->updateParams({"sample_rate", "44100"});
  const std::string err = errorOf([&] { mic_->startRecording(dir_ + "/a.opus"); });
  EXPECT_NE(err.find("encoder does not support 44100 Hz (supported: 48000"), std::string::npos) << err;
  // The refused Opus target leaves no file beside the ones already there.
  EXPECT_EQ(files(), (std::vector<std::string>{"ok.wav", "taken.wav"}));
}

// The directory is created after startRecording, so the start succeeds and the sound goes into
// ".part". stopRecording then throws the rename failure, sets is_error and removes the ".part"
// file, which leaves only the directory.
TEST_F(MicrophoneTest, AFileThatCannotBeFinalisedIsRemovedAndReported) {
  // The name is taken by a directory while recording: the recording runs as
  // ".part" but cannot take its name at the end.
  const std::string path = dir_ + "/taken.wav";
  mic_->startRecording(path);
  fs::create_directory(path);
  run(0.05);
  const std::string err = errorOf([&] { mic_->stopRecording(); });
  EXPECT_EQ(err.rfind("microphone mic: recording to '" + path + "' failed: cannot rename", 0), 0u) << err;
  const MicrophoneState st = stateOf(*mic_);
  EXPECT_FALSE(st.is_recording);
  EXPECT_TRUE(st.is_error);
  EXPECT_EQ(st.error_message, err);
  EXPECT_EQ(files(), std::vector<std::string>{"taken.wav"});
}

// Each step depends on the one before. start needs init, startRecording needs start and records
// its refusal in error_message, and a second start does no harm.
TEST_F(MicrophoneTest, LifecycleStartIsNeededAndStopFinalises) {
  auto fresh = std::make_unique<ffmpegMicroPhone>(element(R"(<ffmpegMicPhone id="m2"/>)"), clock_);
  EXPECT_EQ(errorOf([&] { fresh->start(); }), "microphone m2 is not initialized");
  fresh->init();
  EXPECT_EQ(errorOf([&] { fresh->startRecording(dir_ + "/x.wav"); }), "microphone m2 is not started");
  EXPECT_EQ(stateOf(*fresh).error_message, "microphone m2 is not started");
  fresh->start();
  EXPECT_TRUE(stateOf(*fresh).is_running);
  fresh->start();  // starting twice is harmless (the service always starts first)

  // stop() finalises a recording in progress, and is idempotent.
  fresh->startRecording(dir_ + "/stopped.ogg");
  run(0.2);
  fresh->stop();
  MicrophoneState st = stateOf(*fresh);
  EXPECT_FALSE(st.is_running);
  EXPECT_FALSE(st.is_recording);
  EXPECT_NO_THROW(fresh->stop());
  // The Ogg file is checked only by container length with a loose bound, as in the per-container
  // test, where Vorbis is not sample-exact.
  EXPECT_NEAR(tovak::test::readAudio(dir_ + "/stopped.ogg").container_seconds, 0.2, 0.1);

  // Destroyed while recording: the thread is joined and the file kept whole.
  fresh->start();
  fresh->startRecording(dir_ + "/destroyed.wav");
  run(0.1);
  fresh.reset();
  // Destroying the microphone finalises the file under its name: 0.1 s, within 1.5 samples.
  EXPECT_NEAR(tovak::test::readAudio(dir_ + "/destroyed.wav").decoded_seconds, 0.1, 0.1);
  EXPECT_NEAR(tovak::test::readAudio(dir_ + "/destroyed.wav").decoded_seconds, 0.1, 1.5 / 48000);
}

// Settings changed while the microphone is started shape the next file. At 16000 Hz the tolerance
// of 1.5 samples is 1.5 / 16000 s.
TEST_F(MicrophoneTest, SettingsShapeTheNextRecording) {
  mic_->updateParams({"sample_rate", "16000"});
  mic_->updateParams({"channels", "2"});
  mic_->updateParams({"tone_hz", "1000"});
  mic_->startRecording(dir_ + "/s.flac");
  run(0.1);
  mic_->stopRecording();
  const auto info = tovak::test::readAudio(dir_ + "/s.flac");
  EXPECT_EQ(info.sample_rate, 16000);
  EXPECT_EQ(info.channels, 2);
  EXPECT_NEAR(info.decoded_seconds, 0.1, 1.5 / 16000);

  // A fault "operation:message" makes the next call of that operation throw the message. The call
  // after it succeeds.
  mic_->updateParams({"fault", "startRecording:disk quota"});
  EXPECT_EQ(errorOf([&] { mic_->startRecording(dir_ + "/f.wav"); }), "disk quota");
  EXPECT_NO_THROW(mic_->startRecording(dir_ + "/f.wav"));
  mic_->stopRecording();

  // An ALSA source that cannot open is refused at startRecording with ALSA's reason appended, and
  // no ".part" file is left.
  mic_->updateParams({"source", "alsa:tovak_no_such_pcm"});
  const std::string err = errorOf([&] { mic_->startRecording(dir_ + "/alsa.wav"); });
  EXPECT_EQ(err.rfind("microphone mic cannot record to '" + dir_ +
                          "/alsa.wav': cannot open ALSA capture device 'tovak_no_such_pcm': ",
                      0),
            0u)
      << err;
  EXPECT_FALSE(fs::exists(dir_ + "/alsa.wav.part"));
}

// Several threads on one recording microphone while this one advances the
// clock (and so runs the tone's ticks): TSan checks the locking; the file
// must still come out whole.
TEST_F(MicrophoneTest, ConcurrentCallsDuringARecording) {
  // Three threads run against the recording while this thread advances the clock. One pauses and
  // resumes, one changes the volume and reads the state, and one tries a second recording, which
  // must always be refused.
  const std::string path = dir_ + "/busy.wav";
  mic_->startRecording(path);
  std::atomic<bool> go{true};
  std::vector<std::thread> threads;
  threads.emplace_back([&] {
    while (go) {
      mic_->pause();
      std::this_thread::yield();
      mic_->resume();
    }
  });
  threads.emplace_back([&] {
    int v = 0;
    while (go) {
      mic_->setVolume(v++ % 101);
      const MicrophoneState st = stateOf(*mic_);
      EXPECT_TRUE(st.is_recording);
    }
  });
  threads.emplace_back([&] {
    while (go) {
      EXPECT_NE(errorOf([&] { mic_->startRecording(dir_ + "/second.wav"); }), "");
      std::this_thread::yield();
    }
  });
  // 600 ticks of 1 ms give 0.6 s of simulated time while the other threads run.
  for (int i = 0; i < 600; ++i) run(0.001);
  go = false;
  for (auto& t : threads) t.join();
  // The pausing thread ended on a resume: the last 10 ms are recorded
  // whatever share of the 600 ms before fell into its pauses.
  run(0.01);
  mic_->stopRecording();
  const auto info = tovak::test::readAudio(path);
  EXPECT_GT(info.decoded_seconds, 0.0);
  // At least the last 10 ms, less one sample for rounding.
  EXPECT_GE(info.decoded_seconds, 0.01 - 1.0 / 48000);
  // At most the 0.61 s advanced, plus margin.
  EXPECT_LE(info.decoded_seconds, 0.7);
  EXPECT_EQ(files(), std::vector<std::string>{"busy.wav"});
}

}  // namespace

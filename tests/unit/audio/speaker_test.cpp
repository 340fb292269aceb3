/*
 * Tests ffmpegSpeaker: settings and volume validation, the lifecycle, timed playback with pause
 * and replacement, refused files and outputs, injected faults, destruction while playing, and
 * concurrent callers. The SpeakerTest fixture writes two WAV files with writeWav, 0.4 s of 44.1
 * kHz stereo and 5 s of 22.05 kHz mono. It builds an initialised speaker on a shared ManualClock
 * and does not start it. waitEndOfFile advances that clock until is_decoding clears, so playback
 * lengths come out in exact simulated seconds. Refusals are compared as full messages through
 * errorOf, or as a prefix where FFmpeg or ALSA adds its own reason.
 */
#include "drivers/ffmpeg_speaker/include/ffmpeg_speaker.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <sstream>
#include <thread>

#include "drivers/common/include/sim_clock.h"
#include "tests/support/log_capture.h"
#include "tests/support/server_process.h"
#include "tests/support/wait.h"
#include "tests/unit/audio/audio_files.h"

namespace {

using namespace std::chrono_literals;
using tovak::device::ffmpegSpeaker;
using tovak::device::SpeakerState;
using tovak::sim::ManualClock;
using Clock = std::chrono::steady_clock;

XmlNode element(const std::string& xml) {
  std::istringstream in(xml);
  return XmlNode(in);
}

SpeakerState stateOf(ffmpegSpeaker& s) {
  SpeakerState st;
  s.getState(st);
  return st;
}

// Advances the clock until the speaker stops decoding; the simulated time it
// took, or -1 s.
std::chrono::duration<double> waitEndOfFile(ManualClock& clock, ffmpegSpeaker& s, std::chrono::seconds limit = 10s) {
  const auto t0 = clock.now();
  // When the limit passes with the speaker still decoding, the result is -1 s, which callers check
  // with a >= 0 test.
  if (!clock.advanceUntil([&] { return !stateOf(s).is_decoding; }, limit)) return std::chrono::duration<double>(-1);
  return clock.now() - t0;
}

// Returns what() of any std::exception that f throws, or an empty string when f returns.
std::string errorOf(const std::function<void()>& f) {
  try {
    f();
  } catch (const std::exception& e) {
    return e.what();
  }
  return "";
}

class SpeakerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = tovak::test::makeTempDir("speaker_test");
    short_ = dir_ + "/short.wav";
    long_ = dir_ + "/long.wav";
    tovak::test::writeWav(short_, 0.4, 44100, 2);
    tovak::test::writeWav(long_, 5.0, 22050, 1);
    // Only init is called, because play needs no start.
    speaker_ = std::make_unique<ffmpegSpeaker>(element(R"(<ffmpegSpeaker id="spk"/>)"), clock_);
    speaker_->init();
  }
  // Simulated seconds: the null output's ticks run on this thread meanwhile.
  void run(double seconds) { clock_->advanceSeconds(seconds); }
  // The speaker is destroyed, and its playback thread with it, before its files are removed.
  void TearDown() override {
    speaker_.reset();
    tovak::test::removeTree(dir_);
  }
  // The speaker plays on a ManualClock: a file "plays for 0.4 s" in
  // simulated time, exactly, and the tests take no time.
  std::shared_ptr<ManualClock> clock_ = std::make_shared<ManualClock>();
  std::string dir_, short_, long_;
  std::unique_ptr<ffmpegSpeaker> speaker_;
};

// Each case either constructs or throws std::invalid_argument whose message contains the expected
// text. An empty volume, a percent sign and "alsa:" with no device are all refused.
TEST(SpeakerSettings, AttributesAreCheckedByTheConstructor) {
  struct Case {
    const char* xml;
    const char* error;  // empty: accepted
  } cases[] = {
      {R"(<ffmpegSpeaker id="s"/>)", ""},
      {R"(<ffmpegSpeaker id="s" volume="0" output="alsa:default"/>)", ""},
      {R"(<ffmpegSpeaker id="s" volume="100" output="null"/>)", ""},
      {R"(<ffmpegSpeaker id="s" volume="150"/>)",
       "speaker s: setting volume = '150' is not valid (accepted: an integer from 0 to 100)"},
      {R"(<ffmpegSpeaker id="s" volume="-1"/>)", "setting volume = '-1' is not valid"},
      {R"(<ffmpegSpeaker id="s" volume="50%"/>)", "setting volume = '50%' is not valid"},
      {R"(<ffmpegSpeaker id="s" volume=""/>)", "setting volume = '' is not valid"},
      {R"(<ffmpegSpeaker id="s" output="pulse"/>)",
       "speaker s: setting output = 'pulse' is not valid (accepted: \"null\" or \"alsa:<device>\")"},
      {R"(<ffmpegSpeaker id="s" output="alsa:"/>)", "setting output = 'alsa:' is not valid"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.xml);
    if (*c.error == '\0') {
      EXPECT_NO_THROW(ffmpegSpeaker{element(c.xml)});
    } else {
      try {
        ffmpegSpeaker s{element(c.xml)};
        ADD_FAILURE() << "accepted";
      } catch (const std::invalid_argument& e) {
        EXPECT_NE(std::string(e.what()).find(c.error), std::string::npos) << e.what();
      }
    }
  }
}

TEST(SpeakerSettings, DefaultsAndParameters) {
  ffmpegSpeaker s{element(R"(<ffmpegSpeaker id="s"/>)")};
  // The default volume here is 80, and a fresh speaker is neither initialised nor running.
  EXPECT_EQ(s.getVolume(), 80);
  SpeakerState st = stateOf(s);
  EXPECT_FALSE(st.is_initialized);
  EXPECT_FALSE(st.is_running);
  s.updateParams({"volume", "35"});
  EXPECT_EQ(s.getVolume(), 35);
  EXPECT_THROW(s.updateParams({"volume", "101"}), std::invalid_argument);
  // The refused update leaves the last accepted value, 35.
  EXPECT_EQ(s.getVolume(), 35);
  EXPECT_NO_THROW(s.updateParams({"output", "alsa:hw:0"}));
  EXPECT_EQ(errorOf([&] {
              s.updateParams({"gain", "3"});
            }),
            "speaker s: unknown setting 'gain' (accepted: volume, output, fault)");
}

// The state's volume must match getVolume after each set, and out-of-range values leave the last
// good one, 57.
TEST_F(SpeakerTest, SetVolumeAcceptsZeroToHundredAndNamesTheRangeOtherwise) {
  for (int v : {0, 100, 57}) {
    speaker_->setVolume(v);
    EXPECT_EQ(speaker_->getVolume(), v);
    EXPECT_EQ(stateOf(*speaker_).volume, v);
  }
  EXPECT_EQ(errorOf([&] { speaker_->setVolume(101); }), "speaker spk: volume 101 is out of range 0 to 100");
  EXPECT_EQ(errorOf([&] { speaker_->setVolume(-5); }), "speaker spk: volume -5 is out of range 0 to 100");
  EXPECT_EQ(speaker_->getVolume(), 57);
}

// Checks that only init gates play. play decodes before start, start and stop only move
// is_running, and stop also ends the playback.
TEST_F(SpeakerTest, LifecycleDrivesIsRunningAndPlayNeedsOnlyInit) {
  ffmpegSpeaker fresh{element(R"(<ffmpegSpeaker id="raw"/>)")};
  EXPECT_EQ(errorOf([&] { fresh.play(short_); }), "speaker raw is not initialized");

  SpeakerState st = stateOf(*speaker_);
  EXPECT_TRUE(st.is_initialized);
  EXPECT_FALSE(st.is_running);
  speaker_->play(short_);
  EXPECT_TRUE(stateOf(*speaker_).is_decoding);
  speaker_->start();
  EXPECT_TRUE(stateOf(*speaker_).is_running);
  speaker_->stop();
  st = stateOf(*speaker_);
  EXPECT_FALSE(st.is_running);
  EXPECT_FALSE(st.is_decoding);
  EXPECT_NO_THROW(speaker_->stop());  // idempotent
  // A stopped speaker plays again without start().
  speaker_->play(short_);
  EXPECT_TRUE(stateOf(*speaker_).is_decoding);
}

TEST_F(SpeakerTest, PlaysInRealTimeAndPauseHoldsThePlayback) {
  // Unpaused, the 0.4 s file ends after about 0.4 s (loose bounds).
  speaker_->play(short_);
  auto took = waitEndOfFile(*clock_, *speaker_);
  EXPECT_GE(took.count(), 0.3);
  EXPECT_LT(took.count(), 3.0);
  // ... and within a tick of it (the last samples fall due at 0.4 s).
  EXPECT_NEAR(took.count(), 0.4, 0.015);

  // Paused for 0.6 s, it ends only after pause + playing time.
  const auto t0 = clock_->now();
  speaker_->play(short_);
  run(0.1);
  speaker_->pause();
  SpeakerState st = stateOf(*speaker_);
  EXPECT_TRUE(st.is_decoding);
  EXPECT_TRUE(st.is_paused);
  run(0.6);
  st = stateOf(*speaker_);
  EXPECT_TRUE(st.is_decoding) << "a paused file must not run out";
  EXPECT_TRUE(st.is_paused);
  EXPECT_NO_THROW(speaker_->pause());  // pausing twice changes nothing
  speaker_->resume();
  st = stateOf(*speaker_);
  EXPECT_TRUE(st.is_decoding);
  EXPECT_FALSE(st.is_paused);
  ASSERT_GE(waitEndOfFile(*clock_, *speaker_).count(), 0);
  EXPECT_GE(std::chrono::duration<double>(clock_->now() - t0).count(), 0.9);
  EXPECT_NEAR(std::chrono::duration<double>(clock_->now() - t0).count(), 1.0, 0.015);
  st = stateOf(*speaker_);
  EXPECT_FALSE(st.is_paused);
  // Once the file has ended, pause and resume are refused as "not playing".
  EXPECT_EQ(errorOf([&] { speaker_->pause(); }), "speaker spk is not playing");
  EXPECT_EQ(errorOf([&] { speaker_->resume(); }), "speaker spk is not playing");
}

// The default clock is the machine's: the null output holds a file for its
// real length, and ALSA's own "null" device takes the samples through the
// ALSA output (paced by the device, so at once).
TEST_F(SpeakerTest, RealOutputsPlayTheFileToItsEnd) {
  struct Case {
    const char* output;
    double min_seconds;
  } cases[] = {{"null", 0.35}, {"alsa:null", 0.0}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.output);
    ffmpegSpeaker real{element(R"(<ffmpegSpeaker id="real"/>)")};
    real.init();
    // The output is changed after init, so the new output is used by the next play.
    real.updateParams({"output", c.output});
    // Collects log output so the message for the finished file can be checked.
    tovak::test::LogCapture logs;
    const auto t0 = Clock::now();
    real.play(short_);
    EXPECT_TRUE(tovak::test::waitFor([&] { return !stateOf(real).is_decoding; }, 5s));
    const double took = std::chrono::duration<double>(Clock::now() - t0).count();
    EXPECT_GE(took, c.min_seconds);
    EXPECT_LT(took, 3.0);
    EXPECT_TRUE(logs.contains("[ffmpegSpeaker] speaker real finished '" + short_ + "'"));
  }
}

// The long file is paused before being replaced, so the check shows that play clears the pause and
// starts the new file from its beginning.
TEST_F(SpeakerTest, PlayDuringPlaybackReplacesTheFile) {
  speaker_->play(long_);
  run(0.1);
  speaker_->pause();
  speaker_->play(short_);
  SpeakerState st = stateOf(*speaker_);
  EXPECT_TRUE(st.is_decoding);
  EXPECT_FALSE(st.is_paused) << "the new file starts playing";
  const auto took = waitEndOfFile(*clock_, *speaker_);
  EXPECT_GE(took.count(), 0);
  EXPECT_LT(took.count(), 3.0) << "the 5 s file must have been replaced";
  EXPECT_NEAR(took.count(), 0.4, 0.015) << "the new file plays from its start";
}

// Every refusal must come back within 1 s, must give the path and a reason, and must leave the
// long file playing.
TEST_F(SpeakerTest, UnplayableFilesAreRefusedWithPathAndReason) {
  const std::string text = dir_ + "/notes.wav";
  tovak::test::writeFile(text, "this is not audio at all, just some words\n");
  const std::string empty = dir_ + "/empty.mp3";
  tovak::test::writeFile(empty, "");
  // Opening a FIFO that has no writer would wait for one for ever.
  const std::string fifo = dir_ + "/pipe.wav";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  // The NUL comes straight after short_, so the reported offset is short_.size().
  const std::string with_nul = short_ + std::string("\0junk", 5);
  struct Case {
    std::string path;
    std::string error;
  } cases[] = {
      {dir_ + "/missing.wav", "speaker spk cannot play '" + dir_ + "/missing.wav': No such file or directory"},
      {"", "speaker spk cannot play '': no file name given"},
      {dir_, "speaker spk cannot play '" + dir_ + "': it is a directory"},
      {text, "speaker spk cannot play '" + text + "': "},
      {empty, "speaker spk cannot play '" + empty + "': the file is empty"},
      {fifo, "speaker spk cannot play '" + fifo + "': it is not a regular file"},
      {"/dev/zero", "speaker spk cannot play '/dev/zero': it is not a regular file"},
      {with_nul, "speaker spk cannot play '" + short_ + "...': the path contains a NUL byte at offset " +
                     std::to_string(short_.size())},
  };
  // A refused file leaves the current playback alone.
  speaker_->play(long_);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    const auto t0 = Clock::now();
    const std::string err = errorOf([&] { speaker_->play(c.path); });
    EXPECT_LT(Clock::now() - t0, 1s);
    // A trailing space marks a prefix: FFmpeg's reason follows it and must not be empty.
    if (c.error.back() == ' ') {  // FFmpeg's own reason follows
      EXPECT_EQ(err.rfind(c.error, 0), 0u) << err;
      EXPECT_GT(err.size(), c.error.size()) << err;
    } else {
      EXPECT_EQ(err, c.error);
    }
    EXPECT_TRUE(stateOf(*speaker_).is_decoding);
  }
  if (geteuid() != 0) {  // root reads everything
    const std::string locked = dir_ + "/locked.wav";
    tovak::test::writeWav(locked, 0.1);
    // Mode 0 removes every permission, so only a non-root process gets "Permission denied".
    chmod(locked.c_str(), 0);
    EXPECT_EQ(errorOf([&] { speaker_->play(locked); }), "speaker spk cannot play '" + locked + "': Permission denied");
  }
}

// An ALSA output that cannot open is refused at play, with ALSA's reason after the prefix, and
// nothing starts decoding.
TEST_F(SpeakerTest, AlsaOutputThatCannotOpenIsRefused) {
  speaker_->updateParams({"output", "alsa:tovak_no_such_pcm"});
  const std::string err = errorOf([&] { speaker_->play(short_); });
  EXPECT_EQ(err.rfind("speaker spk cannot open ALSA device 'tovak_no_such_pcm': ", 0), 0u) << err;
  EXPECT_FALSE(stateOf(*speaker_).is_decoding);
}

// A fault fires once for the operation it names. A message beginning with "!" throws
// NonStandardFault instead of a standard exception. A fault for an unknown operation is refused by
// updateParams, which lists the operations.
TEST_F(SpeakerTest, FaultParameterFailsTheNamedOperationOnce) {
  speaker_->updateParams({"fault", "play:decoder on fire"});
  EXPECT_EQ(errorOf([&] { speaker_->play(short_); }), "decoder on fire");
  EXPECT_NO_THROW(speaker_->play(short_));
  speaker_->updateParams({"fault", "stop:!nonstd"});
  EXPECT_THROW(speaker_->stop(), tovak::device::NonStandardFault);
  EXPECT_TRUE(stateOf(*speaker_).is_decoding) << "a failed stop changes nothing";
  EXPECT_EQ(errorOf([&] {
              speaker_->updateParams({"fault", "explode:boom"});
            }),
            "device spk: fault for unknown operation 'explode' (operations: init, start, stop, getState, play, "
            "setVolume, getVolume, pause, resume, updateParams)");
}

// The destructor must end a paused playback and join its thread.
TEST_F(SpeakerTest, DestroyedWhilePlayingJoinsItsThread) {
  speaker_->play(long_);
  speaker_->pause();
  speaker_.reset();  // must neither hang nor crash
  SUCCEED();
}

// Several threads on one speaker while this one advances the clock (and so
// runs the playback's ticks): TSan checks the locking, the final state must
// still be consistent.
TEST_F(SpeakerTest, ConcurrentCallsKeepTheStateConsistent) {
  std::atomic<bool> go{true};
  std::vector<std::thread> threads;
  threads.emplace_back([&] {
    while (go) {
      try {
        speaker_->play(short_);
      } catch (const std::exception&) {
      }
      std::this_thread::yield();
    }
  });
  threads.emplace_back([&] {
    while (go) {
      try {
        speaker_->pause();
        speaker_->resume();
      } catch (const std::exception&) {  // "not playing" between files
      }
    }
  });
  threads.emplace_back([&] {
    int v = 0;
    while (go) {
      speaker_->setVolume(v++ % 101);
      SpeakerState st = stateOf(*speaker_);
      // A speaker must never be paused while not decoding, and its volume must stay within 0 to
      // 100.
      EXPECT_FALSE(st.is_paused && !st.is_decoding);
      EXPECT_GE(st.volume, 0);
      EXPECT_LE(st.volume, 100);
    }
  });
  threads.emplace_back([&] {
    while (go) {
      speaker_->stop();
      std::this_thread::yield();
    }
  });
  // 800 ticks of 1 ms give 0.8 s of simulated time for the playback while the other threads run.
  for (int i = 0; i < 800; ++i) run(0.001);
  go = false;
  for (auto& t : threads) t.join();
  // A last stop after all threads have joined must leave the speaker neither decoding nor paused.
  speaker_->stop();
  const SpeakerState st = stateOf(*speaker_);
  EXPECT_FALSE(st.is_decoding);
  EXPECT_FALSE(st.is_paused);
}

}  // namespace

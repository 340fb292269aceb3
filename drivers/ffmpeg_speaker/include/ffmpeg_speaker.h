#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>

#include "devices/speaker/abstract_speaker.h"
#include "drivers/common/include/fault_injector.h"
#include "drivers/common/include/settings_table.h"
#include "drivers/common/include/sim_clock.h"
#include "drivers/common/include/sim_loop.h"

namespace tovak::device {

// Simulated speaker: plays real audio files.
//
// play(path) opens the file with libavformat, decodes its best audio stream
// with libavcodec, resamples it to 48 kHz stereo S16 and plays it in real
// time. Where the samples go is the `output` setting:
//   "null"          (default) consumes the samples at their real rate, as
//                   the driver's clock says they are due (a loop ticking at
//                   100 Hz), and discards them, for machines without a sound
//                   card;
//   "alsa:<device>" writes them to an ALSA PCM device ("alsa:default") on a
//                   thread of the driver's own, paced by the device.
//
// Settings (XML attributes of the element, and updateParams parameters):
//   volume  0..100, default 80: output gain in percent, applied to every
//           sample (100 = the file's own level, 0 = silence). Applies at once.
//   output  as above, default "null". Applies from the next play().
//   fault   "<operation>:<text>" (FaultInjector); operations: init, start,
//           stop, getState, play, setVolume, getVolume, pause, resume,
//           updateParams.
//
// Files: only regular files are played (a FIFO, a device or a directory is
// refused before anything waits on it); the file is opened and probed without
// holding the speaker's locks, so stop(), a newer play() and destruction
// never wait for it and call it off (the play() then fails).
//
// Lifecycle: init() marks the speaker initialised; play() needs that and
// nothing more (the speaker service never calls start()). start() and stop()
// drive is_running; stop() also ends playback, and a later play() works
// without a start(). Playing while a file plays replaces it. pause() and
// resume() need a file that plays; pausing twice or resuming an unpaused
// file changes nothing.
//
// State: is_decoding is true from a successful play() until the end of the
// file (or stop(), or a replacing play()); is_paused while paused.
class ffmpegSpeaker : public AbstractSpeaker {
 public:
  static constexpr int kMinVolume = 0;
  static constexpr int kMaxVolume = 100;
  static constexpr int kDefaultVolume = 80;
  static constexpr int kOutputRate = 48000;
  static constexpr int kOutputChannels = 2;

  // Throws std::invalid_argument naming the device, the setting and the
  // value when an attribute is invalid. `clock` paces the null output
  // (tests pass a ManualClock).
  explicit ffmpegSpeaker(const XmlNode& cfg,
                         std::shared_ptr<tovak::sim::SimClock> clock = tovak::sim::SimClock::steady());
  // Ends playback and its loop or thread.
  ~ffmpegSpeaker() override;

  void init() override;
  void start() override;
  void stop() override;
  void updateParams(const std::pair<std::string, std::string>& param) override;

  void getState(SpeakerState& state) override;
  void play(const std::string& path) override;
  void setVolume(int volume) override;
  int getVolume() override;
  void pause() override;
  void resume() override;

  // Opaque: the open file, its decoder and the output of one playback.
  struct Playback;

 private:
  struct Settings {
    int volume = kDefaultVolume;  // lives in state_.volume; here only while a setting is applied
    std::string output = "null";
  };
  using TimePoint = tovak::sim::SimClock::time_point;
  using Duration = tovak::sim::SimClock::duration;

  static const SettingsTable<Settings>& settingsTable_();
  void endPlayback_();
  // One tick of the null output: plays what is due at `now`; false while
  // paused or once the playback has ended.
  bool playStep_(TimePoint now);
  void playAlsa_(Playback& pb);
  // The playback has ended (end of file, a stop or an error).
  void playbackOver_(Playback& pb, bool finished);
  // Played (unpaused) time so far; caller holds mtx_.
  Duration activeTime_(TimePoint now) const;
  void checkVolume_(int volume) const;
  void applySetting_(const std::string& name, const std::string& value);

  FaultInjector faults_{"init",      "start",     "stop",  "getState", "play",
                        "setVolume", "getVolume", "pause", "resume",   "updateParams"};

  // Serialises the operations that start or end a playback thread.
  std::mutex control_mtx_;

  const std::shared_ptr<tovak::sim::SimClock> clock_;
  const std::string owner_;  // "speaker <id>", as refusals name it

  // Guards state_, settings_ and the playback flags below; the ALSA
  // thread waits on cv_ for pause, resume and stop.
  std::mutex mtx_;
  std::condition_variable cv_;
  Settings settings_;
  bool stop_requested_ = false;
  // Played time = active_before_ + (now - segment_start_) while not paused.
  Duration active_before_{};
  TimePoint segment_start_{};

  // Counts play() and stop() calls; an open in progress whose count is no
  // longer current is called off.
  std::atomic<uint64_t> open_generation_{0};

  // Set and reset with control_mtx_ held, while neither the loop nor the
  // ALSA thread runs.
  std::unique_ptr<Playback> playback_;
  std::thread thread_;  // an ALSA output only
  // Last: it stops (and so no tick touches the members above) first.
  tovak::sim::SimLoop play_loop_;
};

}  // namespace tovak::device

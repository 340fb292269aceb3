#include "drivers/ffmpeg_speaker/include/ffmpeg_speaker.h"

#include <algorithm>
#include <cstdint>
#include <stdexcept>
#include <vector>

#include <glog/logging.h>

#include "drivers/common/include/alsa_pcm.h"
#include "drivers/ffmpeg_speaker/include/audio_decoder.h"
#include "utils/base/include/client_text.h"
#include "utils/base/include/device_error.h"

namespace tovak::device {

namespace {

// Frames handed to the output at a time (~21 ms at 48 kHz): bounds how late a
// pause, a volume change or a stop takes effect on an ALSA device.
constexpr int kChunkFrames = 1024;

// The null output's loop rate: how often it plays what the clock says is due.
constexpr double kPlayTickHz = 100;

bool validOutput(const std::string& output) {
  return output == "null" || (output.rfind("alsa:", 0) == 0 && output.size() > 5);
}

// Split in whole seconds and the rest, so that long files cannot overflow.
int64_t framesIn(std::chrono::nanoseconds d, int rate) {
  const int64_t ns = d.count();
  return ns / 1'000'000'000LL * rate + ns % 1'000'000'000LL * rate / 1'000'000'000LL;
}

}  // namespace

// One playback: the decoded file and where its samples go.
struct ffmpegSpeaker::Playback {
  std::string path;
  std::unique_ptr<AudioDecoder> file;
  std::unique_ptr<tovak::alsa::Pcm> alsa;  // empty: the null output
  int64_t played = 0;                      // output frames handed over
  bool over = false;                       // the end was reached or the playback failed

  int pull(int16_t* out, int frames) { return file->pull(out, frames); }
};

namespace {

// Opens everything one playback needs, so that a bad file is refused before
// play() returns (see SpeakerCodecs::open).
std::unique_ptr<ffmpegSpeaker::Playback> openPlayback(const std::string& id, const std::string& path,
                                                      const std::string& output,
                                                      const std::atomic<uint64_t>& generation, uint64_t ticket) {
  if (const auto nul = path.find('\0'); nul != std::string::npos) {
    throw tovak::InvalidArgument(id, "speaker " + id + " cannot play '" + tovak::clientValue(path.substr(0, nul)) +
                                         "...': the path contains a NUL byte at offset " + std::to_string(nul));
  }
  auto fail = [&](const std::string& reason) {
    throw tovak::InvalidArgument(id, "speaker " + id + " cannot play '" + tovak::clientValue(path) + "': " + reason);
  };
  if (path.empty()) fail("no file name given");

  auto pb = std::make_unique<ffmpegSpeaker::Playback>();
  pb->path = path;
  pb->file = openAudioDecoder(id, path, ffmpegSpeaker::kOutputRate, ffmpegSpeaker::kOutputChannels, generation, ticket);
  if (output != "null") {
    const std::string device = output.substr(5);
    try {
      // 100 ms of buffering: small enough that pause and stop are prompt.
      pb->alsa = std::make_unique<tovak::alsa::Pcm>(device, tovak::alsa::Pcm::Direction::Playback,
                                                    ffmpegSpeaker::kOutputRate, ffmpegSpeaker::kOutputChannels);
    } catch (const std::exception& e) {
      throw tovak::DeviceFault(id, "speaker " + id + " cannot open ALSA device '" + device + "': " + e.what());
    }
  }
  return pb;
}

}  // namespace

const SettingsTable<ffmpegSpeaker::Settings>& ffmpegSpeaker::settingsTable_() {
  static const SettingSpec<Settings> rows[] = {
      {.name = "volume", .field = &Settings::volume, .min = kMinVolume, .max = kMaxVolume},
      {.name = "output",
       .field = &Settings::output,
       .expected = "\"null\" or \"alsa:<device>\"",
       .accepts = validOutput},
  };
  static const SettingsTable<Settings> table(rows);
  return table;
}

ffmpegSpeaker::ffmpegSpeaker(const XmlNode& cfg, std::shared_ptr<tovak::sim::SimClock> clock)
    : AbstractSpeaker(cfg),
      clock_(clock ? std::move(clock) : tovak::sim::SimClock::steady()),
      owner_("speaker " + id_),
      play_loop_(clock_, owner_, kPlayTickHz, [this](TimePoint now, double) { return playStep_(now); }) {
  // A step that throws stops this speaker only: its calls fail from then on.
  play_loop_.onFault([this](const std::string& what) { faults_.halt(id_, what); });
  state_ = SpeakerState{};
  state_.volume = kDefaultVolume;
  // Attributes that name no setting belong to the configuration around the
  // device (id, ...) and are left alone.
  settings_.volume = state_.volume;
  settingsTable_().readRowAttributes(owner_, settings_, cfg.getAllAttr());
  state_.volume = settings_.volume;
}

ffmpegSpeaker::~ffmpegSpeaker() {
  ++open_generation_;
  std::lock_guard<std::mutex> control(control_mtx_);
  endPlayback_();
}

void ffmpegSpeaker::applySetting_(const std::string& name, const std::string& value) {
  const auto& table = settingsTable_();
  table.requireKnown(owner_, name, {"fault"});
  // Checked on a copy: a refused value changes nothing.
  std::lock_guard<std::mutex> lk(mtx_);
  settings_.volume = state_.volume;
  settings_ = table.updated(owner_, settings_, name, value);
  state_.volume = settings_.volume;
}

void ffmpegSpeaker::updateParams(const std::pair<std::string, std::string>& param) {
  if (faults_.handleParam(param, id_)) return;
  faults_.check("updateParams");
  applySetting_(param.first, param.second);
}

void ffmpegSpeaker::init() {
  faults_.check("init");
  std::lock_guard<std::mutex> lk(mtx_);
  state_.is_initialized = true;
}

void ffmpegSpeaker::start() {
  faults_.check("start");
  std::lock_guard<std::mutex> lk(mtx_);
  if (!state_.is_initialized) throw tovak::NotReady(id_, "speaker " + id_ + " is not initialized");
  state_.is_running = true;
}

void ffmpegSpeaker::stop() {
  faults_.check("stop");
  ++open_generation_;  // calls off a play() still opening its file
  std::lock_guard<std::mutex> control(control_mtx_);
  endPlayback_();
  std::lock_guard<std::mutex> lk(mtx_);
  state_.is_running = false;
}

void ffmpegSpeaker::getState(SpeakerState& state) {
  faults_.check("getState");
  // The speaker's state has no room for an error: a stopped simulation fails the call.
  if (const std::string halted = faults_.halted(); !halted.empty()) throw tovak::DeviceFault(id_, halted);
  std::lock_guard<std::mutex> lk(mtx_);
  state = state_;
}

void ffmpegSpeaker::play(const std::string& path) {
  faults_.check("play");
  std::string output;
  {
    std::lock_guard<std::mutex> lk(mtx_);
    if (!state_.is_initialized) throw tovak::NotReady(id_, "speaker " + id_ + " is not initialized");
    output = settings_.output;
  }
  // Opened without any of the speaker's locks: a slow file system holds up
  // this call only, and stop(), a newer play() and destruction call it off.
  const uint64_t ticket = ++open_generation_;
  // A file that cannot be played leaves the current playback untouched.
  auto next = openPlayback(id_, path, output, open_generation_, ticket);
  std::lock_guard<std::mutex> control(control_mtx_);
  if (open_generation_ != ticket) {
    throw tovak::NotReady(
        id_, "speaker " + id_ + " cannot play '" + tovak::clientValue(path) + "': cancelled by a later stop or play");
  }
  next->file->adopt();
  endPlayback_();
  playback_ = std::move(next);
  {
    std::lock_guard<std::mutex> lk(mtx_);
    state_.is_decoding = true;
    state_.is_paused = false;
    active_before_ = Duration::zero();
    segment_start_ = clock_->now();
  }
  LOG(INFO) << "[ffmpegSpeaker] speaker " << id_ << " plays '" << path << "'";
  if (playback_->alsa) {
    thread_ = std::thread([this, pb = playback_.get()] { playAlsa_(*pb); });
  } else {
    play_loop_.start();
  }
}

void ffmpegSpeaker::checkVolume_(int volume) const {
  if (volume < kMinVolume || volume > kMaxVolume) {
    throw tovak::InvalidArgument(id_, "speaker " + id_ + ": volume " + std::to_string(volume) + " is out of range " +
                                          std::to_string(kMinVolume) + " to " + std::to_string(kMaxVolume));
  }
}

void ffmpegSpeaker::setVolume(int volume) {
  faults_.check("setVolume");
  checkVolume_(volume);
  std::lock_guard<std::mutex> lk(mtx_);
  state_.volume = volume;
}

int ffmpegSpeaker::getVolume() {
  faults_.check("getVolume");
  std::lock_guard<std::mutex> lk(mtx_);
  return state_.volume;
}

void ffmpegSpeaker::pause() {
  faults_.check("pause");
  std::lock_guard<std::mutex> lk(mtx_);
  if (!state_.is_decoding) throw tovak::NotReady(id_, "speaker " + id_ + " is not playing");
  if (state_.is_paused) return;
  active_before_ = activeTime_(clock_->now());
  state_.is_paused = true;
  cv_.notify_all();
}

void ffmpegSpeaker::resume() {
  faults_.check("resume");
  {
    std::lock_guard<std::mutex> lk(mtx_);
    if (!state_.is_decoding) throw tovak::NotReady(id_, "speaker " + id_ + " is not playing");
    if (!state_.is_paused) return;
    segment_start_ = clock_->now();
    state_.is_paused = false;
    cv_.notify_all();
  }
  play_loop_.wake();
}

ffmpegSpeaker::Duration ffmpegSpeaker::activeTime_(TimePoint now) const {
  return state_.is_paused ? active_before_ : active_before_ + (now - segment_start_);
}

// Caller holds control_mtx_.
void ffmpegSpeaker::endPlayback_() {
  {
    std::lock_guard<std::mutex> lk(mtx_);
    stop_requested_ = true;
  }
  if (playback_) playback_->file->cancel();
  cv_.notify_all();
  play_loop_.stop();
  if (thread_.joinable()) thread_.join();
  playback_.reset();
  std::lock_guard<std::mutex> lk(mtx_);
  stop_requested_ = false;
  state_.is_decoding = false;
  state_.is_paused = false;
}

void ffmpegSpeaker::playbackOver_(Playback& pb, bool finished) {
  pb.over = true;
  if (finished) LOG(INFO) << "[ffmpegSpeaker] speaker " << id_ << " finished '" << pb.path << "'";
  std::lock_guard<std::mutex> lk(mtx_);
  state_.is_decoding = false;
  state_.is_paused = false;
}

bool ffmpegSpeaker::playStep_(TimePoint now) {
  // playback_ changes only while the loop is stopped.
  Playback& pb = *playback_;
  if (pb.over) return false;
  int64_t due = 0;
  int volume = 0;
  {
    std::lock_guard<std::mutex> lk(mtx_);
    if (stop_requested_ || state_.is_paused) return false;
    due = framesIn(activeTime_(now), kOutputRate);
    volume = state_.volume;
  }
  // The null output discards the samples; what it costs is the decoding,
  // done as the samples fall due, as a sound card would ask for them.
  std::vector<int16_t> chunk(static_cast<size_t>(kChunkFrames) * kOutputChannels);
  try {
    while (pb.played < due) {
      const int want = static_cast<int>(std::min<int64_t>(kChunkFrames, due - pb.played));
      const int got = pb.pull(chunk.data(), want);
      if (got < 0) {  // called off by a stop or a newer play
        pb.over = true;
        return false;
      }
      for (int i = 0; i < got * kOutputChannels; ++i) chunk[i] = static_cast<int16_t>(chunk[i] * volume / kMaxVolume);
      pb.played += got;
      if (got < want) {
        playbackOver_(pb, true);
        return false;
      }
    }
    // The last frame has been played: no need to wait for the next tick.
    if (pb.file->drained()) {
      playbackOver_(pb, true);
      return false;
    }
  } catch (const std::exception& e) {
    LOG(WARNING) << "[ffmpegSpeaker] speaker " << id_ << ": playback of '" << pb.path << "' ended: " << e.what();
    playbackOver_(pb, false);
    return false;
  }
  return true;
}

// The ALSA thread: decode, scale and write; the device's blocking writes
// pace it. Returns at the end of the file or when asked to stop.
void ffmpegSpeaker::playAlsa_(Playback& pb) {
  std::vector<int16_t> chunk(static_cast<size_t>(kChunkFrames) * kOutputChannels);
  bool finished = false;
  try {
    for (;;) {
      int volume = 0;
      {
        std::unique_lock<std::mutex> lk(mtx_);
        cv_.wait(lk, [&] { return stop_requested_ || !state_.is_paused; });
        if (stop_requested_) break;
        volume = state_.volume;
      }
      const int got = pb.pull(chunk.data(), kChunkFrames);
      if (got < 0) break;
      for (int i = 0; i < got * kOutputChannels; ++i) chunk[i] = static_cast<int16_t>(chunk[i] * volume / kMaxVolume);
      pb.alsa->write(chunk.data(), got);
      if (got < kChunkFrames) {
        pb.alsa->drain();
        finished = true;
        break;
      }
    }
  } catch (const std::exception& e) {
    LOG(WARNING) << "[ffmpegSpeaker] speaker " << id_ << ": playback of '" << pb.path << "' ended: " << e.what();
  }
  playbackOver_(pb, finished);
}

}  // namespace tovak::device

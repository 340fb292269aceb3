#include "drivers/ffmpeg_microphone/include/ffmpeg_microphone.h"

#include <algorithm>
#include <cstdint>
#include <stdexcept>
#include <vector>

#include <glog/logging.h>

#include "drivers/ffmpeg_microphone/include/audio_file.h"
#include "drivers/ffmpeg_microphone/include/sample_source.h"
#include "utils/base/include/client_text.h"
#include "utils/base/include/device_error.h"

namespace tovak::device {

namespace {

// The tone loop's rate: how often it encodes what the clock says is due.
constexpr double kToneTickHz = 100;

bool validSource(const std::string& text) { return text == "tone" || (text.rfind("alsa:", 0) == 0 && text.size() > 5); }

// Split in whole seconds and the rest, so that days of recording cannot overflow.
int64_t framesIn(std::chrono::nanoseconds d, int rate) {
  const int64_t ns = d.count();
  return ns / 1'000'000'000LL * rate + ns % 1'000'000'000LL * rate / 1'000'000'000LL;
}

}  // namespace

// The source, encoder and output file of one recording.
struct ffmpegMicroPhone::Recording {
  std::unique_ptr<audio::AudioFile> file;
  std::unique_ptr<audio::ToneSource> tone;  // one of the two
  std::unique_ptr<audio::AlsaSource> capture;
  std::vector<int16_t> buffer;
  // Set by the loop or the capture thread when the recording broke off.
  std::string failure;
};

const SettingsTable<ffmpegMicroPhone::Settings>& ffmpegMicroPhone::settingsTable_() {
  static const SettingSpec<Settings> rows[] = {
      {.name = "volume", .field = &Settings::volume, .min = kMinVolume, .max = kMaxVolume},
      {.name = "source",
       .field = &Settings::source,
       .expected = "\"tone\" or \"alsa:<device>\"",
       .accepts = validSource},
      {.name = "sample_rate", .field = &Settings::sample_rate, .min = 8000, .max = 192000},
      {.name = "channels", .field = &Settings::channels, .min = 1, .max = 2},
      {.name = "tone_hz", .field = &Settings::tone_hz, .min = 1, .max = 20000},
  };
  static const SettingsTable<Settings> table(rows);
  return table;
}

ffmpegMicroPhone::ffmpegMicroPhone(const XmlNode& cfg, std::shared_ptr<tovak::sim::SimClock> clock)
    : AbstractMicrophone(cfg),
      clock_(clock ? std::move(clock) : tovak::sim::SimClock::steady()),
      owner_("microphone " + id_),
      tone_loop_(clock_, owner_, kToneTickHz, [this](TimePoint now, double) { return toneStep_(now); }) {
  // A step that throws stops this microphone only: its calls fail from then on.
  tone_loop_.onFault([this](const std::string& what) { faults_.halt(id_, what); });
  state_ = MicrophoneState{};
  state_.volume = kDefaultVolume;
  // Attributes that name no setting belong to the configuration around the
  // device (id, ...) and are left alone.
  settings_.volume = state_.volume;
  settingsTable_().readRowAttributes(owner_, settings_, cfg.getAllAttr());
  state_.volume = settings_.volume;
}

ffmpegMicroPhone::~ffmpegMicroPhone() {
  std::lock_guard<std::mutex> control(control_mtx_);
  try {
    finishRecording_();
  } catch (const std::exception& e) {
    LOG(ERROR) << "[ffmpegMicroPhone] microphone " << id_ << ": " << e.what();
  }
}

void ffmpegMicroPhone::applySetting_(const std::string& name, const std::string& value) {
  const auto& table = settingsTable_();
  table.requireKnown(owner_, name, {"fault"});
  // Checked on a copy: a refused value changes nothing.
  std::lock_guard<std::mutex> lk(mtx_);
  settings_.volume = state_.volume;
  settings_ = table.updated(owner_, settings_, name, value);
  state_.volume = settings_.volume;
}

void ffmpegMicroPhone::updateParams(const std::pair<std::string, std::string>& param) {
  if (faults_.handleParam(param, id_)) return;
  faults_.check("updateParams");
  applySetting_(param.first, param.second);
}

void ffmpegMicroPhone::init() {
  faults_.check("init");
  std::lock_guard<std::mutex> lk(mtx_);
  state_.is_initialized = true;
}

void ffmpegMicroPhone::start() {
  faults_.check("start");
  std::lock_guard<std::mutex> lk(mtx_);
  if (!state_.is_initialized) throw tovak::NotReady(id_, "microphone " + id_ + " is not initialized");
  state_.is_running = true;
}

void ffmpegMicroPhone::stop() {
  faults_.check("stop");
  std::lock_guard<std::mutex> control(control_mtx_);
  // The microphone counts as stopped even when finalising the file failed;
  // the failure is still reported.
  struct MarkStopped {
    ffmpegMicroPhone* self;
    ~MarkStopped() {
      std::lock_guard<std::mutex> lk(self->mtx_);
      self->state_.is_running = false;
    }
  } mark{this};
  finishRecording_();
}

void ffmpegMicroPhone::getState(MicrophoneState& state) {
  faults_.check("getState");
  const std::string halted = faults_.halted();
  std::lock_guard<std::mutex> lk(mtx_);
  state = state_;
  if (!halted.empty()) {
    state.is_error = true;
    state.error_message = halted;
  }
}

void ffmpegMicroPhone::startRecording(const std::string& path) {
  faults_.check("startRecording");
  std::lock_guard<std::mutex> control(control_mtx_);
  auto refuse = [&](const std::string& text) {
    std::lock_guard<std::mutex> lk(mtx_);
    state_.error_message = text;
    throw tovak::NotReady(id_, text);
  };
  Settings s;
  {
    std::unique_lock<std::mutex> lk(mtx_);
    const bool initialized = state_.is_initialized, running = state_.is_running, recording = state_.is_recording;
    s = settings_;
    lk.unlock();
    if (!initialized) refuse("microphone " + id_ + " is not initialized");
    if (!running) refuse("microphone " + id_ + " is not started");
    if (recording)
      refuse("microphone " + id_ + " is already recording to '" + tovak::clientValue(recording_->file->path()) + "'");
  }
  // Reaps a recording that broke off by itself.
  finishRecording_();

  auto rec = std::make_unique<Recording>();
  try {
    // The encoder first, the source next, the file last: a path or format
    // that cannot be recorded is refused before anything is opened, and
    // nothing is left on disk when the source fails.
    rec->file = audio::makeAudioFile("microphone " + id_, path, s.sample_rate, s.channels);
    if (s.source == "tone") {
      rec->tone = std::make_unique<audio::ToneSource>(s.sample_rate, s.channels, s.tone_hz, kToneLevelDbfs);
    } else {
      const std::string device = s.source.substr(5);
      try {
        rec->capture = std::make_unique<audio::AlsaSource>(device, s.sample_rate, s.channels);
      } catch (const std::exception& e) {
        throw tovak::DeviceFault(id_, "microphone " + id_ + " cannot record to '" + tovak::clientValue(path) +
                                          "': cannot open ALSA capture device '" + device + "': " + e.what());
      }
    }
    rec->file->open();
  } catch (const std::exception& e) {
    refuse(e.what());
  }
  recording_ = std::move(rec);
  {
    // Held paused until the recording is handed over.
    std::lock_guard<std::mutex> lk(mtx_);
    paused_ = true;
    stop_requested_ = false;
    active_before_ = Duration::zero();
  }
  LOG(INFO) << "[ffmpegMicroPhone] microphone " << id_ << " records to '" << path << "'";
  if (recording_->capture) {
    capture_thread_ = std::thread([this, r = recording_.get()] { captureAlsa_(*r); });
  } else {
    tone_loop_.start();
  }
  // The recorded time starts as startRecording returns, however long
  // opening the file and starting the source took.
  {
    std::lock_guard<std::mutex> lk(mtx_);
    segment_start_ = clock_->now();
    paused_ = false;
    state_.is_recording = true;
    state_.is_error = false;
    state_.error_message.clear();
  }
  tone_loop_.wake();
}

void ffmpegMicroPhone::stopRecording() {
  faults_.check("stopRecording");
  std::lock_guard<std::mutex> control(control_mtx_);
  std::string failure;
  {
    std::lock_guard<std::mutex> lk(mtx_);
    if (!state_.is_recording) {
      std::string text = "microphone " + id_ + " is not recording";
      if (state_.is_error) text += " (" + state_.error_message + ")";
      failure = text;
    }
  }
  if (!failure.empty()) {
    finishRecording_();
    throw tovak::NotReady(id_, failure);
  }
  finishRecording_();
}

void ffmpegMicroPhone::pause() {
  faults_.check("pause");
  std::lock_guard<std::mutex> lk(mtx_);
  if (!state_.is_recording) throw tovak::NotReady(id_, "microphone " + id_ + " is not recording");
  if (paused_) return;
  active_before_ = activeTime_(clock_->now());
  paused_ = true;
}

void ffmpegMicroPhone::resume() {
  faults_.check("resume");
  {
    std::lock_guard<std::mutex> lk(mtx_);
    if (!state_.is_recording) throw tovak::NotReady(id_, "microphone " + id_ + " is not recording");
    if (!paused_) return;
    segment_start_ = clock_->now();
    paused_ = false;
  }
  tone_loop_.wake();
}

void ffmpegMicroPhone::setVolume(int volume) {
  faults_.check("setVolume");
  if (volume < kMinVolume || volume > kMaxVolume) {
    throw tovak::InvalidArgument(id_, "microphone " + id_ + ": volume " + std::to_string(volume) + " is out of range " +
                                          std::to_string(kMinVolume) + " to " + std::to_string(kMaxVolume));
  }
  std::lock_guard<std::mutex> lk(mtx_);
  state_.volume = volume;
}

int ffmpegMicroPhone::getVolume() {
  faults_.check("getVolume");
  std::lock_guard<std::mutex> lk(mtx_);
  return state_.volume;
}

ffmpegMicroPhone::Duration ffmpegMicroPhone::activeTime_(TimePoint now) const {
  return paused_ ? active_before_ : active_before_ + (now - segment_start_);
}

// Caller holds control_mtx_. Ends the loop or the capture thread; a recording
// still in progress is completed up to this moment, finalised and renamed to
// its path.
void ffmpegMicroPhone::finishRecording_() {
  if (!recording_) return;
  int64_t tone_target = 0;
  int volume = 0;
  {
    std::lock_guard<std::mutex> lk(mtx_);
    // Freeze the recorded time at this instant.
    active_before_ = activeTime_(clock_->now());
    paused_ = true;
    stop_requested_ = true;
    tone_target = framesIn(active_before_, recording_->file->sampleRate());
    volume = state_.volume;
  }
  tone_loop_.stop();
  if (capture_thread_.joinable()) capture_thread_.join();
  std::unique_ptr<Recording> rec = std::move(recording_);
  {
    std::lock_guard<std::mutex> lk(mtx_);
    stop_requested_ = false;
    paused_ = false;
  }
  if (!rec->failure.empty()) return;  // already reported and cleaned up

  std::string error;
  try {
    if (rec->tone) {
      rec->buffer.clear();
      const auto n = rec->tone->generate(tone_target, volume, rec->buffer);
      rec->file->write(rec->buffer.data(), static_cast<int>(n));
    }
    rec->file->finish();
  } catch (const std::exception& e) {
    error = "microphone " + id_ + ": recording to '" + rec->file->path() + "' failed: " + e.what();
    rec->file->discard();
  }
  std::lock_guard<std::mutex> lk(mtx_);
  state_.is_recording = false;
  if (!error.empty()) {
    state_.is_error = true;
    state_.error_message = error;
    throw tovak::DeviceFault(id_, error);
  }
  LOG(INFO) << "[ffmpegMicroPhone] microphone " << id_ << " saved '" << rec->file->path() << "' ("
            << rec->file->seconds() << " s)";
}

// Records the broken-off recording's reason and removes its file.
void ffmpegMicroPhone::failRecording_(Recording& rec, const std::exception& e) {
  const std::string text = "microphone " + id_ + ": recording to '" + rec.file->path() + "' failed: " + e.what();
  LOG(ERROR) << "[ffmpegMicroPhone] " << text;
  rec.failure = text;
  rec.file->discard();
  std::lock_guard<std::mutex> lk(mtx_);
  state_.is_recording = false;
  state_.is_error = true;
  state_.error_message = text;
}

bool ffmpegMicroPhone::toneStep_(TimePoint now) {
  // recording_ changes only while the loop is stopped.
  Recording& rec = *recording_;
  if (!rec.failure.empty()) return false;
  int64_t target = 0;
  int volume = 0;
  {
    std::lock_guard<std::mutex> lk(mtx_);
    // The tail up to the stop instant is produced by finishRecording_.
    if (stop_requested_ || paused_) return false;
    target = framesIn(activeTime_(now), rec.file->sampleRate());
    volume = state_.volume;
  }
  try {
    rec.buffer.clear();
    const auto n = rec.tone->generate(target, volume, rec.buffer);
    rec.file->write(rec.buffer.data(), static_cast<int>(n));
  } catch (const std::exception& e) {
    failRecording_(rec, e);
    return false;
  }
  return true;
}

// The capture thread: the device paces it; paused periods are read and
// dropped.
void ffmpegMicroPhone::captureAlsa_(Recording& rec) {
  try {
    const int period = std::max(1, rec.file->sampleRate() / 100);
    std::vector<int16_t> buf(static_cast<size_t>(period) * rec.capture->channels());
    for (;;) {
      rec.capture->read(buf.data(), period);
      int volume = 0;
      {
        std::lock_guard<std::mutex> lk(mtx_);
        if (stop_requested_) return;
        if (paused_) continue;
        volume = state_.volume;
      }
      audio::applyGain(buf.data(), buf.size(), volume);
      rec.file->write(buf.data(), period);
    }
  } catch (const std::exception& e) {
    failRecording_(rec, e);
  }
}

}  // namespace tovak::device

#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "drivers/common/include/alsa_pcm.h"

namespace tovak::device::audio {

// Where a recording's samples come from: interleaved signed 16-bit frames at
// the recording's rate and channel count.

// A synthetic sine at `level_dbfs` before the gain, identical on every
// channel. It has no clock of its own: the caller asks for the frames its
// clock says are due, and the phase follows the frame index, so the tone
// continues seamlessly across calls and pauses.
class ToneSource {
 public:
  ToneSource(int sample_rate, int channels, int tone_hz, double level_dbfs);

  // Appends the frames from position() up to frame `target` (none when
  // target <= position()) at `volume` percent gain; returns how many.
  int64_t generate(int64_t target, int volume, std::vector<int16_t>& out);
  int64_t position() const { return position_; }

 private:
  int sample_rate_;
  int channels_;
  int tone_hz_;
  double amplitude_;  // at 100 %
  int64_t position_ = 0;
};

// An ALSA capture device; read() blocks until the frames were captured, so
// the device paces its reader.
class AlsaSource {
 public:
  // Throws std::runtime_error with ALSA's reason when the device cannot be
  // opened at this rate and channel count.
  AlsaSource(const std::string& device, int sample_rate, int channels);

  void read(int16_t* samples, int frames) { pcm_.read(samples, frames); }
  int channels() const { return pcm_.channels(); }

 private:
  tovak::alsa::Pcm pcm_;
};

// Scales `count` samples by `volume` percent.
void applyGain(int16_t* samples, size_t count, int volume);

}  // namespace tovak::device::audio

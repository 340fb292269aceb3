/*
 * Produces interleaved 16-bit PCM for a microphone: a sine tone generated up to a target frame, a
 * capture source over an ALSA PCM, and a percent gain helper.
 */
#include "drivers/ffmpeg_microphone/include/sample_source.h"

#include <cmath>
#include <numbers>

namespace tovak::device::audio {

// A level in dBFS becomes a peak, so -6 dBFS gives 32767 × 10^(-0.3) ≈ 16422.
ToneSource::ToneSource(int sample_rate, int channels, int tone_hz, double level_dbfs)
    : sample_rate_(sample_rate),
      channels_(channels),
      tone_hz_(tone_hz),
      amplitude_(32767.0 * std::pow(10.0, level_dbfs / 20.0)) {}

// Appends frames from position_ to target and returns their count; the phase follows the absolute
// frame index, so successive calls continue the wave without a jump.
int64_t ToneSource::generate(int64_t target, int volume, std::vector<int16_t>& out) {
  const int64_t count = target - position_;
  if (count <= 0) return 0;
  const double amplitude = amplitude_ * volume / 100;
  const size_t first = out.size();
  out.resize(first + static_cast<size_t>(count) * channels_);
  int16_t* p = out.data() + first;
  for (int64_t i = 0; i < count; ++i) {
    const double t = static_cast<double>(position_ + i) / sample_rate_;
    const auto v = static_cast<int16_t>(std::lround(amplitude * std::sin(2.0 * std::numbers::pi * tone_hz_ * t)));
    for (int c = 0; c < channels_; ++c) *p++ = v;
  }
  position_ = target;
  return count;
}

AlsaSource::AlsaSource(const std::string& device, int sample_rate, int channels)
    : pcm_(device, tovak::alsa::Pcm::Direction::Capture, sample_rate, channels) {}

void applyGain(int16_t* samples, size_t count, int volume) {
  for (size_t i = 0; i < count; ++i) samples[i] = static_cast<int16_t>(samples[i] * volume / 100);
}

}  // namespace tovak::device::audio

#pragma once

#include <cstdint>
#include <string>

struct _snd_pcm;

namespace tovak::alsa {

// One ALSA PCM device opened for interleaved signed 16-bit samples, closed
// when the object goes. Both directions block at the device's own rate, so a
// sound card paces whoever reads or writes it; an overrun or underrun (after
// a pause, on a busy machine) is recovered from and the transfer goes on.
class Pcm {
 public:
  enum class Direction { Playback, Capture };

  // Opens `device` ("default", "hw:0", "null", ...) at `rate` Hz with
  // `channels` channels and about `latency_us` of buffering. Throws
  // std::runtime_error with ALSA's own reason when the device cannot be
  // opened or refuses the parameters.
  Pcm(const std::string& device, Direction direction, int rate, int channels, unsigned latency_us = 100000);
  // Drops what is still buffered and closes the device.
  ~Pcm();
  Pcm(const Pcm&) = delete;
  Pcm& operator=(const Pcm&) = delete;

  // Blocks until all `frames` frames are written (playback) or read
  // (capture). Throws std::runtime_error when the device fails for good.
  void write(const int16_t* samples, int frames);
  void read(int16_t* samples, int frames);
  // Waits until everything written has been played.
  void drain();

  int rate() const { return rate_; }
  int channels() const { return channels_; }
  Direction direction() const { return direction_; }

 private:
  _snd_pcm* pcm_ = nullptr;
  Direction direction_;
  int rate_;
  int channels_;
};

}  // namespace tovak::alsa

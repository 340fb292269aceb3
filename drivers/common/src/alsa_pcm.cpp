/*
 * Wraps one ALSA PCM stream of interleaved signed 16-bit samples, for playback or for capture. The
 * constructor opens the device and sets format, rate, channel count and latency, and closes the
 * handle again if that setup fails. write() and read() loop until every frame has moved,
 * recovering from under- and overruns, and the destructor drops any queued frames before closing.
 */
#include "drivers/common/include/alsa_pcm.h"

#include <alsa/asoundlib.h>

#include <stdexcept>

namespace tovak::alsa {

Pcm::Pcm(const std::string& device, Direction direction, int rate, int channels, unsigned latency_us)
    : direction_(direction), rate_(rate), channels_(channels) {
  if (rate <= 0 || channels <= 0) throw std::invalid_argument("ALSA: rate and channels must be above 0");
  const snd_pcm_stream_t stream = direction == Direction::Playback ? SND_PCM_STREAM_PLAYBACK : SND_PCM_STREAM_CAPTURE;
  // Opened in blocking mode (flags 0), so writei and readi wait for room or data rather than
  // returning early.
  int err = snd_pcm_open(&pcm_, device.c_str(), stream, 0);
  if (err < 0) throw std::runtime_error(snd_strerror(err));
  // Lets ALSA resample and convert where the card cannot do the format itself.
  err = snd_pcm_set_params(pcm_, SND_PCM_FORMAT_S16, SND_PCM_ACCESS_RW_INTERLEAVED, static_cast<unsigned>(channels),
                           static_cast<unsigned>(rate), 1, latency_us);
  // A throwing constructor never runs the destructor, so the handle opened above is closed here.
  if (err < 0) {
    snd_pcm_close(pcm_);
    throw std::runtime_error(snd_strerror(err));
  }
}

Pcm::~Pcm() {
  // drop discards frames still queued rather than playing them out; call drain() first to hear
  // them.
  snd_pcm_drop(pcm_);
  snd_pcm_close(pcm_);
}

void Pcm::write(const int16_t* samples, int frames) {
  while (frames > 0) {
    const snd_pcm_sframes_t n = snd_pcm_writei(pcm_, samples, static_cast<snd_pcm_uframes_t>(frames));
    if (n < 0) {
      // An underrun after a pause is expected: recover and write again.
      const int err = snd_pcm_recover(pcm_, static_cast<int>(n), 1);
      if (err < 0) throw std::runtime_error(std::string("ALSA write failed: ") + snd_strerror(err));
      // Retries the same frames; samples and frames advance only on a successful write.
      continue;
    }
    // n counts frames, so the pointer moves n·channels samples: 100 stereo frames are 200 int16
    // values.
    samples += n * channels_;
    frames -= static_cast<int>(n);
  }
}

void Pcm::read(int16_t* samples, int frames) {
  while (frames > 0) {
    const snd_pcm_sframes_t n = snd_pcm_readi(pcm_, samples, static_cast<snd_pcm_uframes_t>(frames));
    if (n < 0) {
      const int err = snd_pcm_recover(pcm_, static_cast<int>(n), 1);
      if (err < 0) throw std::runtime_error(std::string("ALSA capture failed: ") + snd_strerror(err));
      continue;
    }
    samples += n * channels_;
    frames -= static_cast<int>(n);
  }
}

void Pcm::drain() { snd_pcm_drain(pcm_); }

}  // namespace tovak::alsa

#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

// What the speaker needs of FFmpeg, without FFmpeg: the file reader and
// decoder live in libspeaker_ffmpeg.so, loaded by the first play() of the
// process.

namespace tovak::device {

// One audio file opened for playback, decoded and resampled to the speaker's
// rate and channel count (interleaved S16).
class AudioDecoder {
 public:
  virtual ~AudioDecoder() = default;
  // Fills `out` with up to `frames` frames, fewer only at the end of the
  // file; -1 when the playback was called off. Throws when the file cannot
  // be read or decoded.
  virtual int pull(int16_t* out, int frames) = 0;
  // The end of the file was reached and every frame has been pulled.
  virtual bool drained() const = 0;
  // The playback took the file: from now on only cancel() calls it off.
  virtual void adopt() = 0;
  // Calls the playback off: a read in progress or the next one fails.
  virtual void cancel() = 0;
};

// What libspeaker_ffmpeg.so hands out (tovak_speaker_codecs()).
struct SpeakerCodecs {
  // Opens `path` for speaker `id`: only a regular file is opened, never
  // waited on; the open is called off once `generation` moves past `ticket`.
  // Throws std::runtime_error "speaker <id> cannot play '<path>': <reason>".
  AudioDecoder* (*open)(const std::string& id, const std::string& path, int rate, int channels,
                        const std::atomic<uint64_t>& generation, uint64_t ticket);
};

// Loads the library on first use; throws std::runtime_error when it cannot
// be loaded, or as SpeakerCodecs::open.
std::unique_ptr<AudioDecoder> openAudioDecoder(const std::string& id, const std::string& path, int rate, int channels,
                                               const std::atomic<uint64_t>& generation, uint64_t ticket);

}  // namespace tovak::device

#pragma once

#include <cstdint>
#include <memory>
#include <string>

// What the microphone needs of FFmpeg, without FFmpeg: its file writer lives
// in libmicrophone_ffmpeg.so, loaded by the first recording of the process.

namespace tovak::device::audio {

// An audio file being written (see AudioRecorder).
class AudioFile {
 public:
  virtual ~AudioFile() = default;
  virtual void open() = 0;
  virtual void write(const int16_t* samples, int frames) = 0;
  virtual void finish() = 0;
  virtual void discard() = 0;
  virtual const std::string& path() const = 0;
  virtual int sampleRate() const = 0;
  virtual double seconds() const = 0;
};

// What libmicrophone_ffmpeg.so hands out (tovak_microphone_codecs()).
struct MicrophoneCodecs {
  AudioFile* (*recorder)(const std::string& who, const std::string& path, int sample_rate, int channels);
};

// Loads the library on first use; throws std::runtime_error when it cannot
// be loaded, or with the recorder's own refusal.
std::unique_ptr<AudioFile> makeAudioFile(const std::string& who, const std::string& path, int sample_rate,
                                         int channels);

}  // namespace tovak::device::audio

#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "drivers/common/include/ffmpeg_raii.h"
#include "drivers/ffmpeg_microphone/include/audio_file.h"

namespace tovak::device::audio {

// Interleaved 16-bit audio encoded with libavcodec into the container the
// file's extension names (libavformat):
//   .wav  PCM 16-bit    .flac FLAC    .ogg  Vorbis    .opus Opus    .mp3 MP3
// Timestamps count the samples written, so time the caller leaves out (a
// paused recording) is left out of the file too.
//
// The file is written as "<path>.part" and renamed to the path by finish(),
// so a file at the path is always complete; a path that exists as anything
// but a regular file is refused, never followed or replaced.
//
// Part of libmicrophone_ffmpeg.so: the microphone makes one through makeAudioFile().
class AudioRecorder final : public AudioFile {
 public:
  // Checks the path and sets up the encoder; no file is touched yet, so a
  // caller can still refuse the recording for reasons of its own. Throws
  // std::runtime_error "<who> cannot record to '<path>': <reason>" when the
  // path is empty or holds a NUL byte, its extension names no supported
  // container, its folder does not exist, it is not a regular file, or the
  // encoder cannot take this rate and channel count.
  AudioRecorder(const std::string& who, const std::string& path, int sample_rate, int channels);
  // An unfinished file is removed.
  ~AudioRecorder() override;
  AudioRecorder(const AudioRecorder&) = delete;
  AudioRecorder& operator=(const AudioRecorder&) = delete;

  // Creates "<path>.part" and writes the container header; throws like the
  // constructor.
  void open() override;
  // Encodes `frames` frames; throws std::runtime_error when encoding or
  // writing fails.
  void write(const int16_t* samples, int frames) override;
  // Drains the encoder, writes the trailer, closes the file and renames it
  // to the path. On failure the file is removed and the reason thrown.
  void finish() override;
  // Closes and removes the unfinished file.
  void discard() override;

  const std::string& path() const override { return path_; }
  const std::string& partPath() const { return part_path_; }
  int sampleRate() const override { return sample_rate_; }
  // Seconds of audio in the file so far.
  double seconds() const override { return static_cast<double>(next_pts_) / sample_rate_; }

  // ".wav, .flac, .ogg, .opus, .mp3"
  static std::string supportedExtensions();

 private:
  [[noreturn]] void fail_(const std::string& reason) const;
  void writePackets_();
  void encodeFrame_(int frames);

  std::string who_;
  std::string path_;
  std::string part_path_;
  int sample_rate_;
  int channels_;

  tovak::ffmpeg::OutputFormatPtr out_;
  AVStream* stream_ = nullptr;
  tovak::ffmpeg::CodecContextPtr encoder_;
  // Interleaved S16 -> the encoder's sample format (same rate and layout).
  tovak::ffmpeg::SwrPtr converter_;
  tovak::ffmpeg::FramePtr frame_;
  tovak::ffmpeg::PacketPtr packet_;
  int frame_size_ = 0;
  bool pad_last_frame_ = false;
  int64_t next_pts_ = 0;
  // Samples not yet handed to the encoder.
  std::vector<int16_t> pending_;
  bool opened_ = false;
  bool done_ = false;  // finished or discarded
};

}  // namespace tovak::device::audio

// The entry point of libmicrophone_ffmpeg.so: the microphone reaches its
// file writer only through this table.

#include "drivers/ffmpeg_microphone/include/audio_file.h"
#include "drivers/ffmpeg_microphone/include/audio_recorder.h"

extern "C" const tovak::device::audio::MicrophoneCodecs* tovak_microphone_codecs() {
  using namespace tovak::device::audio;
  static const MicrophoneCodecs table{
      [](const std::string& who, const std::string& path, int sample_rate, int channels) -> AudioFile* {
        return new AudioRecorder(who, path, sample_rate, channels);
      },
  };
  return &table;
}

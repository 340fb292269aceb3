/*
 * Builds a microphone's audio file writer through the recorder factory that
 * libmicrophone_ffmpeg.so exports, keeping FFmpeg out of the caller.
 */
#include "drivers/ffmpeg_microphone/include/audio_file.h"

#include "utils/base/include/plugin.h"

namespace tovak::device::audio {

std::unique_ptr<AudioFile> makeAudioFile(const std::string& who, const std::string& path, int sample_rate,
                                         int channels) {
  const auto& codecs = tovak::pluginTable<MicrophoneCodecs>("libmicrophone_ffmpeg.so", "tovak_microphone_codecs",
                                                            reinterpret_cast<const void*>(&makeAudioFile), who);
  // Takes ownership of the recorder the library allocates with new; a refusal from its constructor
  // propagates as thrown.
  return std::unique_ptr<AudioFile>(codecs.recorder(who, path, sample_rate, channels));
}

}  // namespace tovak::device::audio

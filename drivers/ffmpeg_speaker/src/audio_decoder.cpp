/*
 * Opens one audio file for the speaker through the open entry of the FFmpeg decoder library,
 * loaded on first use through a plugin table, and hands the caller ownership of the decoder.
 */
#include "drivers/ffmpeg_speaker/include/audio_decoder.h"

#include "utils/base/include/plugin.h"

namespace tovak::device {

std::unique_ptr<AudioDecoder> openAudioDecoder(const std::string& id, const std::string& path, int rate, int channels,
                                               const std::atomic<uint64_t>& generation, uint64_t ticket) {
  const auto& codecs =
      tovak::pluginTable<SpeakerCodecs>("libspeaker_ffmpeg.so", "tovak_speaker_codecs",
                                        reinterpret_cast<const void*>(&openAudioDecoder), "speaker " + id);
  return std::unique_ptr<AudioDecoder>(codecs.open(id, path, rate, channels, generation, ticket));
}

}  // namespace tovak::device

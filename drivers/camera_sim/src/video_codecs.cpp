/*
 * Builds frame encoders and video-file recorders through a CameraCodecs table that
 * tovak::pluginTable takes from libcamera_ffmpeg.so under the symbol tovak_camera_codecs. Each
 * factory wraps the raw pointer the table returns in a unique_ptr, so the caller owns the result.
 */
#include "drivers/camera_sim/include/video_codecs.h"

#include "utils/base/include/plugin.h"

namespace tovak::device::sim {

namespace {

// `who`: the camera, or empty where the caller names it.
const CameraCodecs& codecs(const std::string& who) {
  return tovak::pluginTable<CameraCodecs>("libcamera_ffmpeg.so", "tovak_camera_codecs",
                                          reinterpret_cast<const void*>(&makeFrameEncoder), who);
}

}  // namespace

std::unique_ptr<FrameEncoder> makeFrameEncoder(const EncoderOptions& options) {
  // An encoder belongs to no camera, so the table is looked up with an empty name.
  return std::unique_ptr<FrameEncoder>(codecs("").encoder(options));
}

std::unique_ptr<VideoFile> makeVideoFile(const std::string& who, const std::string& path, int width, int height,
                                         int fps, int gop) {
  return std::unique_ptr<VideoFile>(codecs(who).recorder(who, path, width, height, fps, gop));
}

}  // namespace tovak::device::sim

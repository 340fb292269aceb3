// The entry point of libcamera_ffmpeg.so: the cameras reach the encoder and
// the recorder only through this table.

#include "drivers/camera_sim/include/h264_encoder.h"
#include "drivers/camera_sim/include/video_codecs.h"
#include "drivers/camera_sim/include/video_recorder.h"

extern "C" const tovak::device::sim::CameraCodecs* tovak_camera_codecs() {
  using namespace tovak::device::sim;
  static const CameraCodecs table{
      [](const EncoderOptions& options) -> FrameEncoder* { return new H264Encoder(options); },
      [](const std::string& who, const std::string& path, int width, int height, int fps, int gop) -> VideoFile* {
        return new VideoRecorder(who, path, width, height, fps, gop);
      },
  };
  return &table;
}

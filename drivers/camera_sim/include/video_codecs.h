#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <opencv2/core.hpp>

// What the cameras need of FFmpeg, without FFmpeg: the encoder of their
// streams and the writer of their recordings live in libcamera_ffmpeg.so,
// which is loaded by the first stream or recording of the process (FFmpeg's
// libraries would otherwise be loaded at every start, also when no camera is
// ever watched).

namespace tovak::device::sim {

struct EncoderOptions {
  int width = 640;
  int height = 480;
  int fps = 30;
  int gop = 30;
  bool global_header = false;
  int crf = 23;  // x264 constant rate factor: lower is better quality
};

// H.264 for live video: one image in, its Annex-B bytes out.
class FrameEncoder {
 public:
  virtual ~FrameEncoder() = default;
  // Encodes one image (CV_8UC3 BGR, or CV_8UC1 as luma) into `data`;
  // returns whether it is a key frame.
  virtual bool encodeToBytes(const cv::Mat& image, bool force_key, std::vector<uint8_t>& data) = 0;
};

// A video file being written (see VideoRecorder).
class VideoFile {
 public:
  virtual ~VideoFile() = default;
  virtual void write(const cv::Mat& bgr, double t) = 0;
  virtual void finish() = 0;
  virtual const std::string& path() const = 0;
  virtual int64_t framesWritten() const = 0;
};

// What libcamera_ffmpeg.so hands out (tovak_camera_codecs()).
struct CameraCodecs {
  FrameEncoder* (*encoder)(const EncoderOptions& options);
  VideoFile* (*recorder)(const std::string& who, const std::string& path, int width, int height, int fps, int gop);
};

// Both load the library on first use; they throw std::runtime_error when it
// cannot be loaded (the recorder's text names `who`; the encoder's caller
// names the camera itself), or with the text of the encoder or recorder.
std::unique_ptr<FrameEncoder> makeFrameEncoder(const EncoderOptions& options);
std::unique_ptr<VideoFile> makeVideoFile(const std::string& who, const std::string& path, int width, int height,
                                         int fps, int gop);

}  // namespace tovak::device::sim

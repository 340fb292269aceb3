#pragma once

#include <cstdint>
#include <functional>
#include <vector>

#include <opencv2/core.hpp>

#include "drivers/camera_sim/include/video_codecs.h"
#include "drivers/common/include/ffmpeg_raii.h"

namespace tovak::device::sim {

// libx264 through libavcodec, tuned for live video: preset ultrafast, tune
// zerolatency, no B-frames, one frame in gives one packet out. The key frame
// interval is `gop` frames; a key frame can also be forced for any frame.
//
// Stream mode (global_header false): Annex-B output with SPS/PPS repeated in
// front of every key frame, so a decoder can start at any key frame.
// File mode (global_header true): parameter sets go to the codec context's
// extradata, as MP4 and Matroska want them.
//
// Part of libcamera_ffmpeg.so: the cameras make one through makeFrameEncoder().
class H264Encoder final : public FrameEncoder {
 public:
  using Options = EncoderOptions;

  explicit H264Encoder(const Options& options);

  // Encodes one image: CV_8UC3 in BGR order, or CV_8UC1 used as luma with
  // neutral chroma (how depth travels). `pts` in units of 1/fps. `sink`
  // receives each packet produced (normally exactly one).
  void encode(const cv::Mat& image, int64_t pts, bool force_key, const std::function<void(AVPacket*)>& sink);
  // Drains the encoder at end of stream.
  void flush(const std::function<void(AVPacket*)>& sink);

  // Encodes one image into `data` (Annex B); returns whether it is a key frame.
  bool encodeToBytes(const cv::Mat& image, bool force_key, std::vector<uint8_t>& data) override;

  AVCodecContext* context() const { return ctx_.get(); }

  // Images encoded by every encoder of the process so far: what an idle
  // camera must not spend.
  static uint64_t imagesEncoded();

 private:
  void drain_(const std::function<void(AVPacket*)>& sink);

  Options opt_;
  tovak::ffmpeg::CodecContextPtr ctx_;
  tovak::ffmpeg::FramePtr frame_;
  tovak::ffmpeg::PacketPtr packet_;
  cv::Mat yuv_;
  int64_t next_pts_ = 0;
};

}  // namespace tovak::device::sim

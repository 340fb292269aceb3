#pragma once

#include <cstdint>
#include <string>

#include <opencv2/core.hpp>

#include "drivers/camera_sim/include/h264_encoder.h"
#include "drivers/camera_sim/include/video_codecs.h"
#include "drivers/common/include/ffmpeg_raii.h"

namespace tovak::device::sim {

// H.264 video written to a file through libavformat; the container follows
// the file name's extension (.mp4, .mkv, .mov, ... any muxer that takes
// H.264). The caller's clock sets the timestamps, so time it leaves out (a
// paused recording) is left out of the file too.
//
// The file is written under a temporary name beside the path
// ("<path>.XXXXXX.part", created exclusively) and renamed to the path by
// finish(); a path that exists as anything but a regular file (a symlink, a
// directory, a FIFO) is refused, never followed or replaced.
//
// Part of libcamera_ffmpeg.so: the cameras make one through makeVideoFile().
class VideoRecorder final : public VideoFile {
 public:
  // Opens the file and writes the container header. Throws std::runtime_error
  // with a text naming `who` and the path when the path is empty or holds a
  // NUL byte, the extension names no suitable container, the folder does not
  // exist, the path is not a regular file, or the file cannot be created.
  VideoRecorder(const std::string& who, const std::string& path, int width, int height, int fps, int gop);
  ~VideoRecorder() override;
  VideoRecorder(const VideoRecorder&) = delete;
  VideoRecorder& operator=(const VideoRecorder&) = delete;

  // One BGR frame (CV_8UC3, the size given at construction) shown `t`
  // seconds into the recording. Its timestamp is t rounded to the frame
  // grid (always after the previous one), so the file keeps real time even
  // when frames were dropped on a busy machine.
  void write(const cv::Mat& bgr, double t) override;
  // Drains the encoder, writes the trailer, closes the file and renames it
  // to the path; on failure the temporary file is removed. Idempotent.
  void finish() override;

  const std::string& path() const override { return path_; }
  int64_t framesWritten() const override { return frames_; }

 private:
  void writePacket_(AVPacket* p);
  void openTemporary_();
  void requireReplaceable_() const;
  void discard_();

  std::string who_;
  std::string path_;
  std::string temp_path_;  // empty once renamed or removed
  tovak::ffmpeg::OutputFormatPtr fmt_;
  AVStream* stream_ = nullptr;
  std::unique_ptr<H264Encoder> encoder_;
  int64_t frames_ = 0;
  int64_t last_pts_ = -1;
  int fps_ = 0;
  bool finished_ = false;
};

}  // namespace tovak::device::sim

// The V4L2 frame source, in a library of its own so that only a server with
// a camera on a real device pays for loading OpenCV's videoio.
#include <stdexcept>

#include <opencv2/imgproc.hpp>
#include <opencv2/videoio.hpp>

#include "drivers/camera_sim/include/frame_source.h"

namespace tovak::device::sim {

namespace {

// A continuous 8-bit three-channel image is returned as is, sharing its data; a non-continuous one
// is cloned. Grey and BGRA are converted, and any other channel count, or three channels of
// another depth, throws.
cv::Mat toBgr(const cv::Mat& m) {
  if (m.type() == CV_8UC3) return m.isContinuous() ? m : m.clone();
  cv::Mat out;
  if (m.channels() == 1)
    cv::cvtColor(m, out, cv::COLOR_GRAY2BGR);
  else if (m.channels() == 4)
    cv::cvtColor(m, out, cv::COLOR_BGRA2BGR);
  else
    throw std::runtime_error("unexpected capture format");
  return out;
}

class V4l2Source : public FrameSource {
 public:
  V4l2Source(const std::string& who, const std::string& device, int width, int height, int fps)
      : who_(who), device_(device) {
    if (!cap_.open(device, cv::CAP_V4L2)) {
      throw std::runtime_error(who + ": cannot open V4L2 device " + device);
    }
    // These are only requests; the size used is taken from the first frame read.
    cap_.set(cv::CAP_PROP_FRAME_WIDTH, width);
    cap_.set(cv::CAP_PROP_FRAME_HEIGHT, height);
    cap_.set(cv::CAP_PROP_FPS, fps);
    cv::Mat frame;
    if (!cap_.read(frame) || frame.empty()) {
      throw std::runtime_error(who + ": V4L2 device " + device + " delivers no frames");
    }
    // The first frame is kept so the first grab returns it instead of losing it.
    first_ = toBgr(frame);
    // H.264 in 4:2:0 needs even sizes: an odd edge row or column is dropped.
    w_ = first_.cols & ~1;
    h_ = first_.rows & ~1;
  }

  bool paced() const override { return true; }
  int width() const override { return w_; }
  int height() const override { return h_; }

  void grab(double, cv::Mat& color, cv::Mat* depth_mm) override {
    cv::Mat frame;
    // The stored frame is released once used, so later grabs read the device.
    if (!first_.empty()) {
      frame = first_;
      first_.release();
    } else if (!cap_.read(frame) || frame.empty()) {
      throw std::runtime_error(who_ + ": V4L2 device " + device_ + " stopped delivering frames");
    }
    cv::Mat bgr = toBgr(frame);
    // Crops to the even size fixed in the constructor and clones, so a 641 by 481 frame becomes
    // 640 by 480 with its own data.
    color = (bgr.cols == w_ && bgr.rows == h_) ? bgr : bgr(cv::Rect(0, 0, w_, h_)).clone();
    // This source has no depth, so the output is left empty.
    if (depth_mm) depth_mm->release();
  }

 private:
  std::string who_;
  std::string device_;
  cv::VideoCapture cap_;
  cv::Mat first_;
  int w_ = 0;
  int h_ = 0;
};

}  // namespace

// The C linkage keeps the name unmangled for lookup by symbol; the caller owns the returned
// object.
extern "C" FrameSource* tovak_open_v4l2_source(const std::string& who, const std::string& device, int width, int height,
                                               int fps) {
  return new V4l2Source(who, device, width, height, fps);
}

}  // namespace tovak::device::sim

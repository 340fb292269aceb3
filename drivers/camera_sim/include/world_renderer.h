#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <opencv2/core.hpp>

#include "devices/camera/abstract_camera.h"
#include "drivers/camera_sim/include/frame_source.h"
#include "drivers/common/include/sim_world.h"

namespace tovak::device::sim {

// Draws the shared world as a pinhole camera sees it: a room (floor, walls,
// ceiling) and the world's solids, ray cast inside each solid's screen box,
// so the cost follows the pixels the solids cover. Colour and depth come
// from the same rays: depth is the distance along the optical axis.
class WorldRenderer {
 public:
  WorldRenderer(int width, int height, const Rs2Intrinsics& k);

  // The room seen from `camera` (optical frame in PELVIS_S): colour CV_8UC3
  // (BGR) and z CV_32FC1 in metres; both (re)allocated.
  void drawRoom(const Eigen::Isometry3d& camera, double floor, cv::Mat& color, cv::Mat& z) const;
  // Draws `solids` over colour and z where they are nearer.
  void drawSolids(const Eigen::Isometry3d& camera, const std::vector<tovak::sim::Solid>& solids, cv::Mat& color,
                  cv::Mat& z) const;

 private:
  int width_;
  int height_;
  Rs2Intrinsics k_;
};

// A camera's frames from the world: rendered from the camera's mount, with
// the mount's sensor noise. What stands still is drawn once and kept while
// the camera does not move; the whole picture is kept while nothing moves,
// so a still scene costs only the noise.
class WorldSource : public FrameSource {
 public:
  WorldSource(std::shared_ptr<tovak::sim::World> world, std::string camera, int width, int height,
              const Rs2Intrinsics& k);
  bool paced() const override { return false; }
  int width() const override { return width_; }
  int height() const override { return height_; }
  void grab(double t, cv::Mat& color, cv::Mat* depth_mm) override;

 private:
  std::shared_ptr<tovak::sim::World> world_;
  std::string camera_;
  // The loop and an image call may grab at once; the caches are one.
  std::mutex mtx_;
  int width_;
  int height_;
  int noise_;
  int depth_noise_;
  WorldRenderer renderer_;
  tovak::sim::World::View view_;
  // What stands still, from the pose it was drawn from.
  bool have_fixed_ = false;
  Eigen::Matrix4d fixed_pose_ = Eigen::Matrix4d::Zero();
  uint64_t fixed_key_ = 0;
  cv::Mat fixed_color_, fixed_z_;
  // The whole picture, without noise.
  bool have_full_ = false;
  uint64_t moving_key_ = 0;
  cv::Mat full_color_, full_z_;
  cv::Mat full_mm_;
  // Noise, drawn once; each frame reads it from a random offset.
  std::vector<int8_t> color_noise_;
  std::vector<int8_t> depth_noise_table_;
  uint32_t draw_ = 0x12345678u;
};

}  // namespace tovak::device::sim

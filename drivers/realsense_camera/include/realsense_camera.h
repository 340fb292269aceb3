#pragma once

#include "drivers/camera_sim/include/simulated_camera.h"
#include "tovak/config/camera_config/camera_config.pb.h"

namespace tovak::device {

// Simulated RealSense depth camera: colour (CV_8UC3, BGR) and aligned depth
// (CV_16UC1, millimetres along the optical axis) rendered from the same
// synthetic scene, so they agree pixel for pixel and share one set of
// intrinsics. get3DPointFromPixel deprojects through them (metres).
// Settings (attribute, record field and updateParams parameter): width 640,
// height 480, fps 30, gop 30, hfov 69 degrees, serial "" (informational);
// color_pixel_type, depth_pixel_type and empty_image shape the single images
// (attribute and updateParams).
class RealsenseCamera : public sim::SimulatedCamera {
 public:
  // `clock` drives the frame loop and stamps the frames (the steady clock
  // unless a test brings its own). A camera the `world` places shows it from
  // its mount (the installed world unless a test brings its own).
  explicit RealsenseCamera(const XmlNode& cfg,
                           std::shared_ptr<tovak::sim::SimClock> clock = tovak::sim::SimClock::steady(),
      std::shared_ptr<tovak::sim::World> world = tovak::sim::World::installed());
  explicit RealsenseCamera(const tovak::config::RealSenseCameraConfig& cfg,
                           std::shared_ptr<tovak::sim::SimClock> clock = tovak::sim::SimClock::steady(),
      std::shared_ptr<tovak::sim::World> world = tovak::sim::World::installed());
  ~RealsenseCamera() override = default;
};

}  // namespace tovak::device

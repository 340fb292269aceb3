#pragma once

#include "drivers/camera_sim/include/simulated_camera.h"
#include "tovak/config/camera_config/camera_config.pb.h"

namespace tovak::device {

// Simulated UVC colour camera: colour images (CV_8UC3, BGR) of the synthetic
// scene, or of a real V4L2 device when the `device` setting names one; no
// depth (the depth calls are refused). Settings (attribute, record field and
// updateParams parameter): width 640, height 480, fps 30, gop 30, hfov 60
// degrees, device "" (empty = synthetic scene); color_pixel_type and
// empty_image shape the single images (attribute and updateParams).
class UVCCamera : public sim::SimulatedCamera {
 public:
  // `clock` drives the frame loop and stamps the frames (the steady clock
  // unless a test brings its own). A camera the `world` places shows it from
  // its mount (the installed world unless a test brings its own).
  explicit UVCCamera(const XmlNode& cfg, std::shared_ptr<tovak::sim::SimClock> clock = tovak::sim::SimClock::steady(),
      std::shared_ptr<tovak::sim::World> world = tovak::sim::World::installed());
  explicit UVCCamera(const tovak::config::UVCCameraConfig& cfg,
                     std::shared_ptr<tovak::sim::SimClock> clock = tovak::sim::SimClock::steady(),
      std::shared_ptr<tovak::sim::World> world = tovak::sim::World::installed());
  ~UVCCamera() override = default;
};

}  // namespace tovak::device

/*
 * Builds a UVC camera on the simulated camera, with traits of no depth, a device setting and a
 * 60-degree default field of view; the record constructor passes each nonzero size, rate and gop
 * field through setFromRecord_.
 */
#include "drivers/uvc_camera/include/uvc_camera.h"

namespace tovak::device {

namespace {
sim::CameraTraits uvcTraits() {
  sim::CameraTraits t;
  t.has_depth = false;
  t.device_setting = true;
  t.default_hfov = 60.0;
  return t;
}

}  // namespace

UVCCamera::UVCCamera(const XmlNode& cfg, std::shared_ptr<tovak::sim::SimClock> clock,
    std::shared_ptr<tovak::sim::World> world)
    : SimulatedCamera(cfg, uvcTraits(), std::move(clock), std::move(world)) {}

UVCCamera::UVCCamera(const tovak::config::UVCCameraConfig& cfg, std::shared_ptr<tovak::sim::SimClock> clock,
    std::shared_ptr<tovak::sim::World> world)
    : SimulatedCamera(cfg.id(), uvcTraits(), std::move(clock), std::move(world)) {
  // Zero is a field the record leaves out.
  if (cfg.width() != 0) setFromRecord_("width", cfg.width());
  if (cfg.height() != 0) setFromRecord_("height", cfg.height());
  if (cfg.fps() != 0) setFromRecord_("fps", cfg.fps());
  if (cfg.gop() != 0) setFromRecord_("gop", cfg.gop());
  // Unlike the numeric fields, the device is passed even when empty, since no zero test guards it.
  setFromRecord_("device", cfg.device());
}

}  // namespace tovak::device

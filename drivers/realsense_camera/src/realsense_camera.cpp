/*
 * RealsenseCamera is a SimulatedCamera given depth output, a serial setting and a 69-degree
 * default horizontal field of view. The XML constructor hands the whole node to the base. The
 * record constructor passes only the id and then applies the record's fields one by one.
 */
#include "drivers/realsense_camera/include/realsense_camera.h"

namespace tovak::device {

namespace {
sim::CameraTraits realsenseTraits() {
  sim::CameraTraits t;
  t.has_depth = true;
  t.serial_setting = true;
  t.default_hfov = 69.0;
  return t;
}

}  // namespace

RealsenseCamera::RealsenseCamera(const XmlNode& cfg, std::shared_ptr<tovak::sim::SimClock> clock,
    std::shared_ptr<tovak::sim::World> world)
    : SimulatedCamera(cfg, realsenseTraits(), std::move(clock), std::move(world)) {}

RealsenseCamera::RealsenseCamera(const tovak::config::RealSenseCameraConfig& cfg,
                                 std::shared_ptr<tovak::sim::SimClock> clock,
    std::shared_ptr<tovak::sim::World> world)
    : SimulatedCamera(cfg.id(), realsenseTraits(), std::move(clock), std::move(world)) {
  // Zero is a field the record leaves out.
  if (cfg.width() != 0) setFromRecord_("width", cfg.width());
  if (cfg.height() != 0) setFromRecord_("height", cfg.height());
  if (cfg.fps() != 0) setFromRecord_("fps", cfg.fps());
  if (cfg.gop() != 0) setFromRecord_("gop", cfg.gop());
  // Unlike the numeric fields, the serial is applied even when it is empty.
  setFromRecord_("serial", cfg.serial());
}

}  // namespace tovak::device

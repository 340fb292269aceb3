#pragma once

#include <memory>
#include <sstream>
#include <string>

#include "common/utils/xml_parser/xml_parser.h"
#include "drivers/common/include/sim_clock.h"
#include "drivers/realsense_camera/include/realsense_camera.h"
#include "drivers/uvc_camera/include/uvc_camera.h"

namespace tovak::test {

inline XmlNode xmlElement(const std::string& text) {
  std::istringstream in(text);
  return XmlNode(in);
}

// An initialised camera built from `<Kind id="..." attrs/>`, on `clock`
// (the steady clock when none is given).
template <class Camera>
std::shared_ptr<Camera> makeCamera(const std::string& id, const std::string& attrs = "",
                                   std::shared_ptr<tovak::sim::SimClock> clock = nullptr) {
  auto cam = std::make_shared<Camera>(xmlElement("<Camera id=\"" + id + "\" " + attrs + "/>"), clock);
  cam->init();
  return cam;
}

// One frame period of a camera running at `fps`, as the clock counts it.
inline tovak::sim::SimClock::duration framePeriod(int fps) {
  return std::chrono::duration_cast<tovak::sim::SimClock::duration>(std::chrono::duration<double>(1.0 / fps));
}

// The text of the exception `f` throws ("" when it throws none).
template <class F>
std::string thrownText(F&& f) {
  try {
    f();
  } catch (const std::exception& e) {
    return e.what();
  }
  return "";
}

}  // namespace tovak::test

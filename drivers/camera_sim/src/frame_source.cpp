#include "drivers/camera_sim/include/frame_source.h"

#include "utils/base/include/file_kind.h"
#include "utils/base/include/plugin.h"

#include <sys/stat.h>

#include <stdexcept>

namespace tovak::device::sim {

std::shared_ptr<FrameSource> openV4l2Source(const std::string& who, const std::string& device, int width, int height,
                                            int fps) {
  struct stat st {};
  if (::stat(device.c_str(), &st) != 0) {
    throw std::runtime_error(who + ": V4L2 device " + device + " does not exist");
  }
  // A capture device is a character device; anything else (a FIFO would
  // block the open for ever) is refused before it is opened.
  if (!S_ISCHR(st.st_mode)) {
    const char* kind = tovak::specialFileKind(st.st_mode);
    throw std::runtime_error(who + ": V4L2 device " + device + " is " + (kind ? kind : "a regular file") +
                             ", not a character device");
  }
  using Open = FrameSource* (*)(const std::string&, const std::string&, int, int, int);
  // Loaded once and kept: sources made by it live in the cameras.
  static const tovak::PluginSymbol library = tovak::loadPluginSymbol("libcamera_v4l2.so", "tovak_open_v4l2_source",
                                                                     reinterpret_cast<const void*>(&openV4l2Source));
  if (library.address == nullptr) {
    throw std::runtime_error(who + ": cannot open V4L2 device " + device +
                             ": the V4L2 capture library libcamera_v4l2.so cannot be loaded (" + library.error + ")");
  }
  const auto open = reinterpret_cast<Open>(library.address);
  return std::shared_ptr<FrameSource>(open(who, device, width, height, fps));
}

}  // namespace tovak::device::sim

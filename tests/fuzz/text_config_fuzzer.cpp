// Feeds arbitrary bytes to the reader of one driver configuration file (the
// camera file, or the hand file when built with TOVAK_FUZZ_DEXHAND) through
// the flag that names it, exactly as the registry reads it at start-up.
// A file that does not parse is an expected outcome; the reader must still
// return, and whatever it returns must be a usable message.

#include <glog/logging.h>
#include <google/protobuf/stubs/logging.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <string>

#include "common/utils/config_helper/include/config_helper.h"
#include "drivers/common/include/config_flags.h"

namespace {

int g_fd = -1;
std::string g_path;

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  // The reader and protobuf's parser log every parse error; the lines are
  // still formatted, only not written.
  FLAGS_minloglevel = 3;
  google::protobuf::SetLogHandler([](google::protobuf::LogLevel, const char*, int, const std::string&) {});
  g_fd = memfd_create("tovak_fuzz_config", 0);
  if (g_fd < 0) __builtin_trap();
  g_path = "/proc/self/fd/" + std::to_string(g_fd);
#ifdef TOVAK_FUZZ_DEXHAND
  FLAGS_dexhand_config_file = g_path;
#else
  FLAGS_camera_config_file = g_path;
#endif
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (ftruncate(g_fd, 0) != 0) __builtin_trap();
  size_t done = 0;
  while (done < size) {
    const ssize_t n = pwrite(g_fd, data + done, size - done, static_cast<off_t>(done));
    if (n <= 0) __builtin_trap();
    done += static_cast<size_t>(n);
  }
#ifdef TOVAK_FUZZ_DEXHAND
  tovak::config::DexHandConfig config;
  const bool ok = tovak::ConfigHelper::getDexHandsConfig(config);
  for (const auto& hand : config.rh56dftp_dexhands()) (void)hand.ShortDebugString();
#else
  tovak::config::CameraConfig config;
  const bool ok = tovak::ConfigHelper::getCamerasConfig(config);
  for (const auto& cam : config.uvc_cameras()) (void)cam.ShortDebugString();
  for (const auto& cam : config.realsense_cameras()) (void)cam.ShortDebugString();
#endif
  // An empty file is a valid, empty configuration.
  if (size == 0 && !ok) __builtin_trap();
  (void)config.ByteSizeLong();
  return 0;
}

#pragma once

#include <string>

#include "utils/base/include/device_error.h"

namespace tovak::service {

// A path from a client is handed to the C library, which would silently cut
// it at an embedded NUL ("a.wav\0junk" names "a.wav"). Throws
// tovak::InvalidArgument naming the request field and the byte's offset.
inline void refuseNulInPath(const char* field, const std::string& path) {
  const auto nul = path.find('\0');
  if (nul == std::string::npos) return;
  throw InvalidArgument("", std::string(field) + " contains a NUL byte at offset " + std::to_string(nul));
}

}  // namespace tovak::service

#pragma once

#include <dlfcn.h>
#include <unistd.h>

#include <initializer_list>
#include <string>

namespace tovak {

// Opens a library installed beside the calling binary's own libraries, or
// returns nullptr. A plain dlopen(name) finds it through the caller's
// RUNPATH; under a sanitizer, whose runtime intercepts dlopen, the caller is
// the runtime and the RUNPATH is not searched, so the directory of the object
// holding `anchor` (a function of the caller), its ../lib, and the program's
// ../lib are tried too.
inline void* openPlugin(const char* name, const void* anchor) {
  if (void* h = ::dlopen(name, RTLD_NOW | RTLD_LOCAL)) return h;
  const auto dirOf = [](const std::string& path) {
    const auto slash = path.rfind('/');
    return slash == std::string::npos ? std::string(".") : path.substr(0, slash);
  };
  std::string object_dir = ".";
  Dl_info info{};
  if (::dladdr(anchor, &info) != 0 && info.dli_fname != nullptr) object_dir = dirOf(info.dli_fname);
  std::string program_dir = ".";
  char exe[4096];
  const ssize_t n = ::readlink("/proc/self/exe", exe, sizeof exe - 1);
  if (n > 0) program_dir = dirOf(std::string(exe, static_cast<size_t>(n)));
  for (const std::string& dir : {object_dir, object_dir + "/../lib", program_dir + "/../lib"}) {
    if (void* h = ::dlopen((dir + "/" + name).c_str(), RTLD_NOW | RTLD_LOCAL)) return h;
  }
  return nullptr;
}

}  // namespace tovak

#pragma once

#include <dlfcn.h>
#include <unistd.h>

#include <initializer_list>
#include <stdexcept>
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

// A function a plugin exports, or why it could not be had (the loader's
// own words). The library stays loaded for the rest of the process: what it
// made lives on in its callers.
struct PluginSymbol {
  void* address = nullptr;
  std::string error;
};

inline PluginSymbol loadPluginSymbol(const char* library, const char* symbol, const void* anchor) {
  PluginSymbol s;
  if (void* lib = openPlugin(library, anchor)) s.address = ::dlsym(lib, symbol);
  if (s.address == nullptr) {
    const char* why = ::dlerror();
    s.error = why ? why : std::string(library) + " not found";
  }
  return s;
}

// The table of functions a plugin hands out through `symbol` (an
// `extern "C" const Table* symbol()`), loaded by the first caller and kept.
// Code that needs heavy libraries only for some operations lives in such a
// plugin, so the process starts without them and the first such operation
// pays the load once. Throws std::runtime_error("<who>: <library> cannot be
// loaded (<reason>)") when it cannot be had; `who` names the device the load
// was for ("speaker front"), or is empty when the caller names it itself.
template <class Table>
const Table& pluginTable(const char* library, const char* symbol, const void* anchor, const std::string& who) {
  struct Loaded {
    const Table* table = nullptr;
    std::string error;
  };
  static const Loaded loaded = [&] {
    Loaded l;
    const PluginSymbol s = loadPluginSymbol(library, symbol, anchor);
    if (s.address != nullptr) l.table = reinterpret_cast<const Table* (*)()>(s.address)();
    if (l.table == nullptr) l.error = s.error.empty() ? std::string(symbol) + " gave no table" : s.error;
    return l;
  }();
  if (loaded.table == nullptr) {
    throw std::runtime_error((who.empty() ? std::string() : who + ": ") + library + " cannot be loaded (" +
                             loaded.error + ")");
  }
  return *loaded.table;
}

}  // namespace tovak

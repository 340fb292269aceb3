#pragma once

// What the load clients of bench/ (the side-by-side benchmark and the soak)
// share beside the client core (channels, requests): medians, the server's
// resources read from /proc, and "--name value" arguments.

#include <dirent.h>
#include <sys/types.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "common/client/client_core.h"

namespace tovak::bench {

// NaN for no values.
inline double median(std::vector<double> v) {
  if (v.empty()) return NAN;
  std::sort(v.begin(), v.end());
  return v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

struct ProcessUsage {
  double rss_mb = 0;
  int threads = 0;
  int fds = 0;
};

// False when the process is gone.
inline bool readUsage(pid_t pid, ProcessUsage& u) {
  const std::string proc = "/proc/" + std::to_string(pid);
  std::ifstream status(proc + "/status");
  if (!status) return false;
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmRSS:", 0) == 0) u.rss_mb = std::atof(line.c_str() + 6) / 1024.0;
    if (line.rfind("Threads:", 0) == 0) u.threads = std::atoi(line.c_str() + 8);
  }
  DIR* d = opendir((proc + "/fd").c_str());
  if (d == nullptr) return false;
  u.fds = 0;
  while (dirent* e = readdir(d)) {
    if (e->d_name[0] != '.') u.fds++;
  }
  closedir(d);
  return true;
}

// "--name value" pairs, each handed to its setter; false on an unknown name
// or a name without a value.
inline bool parseOptions(int argc, char** argv,
                         const std::map<std::string, std::function<void(const std::string&)>>& setters) {
  if (argc % 2 == 0) return false;
  for (int i = 1; i + 1 < argc; i += 2) {
    const auto it = setters.find(argv[i]);
    if (it == setters.end()) return false;
    it->second(argv[i + 1]);
  }
  return true;
}

}  // namespace tovak::bench

#pragma once

// What the load clients of bench/ (the side-by-side benchmark and the soak)
// share: their loopback channels, requests carrying a device id, medians,
// the server's resources read from /proc, and "--name value" arguments.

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

#include <grpcpp/grpcpp.h>

namespace tovak::bench {

// A channel to 127.0.0.1:port that takes responses of any size. Channels
// given different `connection` numbers get a connection each; gRPC would
// otherwise share one subchannel among equal channels.
inline std::shared_ptr<grpc::Channel> loopbackChannel(int port, int connection) {
  grpc::ChannelArguments args;
  args.SetMaxReceiveMessageSize(-1);
  args.SetInt("tovak.bench.connection", connection);
  return grpc::CreateCustomChannel("127.0.0.1:" + std::to_string(port), grpc::InsecureChannelCredentials(), args);
}

template <class Req>
Req withId(const char* id) {
  Req r;
  r.mutable_header()->set_device_id(id);
  return r;
}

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

// What the INFO line a handler writes on entry costs: thread CPU time per
// line through the server's own logger set-up (file plus buffered copy on
// standard error), from one thread and from eight at once, and what glog
// spends building a line that the level then drops. Figures only.
//   build/bench/log_bench [--lines N]
#include <fcntl.h>
#include <glog/logging.h>
#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "service/grpc/include/grpc_handler.h"
#include "utils/base/include/logger.h"
#include "common/utils/xml_parser/xml_parser.h"

namespace {

double threadCpuUs() {
  timespec t{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) * 1e6 + static_cast<double>(t.tv_nsec) / 1e3;
}

double wallUs() {
  timespec t{};
  clock_gettime(CLOCK_MONOTONIC, &t);
  return static_cast<double>(t.tv_sec) * 1e6 + static_cast<double>(t.tv_nsec) / 1e3;
}

// CPU per line of one thread writing `lines` lines.
double linesCpu(int lines) {
  const std::string id = "left_hand";
  const double t0 = threadCpuUs();
  for (int i = 0; i < lines; ++i) tovak::service::logCall("gRPCDexHandServiceImpl", "GetStatus", id);
  return (threadCpuUs() - t0) / lines;
}

}  // namespace

int main(int argc, char** argv) {
  int lines = 200000;
  for (int i = 1; i + 1 < argc; i += 2) {
    if (std::strcmp(argv[i], "--lines") == 0) lines = std::max(1, std::atoi(argv[i + 1]));
  }
  const std::filesystem::path dir = std::filesystem::temp_directory_path() / ("log_bench." + std::to_string(getpid()));
  std::istringstream xml("<Config><Logger dir=\"" + dir.string() + "\"/></Config>");
  if (!initLogger(XmlNode(xml).getChild("Logger"))) return 1;
  // Standard error is the copy glog writes; it goes to /dev/null here so the
  // terminal does not set the pace (the server's goes to a file or a pipe).
  const int null = open("/dev/null", O_WRONLY);
  if (null < 0 || dup2(null, STDERR_FILENO) < 0) return 1;

  std::printf("log_bench: %d lines per measurement, logs in %s\n", lines, dir.c_str());
  for (int round = 0; round < 3; ++round) {
    std::printf("  1 thread:           %.2f us CPU per line\n", linesCpu(lines));
  }
  for (int round = 0; round < 3; ++round) {
    constexpr int kThreads = 8;
    std::vector<double> cpu(kThreads);
    std::vector<std::thread> threads;
    const double w0 = wallUs();
    for (int t = 0; t < kThreads; ++t) threads.emplace_back([&, t] { cpu[t] = linesCpu(lines / kThreads); });
    for (auto& t : threads) t.join();
    const double wall = wallUs() - w0;
    double sum = 0;
    for (double c : cpu) sum += c;
    std::printf("  8 threads at once:  %.2f us CPU per line, %.0f lines/s\n", sum / kThreads, lines / wall * 1e6);
  }
  FLAGS_minloglevel = google::GLOG_WARNING;
  std::printf("  below the level:    %.2f us CPU per line (glog builds the line, then drops it)\n", linesCpu(lines));
  google::ShutdownGoogleLogging();
  std::filesystem::remove_all(dir);
  return 0;
}

#include <libgen.h>
#include <malloc.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <exception>
#include <iostream>
#include <string>

#include <glog/logging.h>

#include "common/utils/xml_parser/xml_parser.h"
#include "main/run_server.h"
#include "main/server_runner.h"
#include "utils/base/include/logger.h"

namespace {

// A FATAL line ends start-up on a configuration error (a duplicate id, an
// unknown driver type): that is the operator's mistake, not a crash, so the
// process ends with status 1 and without glog's abort and stack dump. glog
// writes the line to the files and standard error before it hands it to the
// sinks, and prints its stack dump only after them, so the sink is where the
// process can still leave quietly.
// Ends the process at once, as _exit does. The FATAL line can come from inside
// a once-initialiser (the registry's constructor); ThreadSanitizer's _exit
// hook then reports the unfinished initialiser instead of letting the status
// through, so the exit goes to the kernel directly.
[[noreturn]] void exitNow(int status) {
  syscall(SYS_exit_group, status);
  _exit(status);  // not reached
}

class ExitOnFatal : public google::LogSink {
 public:
  void send(google::LogSeverity severity, const char*, const char*, int, const struct ::tm*, const char*,
            size_t) override {
    if (severity != google::GLOG_FATAL) return;
    // glog holds its own lock here; the unlocked flush is the one usable.
    google::FlushLogFilesUnsafe(google::GLOG_INFO);
    // Standard error is buffered (see initLogger); exitNow skips stdio's own flush.
    std::fflush(stderr);
    exitNow(1);
  }
};

[[noreturn]] void exitOnFailure() {
  std::fflush(stderr);
  exitNow(1);
}

}  // namespace

int main(int argc, char** argv) {
  // Before anything else: a SIGHUP now (reading the configuration, starting
  // devices) waits for the signal thread of runServer, which reloads the
  // security settings, instead of ending the process.
  holdReloadSignal();
  // Image replies are several MB each. With glibc's default, adaptive
  // thresholds such a buffer is mapped or trimmed when freed and page-faulted
  // in again on the next call, which doubles the time of a 1280x720 reply.
  // Pinned, they are served from the heap and reused; memory goes back to the
  // system when a camera's last stream or recording ends (malloc_trim).
  mallopt(M_MMAP_THRESHOLD, 32 << 20);
  mallopt(M_TRIM_THRESHOLD, 64 << 20);
  std::string config_path;
  if (argc == 1) {
    char exe[4096];
    std::memset(exe, 0, sizeof exe);
    // One byte is kept back so the path stays NUL-terminated even when the
    // link fills the buffer.
    if (readlink("/proc/self/exe", exe, sizeof exe - 1) < 0) {
      std::cerr << "Failed to read /proc/self/exe" << std::endl;
      return 1;
    }
    config_path = std::string(dirname(exe)) + "/config/pelmo_robot.xml";
    std::cout << "Using default config path: " << config_path << std::endl;
  } else if (argc == 2) {
    config_path = argv[1];
  }

  XmlNode root;
  try {
    root = XmlNode(config_path);
  } catch (const std::exception& e) {
    std::cerr << "Failed to load configuration file '" << config_path << "': " << e.what() << std::endl;
    return 1;
  }
  if (root.getNodeName().empty()) {
    std::cerr << "Configuration file '" << config_path << "' holds no XML element" << std::endl;
    return 1;
  }
  if (!root.hasChild("Logger")) {
    std::cerr << "Configuration file '" << config_path << "' has no Logger element" << std::endl;
    return 1;
  }
  {
    XmlNode logger = root.getChild("Logger");
    initLogger(logger);
  }
  static ExitOnFatal exit_on_fatal;
  google::AddLogSink(&exit_on_fatal);
  // Should a FATAL line ever bypass the sink, still no abort.
  google::InstallFailureFunction(&exitOnFailure);

  const int status = runServer(root, config_path);
  google::RemoveLogSink(&exit_on_fatal);
  google::ShutdownGoogleLogging();
  return status;
}

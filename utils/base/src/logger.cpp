#include "utils/base/include/logger.h"

#include <glog/logging.h>
#include <pthread.h>
#include <pwd.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <utility>

namespace {

constexpr std::pair<std::string_view, int> kLevels[] = {
    {"info", google::GLOG_INFO},
    {"warn", google::GLOG_WARNING},
    {"error", google::GLOG_ERROR},
    {"fatal", google::GLOG_FATAL},
};

// Who glog names in its log files, found the way glog finds it.
std::string userName() {
  if (const char* user = std::getenv("USER"); user != nullptr) return user;
  struct passwd pw {};
  struct passwd* found = nullptr;
  char buf[1024];
  if (getpwuid_r(geteuid(), &pw, buf, sizeof buf, &found) == 0 && found != nullptr && *found->pw_name != '\0') {
    return found->pw_name;
  }
  return "invalid-user";
}

std::string hostName() {
  struct utsname u {};
  return uname(&u) == 0 ? u.nodename : "(unknown)";
}

// glog 0.6's log cleaner recognises only files whose destination was set
// explicitly; with the default naming it deletes nothing. So the destination
// is set to exactly the name glog would have chosen itself
// ("<dir>/tovak_es.<host>.<user>.log.<SEVERITY>."), and the cleaner then
// finds this program's old files in that directory.
void setLogDestinations(const std::string& dir) {
  const std::string base = dir + "/tovak_es." + hostName() + "." + userName() + ".log.";
  for (int severity = google::GLOG_INFO; severity < google::NUM_SEVERITIES; ++severity) {
    google::SetLogDestination(severity, (base + google::GetLogSeverityName(severity) + ".").c_str());
  }
}

// The copy of each line on standard error. glog writes it with one fwrite
// to stderr while holding the lock every logging thread shares; stderr being
// unbuffered, that is a write(2) per line under the lock, and with many
// clients logging a line per call they queue on it. So stderr gets a buffer
// and this sink (called under the same lock, after the write) has it
// flushed: at once for WARNING and above (and before a FATAL aborts), within
// kBatch by a thread of its own for INFO. No line is dropped or altered and
// the order is kept; std::cerr still flushes itself, and exit() flushes the
// rest. The thread sleeps while nothing is logged.
class StderrFlusher final : public google::LogSink {
 public:
  static constexpr auto kBatch = std::chrono::milliseconds(20);

  StderrFlusher() {
    // The thread takes no signal: the server waits for its shutdown signals
    // with them blocked in every thread, and this one starts before that.
    sigset_t all, previous;
    sigfillset(&all);
    pthread_sigmask(SIG_SETMASK, &all, &previous);
    std::thread([this] { run(); }).detach();
    pthread_sigmask(SIG_SETMASK, &previous, nullptr);
  }

  using google::LogSink::send;
  void send(google::LogSeverity severity, const char*, const char*, int, const google::LogMessageTime&, const char*,
            size_t) override {
    if (severity >= google::GLOG_WARNING) {
      std::fflush(stderr);
      return;
    }
    if (!pending_.exchange(true)) {
      std::lock_guard<std::mutex> lock(mutex_);
      wake_.notify_one();
    }
  }

 private:
  [[noreturn]] void run() {
    for (;;) {
      {
        std::unique_lock<std::mutex> lock(mutex_);
        wake_.wait(lock, [this] { return pending_.load(); });
      }
      std::this_thread::sleep_for(kBatch);
      // Cleared before the flush: a line written meanwhile is either in
      // this flush or sets the flag again.
      pending_ = false;
      std::fflush(stderr);
    }
  }

  std::atomic<bool> pending_{false};
  std::mutex mutex_;
  std::condition_variable wake_;
};

void bufferStderrCopy() {
  static char buffer[1 << 16];
  std::setvbuf(stderr, buffer, _IOFBF, sizeof buffer);
  // Lives as long as the process (its thread runs to the end), held here so
  // leak checkers see it reachable after glog drops its list of sinks.
  static StderrFlusher* const flusher = new StderrFlusher;
  google::AddLogSink(flusher);
}

}  // namespace

bool initLogger(const XmlNode& cfg) {
  // glog must be initialised before any flag is set or line logged; a second
  // InitGoogleLogging would abort the process, so only the first call (and
  // only if nobody else did it) initialises.
  static std::once_flag glog_initialised;
  std::call_once(glog_initialised, [] {
    if (!google::IsGoogleLoggingInitialized()) google::InitGoogleLogging("tovak_es");
  });

  // A configuration without a Logger element hands us a node that refers to
  // no element (every parsed element has a name): nothing to read from it.
  const std::string dir = cfg.getNodeName().empty() ? std::string() : cfg.getAttrString("dir");
  if (dir.empty()) {
    std::cerr << "Error: no directory specified" << std::endl;
    return false;
  }
  if (access(dir.c_str(), F_OK) != 0 && mkdir(dir.c_str(), 0755) != 0) {
    std::cerr << "Failed to create directory: " << dir << std::endl;
    return false;
  }
  FLAGS_log_dir = dir;

  const std::string level = cfg.getAttrDefault("level", "info");
  for (const auto& [word, severity] : kLevels) {
    if (level == word) FLAGS_minloglevel = severity;
  }

  FLAGS_logbufsecs = cfg.getAttrDefault("bufSize", 5);
  // The glog flag is unsigned; the atoi result is stored as converted, unchecked.
  FLAGS_max_log_size = static_cast<std::uint32_t>(cfg.getAttrDefault("logSize", 1024));
  FLAGS_logtostderr = false;
  FLAGS_alsologtostderr = true;
  static std::once_flag stderr_buffered;
  std::call_once(stderr_buffered, bufferStderrCopy);

  setLogDestinations(dir);
  const int retention_days = cfg.getAttrDefault("retentionDays", kDefaultRetentionDays);
  if (retention_days > 0) {
    google::EnableLogCleaner(static_cast<unsigned int>(retention_days));
  } else {
    google::DisableLogCleaner();
  }
  return true;
}

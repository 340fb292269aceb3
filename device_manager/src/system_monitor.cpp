/*
 * Samples host CPU load and temperature, disk use and memory use from configurable sources into
 * one SystemStatus. getStatus runs the three readers under a process-wide lock and copies the
 * result out. Each reader logs its own failures and zeroes or keeps its fields instead of
 * throwing. CPU load is the difference between two readings of cumulative counters, so its state
 * lives across calls. readPrettyName parses an os-release style stream for the system's
 * description.
 */
#include "device_manager/include/system_monitor.h"

#include <cstdint>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <utility>

#include <glog/logging.h>

namespace tovak::device {

namespace {

// One lock and one pair of previous CPU counters for the whole process: the
// counters describe the host, not a SystemMonitor object.
std::mutex sample_mtx;
int64_t prevIdleTime = 0;
int64_t prevTotalTime = 0;

}  // namespace

SystemMonitor::SystemMonitor() : SystemMonitor(SystemMonitorSources{}) {}

SystemMonitor::SystemMonitor(SystemMonitorSources sources) : sources_(std::move(sources)) {
  if (!sources_.statvfs_fn) {
    // Without an injected function, disk figures come from the real statvfs.
    sources_.statvfs_fn = [](const char* path, struct statvfs* out) { return ::statvfs(path, out); };
  }
}

void SystemMonitor::getStatus(SystemStatus& status) {
  // The lock also guards prevIdleTime and prevTotalTime, which every instance shares.
  std::lock_guard<std::mutex> lock(sample_mtx);
  try {
    get_cpu_();
    get_disk_();
    get_memory_();
    status = status_;
  } catch (const std::exception& e) {
    throw std::runtime_error(e.what());
  }
}

void SystemMonitor::get_cpu_() {
  try {
    std::string line;
    {
      std::ifstream in(sources_.proc_stat);
      std::getline(in, line);
    }
    std::istringstream words(line);
    std::string label;
    int64_t user = 0, nice = 0, system = 0, idle = 0, iowait = 0, irq = 0, softirq = 0, steal = 0;
    words >> label >> user >> nice >> system >> idle >> iowait >> irq >> softirq >> steal;
    // rfind at position 0 tests that the first word starts with "cpu". A short line fails the
    // stream check before any counter is compared, and the previous counters stay as they were.
    if (!words || label.rfind("cpu", 0) != 0) {
      // No counters to compare: report no load rather than a made-up figure.
      status_.cpu_usage = 0.0f;
      throw std::runtime_error("[SystemMonitor] (get_cpu_):cannot read the cpu line of " + sources_.proc_stat);
    }

    const int64_t idle_time = idle + iowait;
    const int64_t total_time = idle_time + user + nice + system + irq + softirq + steal;
    const int64_t delta_idle = idle_time - prevIdleTime;
    // Example: previous idle 1000 and total 2000, now 1300 and 2500, gives 300 idle ticks out of
    // 500, so a load of 40%. On the first call the previous values are 0, so the figure covers all
    // the time the counters have run.
    const int64_t delta_total = total_time - prevTotalTime;
    prevIdleTime = idle_time;
    prevTotalTime = total_time;

    // Two samples within one tick: the stored counters are still updated, but no load can be
    // computed.
    if (delta_total == 0) {
      status_.cpu_usage = 0.0f;
      throw std::runtime_error("[SystemMonitor] (get_cpu_):CPU usage is zero");
    }
    status_.cpu_usage = 100.0f * (1.0f - static_cast<float>(delta_idle) / static_cast<float>(delta_total));

    std::ifstream thermal(sources_.thermal);
    int millidegrees = 0;
    // Values are in millidegrees, so 45000 becomes 45.0. If the file cannot be read, the previous
    // temperature stays.
    if (thermal >> millidegrees) status_.cpu_temperature = static_cast<float>(millidegrees) / 1000.0f;
  } catch (const std::exception& e) {
    LOG(ERROR) << "[SystemMonitor] (get_cpu_): " << e.what();
  }
}

void SystemMonitor::get_memory_() {
  try {
    int64_t total = 0;
    int64_t available = 0;
    {
      std::ifstream in(sources_.meminfo);
      std::string key;
      std::string unit;
      int64_t value = 0;
      // Each entry reads as key, value in kB, unit, and the loop stops once MemAvailable is read.
      // Without MemAvailable, available stays 0 and all memory counts as used.
      while (in >> key >> value >> unit) {
        if (key == "MemTotal:") total = value;
        if (key == "MemAvailable:") {
          available = value;
          break;
        }
      }
    }
    if (total == 0) {
      status_.used_memory = 0.0f;
      status_.total_memory = 0.0f;
      throw std::runtime_error("[SystemMonitor] (get_memory_): invalid memory status: no MemTotal in " +
                               sources_.meminfo);
    }
    // kB become MB by dividing by 1024, so 8192000 becomes 8000.
    status_.total_memory = static_cast<float>(total) / 1024.0f;
    status_.used_memory = static_cast<float>(total - available) / 1024.0f;
  } catch (const std::exception& e) {
    LOG(ERROR) << "[SystemMonitor] (get_memory_): " << e.what();
  }
}

void SystemMonitor::get_disk_() {
  try {
    struct statvfs st {};
    if (sources_.statvfs_fn(sources_.disk_path.c_str(), &st) != 0) {
      status_.used_disk = 0.0f;
      status_.total_disk = 0.0f;
      throw std::runtime_error("[SystemMonitor] (get_disk_): invalid disk status");
    }
    // Example: 1,000,000 fragments of 4096 bytes make 4,096,000,000 bytes, about 3906.25 MiB.
    // f_bfree counts blocks reserved for root as free.
    const uint64_t total = static_cast<uint64_t>(st.f_blocks) * static_cast<uint64_t>(st.f_frsize);
    const uint64_t free = static_cast<uint64_t>(st.f_bfree) * static_cast<uint64_t>(st.f_frsize);
    status_.used_disk = static_cast<float>(total - free) / 1048576.0f;
    status_.total_disk = static_cast<float>(total) / 1048576.0f;
  } catch (const std::exception& e) {
    LOG(ERROR) << "[SystemMonitor] (get_disk_): " << e.what();
  }
}

bool readPrettyName(std::istream& os_release, std::string& os) {
  static const std::string key = "PRETTY_NAME=";
  std::string line;
  while (std::getline(os_release, line)) {
    // The first PRETTY_NAME line decides; the function returns false and leaves os untouched when
    // there is none.
    if (line.rfind(key, 0) != 0) continue;
    std::string value = line.substr(key.size());
    if (value.size() >= 2 && value.front() == '"' && value.back() == '"') {
      std::string unescaped;
      for (size_t i = 1; i + 1 < value.size(); ++i) {
        const char next = value[i + 1];
        // Inside double quotes, a backslash before a double quote, backslash, dollar or backtick
        // is dropped, so PRETTY_NAME="A \"B\"" yields A "B". The i + 2 bound keeps the closing
        // quote from being treated as escaped, and a backslash before any other character is kept.
        if (value[i] == '\\' && i + 2 < value.size() && (next == '"' || next == '\\' || next == '$' || next == '`')) {
          ++i;
        }
        unescaped += value[i];
      }
      value = unescaped;
    } else if (value.size() >= 2 && value.front() == '\'' && value.back() == '\'') {
      value = value.substr(1, value.size() - 2);
    }
    os = value;
    return true;
  }
  return false;
}

}  // namespace tovak::device

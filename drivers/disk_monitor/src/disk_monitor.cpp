/*
 * Watches how full one file system is and logs when its usage crosses a percentage threshold in
 * either direction. The constructor reads freq, threshold and path from the node's attributes,
 * takes a first sample, refuses a path that cannot be sampled and starts the monitor. check_ takes
 * a new sample and reports whether the full or not-full state differs from the one last logged;
 * execution_ records and logs that state.
 */
#include "monitor/diskmonitor/include/disk_monitor.h"

#include <cerrno>
#include <cstring>
#include <iomanip>
#include <sstream>
#include <stdexcept>

#include <glog/logging.h>

#include "drivers/common/include/settings_table.h"

namespace tovak::monitor {

namespace {

constexpr const char* kOwner = "[DiskMonitor]";

struct DiskSettings {
  // 1 to 1000.
  int freq = 1;
  // Percent used, 1 to 100; usage at or above it counts as full.
  int threshold = 90;
  std::string path = "/";
};

const tovak::device::SettingsTable<DiskSettings>& settingsTable() {
  using S = DiskSettings;
  static const tovak::device::SettingSpec<S> rows[] = {
      {.name = "freq", .field = &S::freq, .min = 1, .max = 1000},
      {.name = "threshold", .field = &S::threshold, .min = 1, .max = 100},
      {.name = "path",
       .field = &S::path,
       .expected = "a path",
       .accepts = [](const std::string& path) { return !path.empty(); }},
  };
  static const tovak::device::SettingsTable<S> table(rows);
  return table;
}

std::string percentText(double value) {
  std::ostringstream out;
  out << std::fixed << std::setprecision(1) << value;
  return out.str();
}

}  // namespace

DiskMonitor::DiskMonitor(const XmlNode& node, StatvfsFunction fs_stat)
    : AbstractMonitor(node), fs_stat_(std::move(fs_stat)) {
  // With no statvfs hook given, the real system call is used.
  if (!fs_stat_) fs_stat_ = [](const char* path, struct statvfs* out) { return ::statvfs(path, out); };
  DiskSettings s;
  settingsTable().readRowAttributes(kOwner, s, node.getAllAttr());
  freq_ = s.freq;
  threshold_ = s.threshold;
  path_ = s.path;

  std::string error;
  use_ = sample_(error);
  if (use_ < 0) throw std::invalid_argument("[DiskMonitor]: path '" + path_ + "' cannot be watched: " + error);
  // A file system that is already full at start-up is reported right away.
  if (use_ >= threshold_) execution_();
  // run is called only after all settings are read and a first sample has been taken.
  run();
}

DiskMonitor::~DiskMonitor() { timer_->stop(); }

double DiskMonitor::sample_(std::string& error) const {
  struct statvfs st {};
  if (fs_stat_(path_.c_str(), &st) != 0) {
    error = std::strerror(errno);
    return -1.0;
  }
  if (st.f_blocks == 0) {
    error = "the file system reports no blocks";
    return -1.0;
  }
  // Free blocks include those reserved for root, so they do not count as used. For example, 1000
  // blocks with 250 free give 75.0%.
  const double used = static_cast<double>(st.f_blocks - st.f_bfree);
  return 100.0 * used / static_cast<double>(st.f_blocks);
}

bool DiskMonitor::check_() {
  std::string error;
  const double use = sample_(error);
  if (use < 0) {
    // A failure is logged once per run of consecutive failures, and a failed read never changes
    // the full state.
    if (!read_failed_) LOG(ERROR) << "[DiskMonitor]: cannot read " << path_ << ": " << error;
    read_failed_ = true;
    return false;
  }
  read_failed_ = false;
  use_ = use;
  // True only when the new reading puts usage on the other side of the threshold than full_
  // records.
  return (use_ >= threshold_) != full_;
}

bool DiskMonitor::execution_() {
  // full_ is updated here and not in check_, so a change counts as handled only once it has been
  // logged.
  full_ = use_ >= threshold_;
  if (full_) {
    LOG(WARNING) << "[DiskMonitor]: " << path_ << " is " << percentText(use_) << "% full (threshold " << threshold_
                 << "%)";
  } else {
    LOG(INFO) << "[DiskMonitor]: " << path_ << " is back below its threshold: " << percentText(use_)
              << "% full (threshold " << threshold_ << "%)";
  }
  return true;
}

}  // namespace tovak::monitor

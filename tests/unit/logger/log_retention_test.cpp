// Old log files of this program are removed after the Logger's retention
// days; everything else in the directory stays. Each case runs in a process
// of its own (glog's cleaner looks at most once a minute per process).

#include "utils/base/include/logger.h"

#include <glog/logging.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

namespace {

namespace fs = std::filesystem;

XmlNode loggerNode(const std::string& attrs) {
  std::istringstream in("<Config><Logger " + attrs + "/></Config>");
  const XmlNode root(in);
  return root.getChild("Logger");
}

// The start of the names glog gives this program's INFO files.
std::string glogInfoPrefix() {
  struct utsname u {};
  EXPECT_EQ(uname(&u), 0);
  std::string user;
  if (const char* env = std::getenv("USER"); env != nullptr) {
    user = env;
  } else if (const passwd* pw = getpwuid(geteuid()); pw != nullptr) {
    user = pw->pw_name;
  }
  return std::string("tovak_es.") + u.nodename + "." + (user.empty() ? "invalid-user" : user) + ".log.INFO.";
}

void touchDaysAgo(const fs::path& file, int days) {
  std::ofstream(file) << "old line\n";
  fs::last_write_time(file, fs::file_time_type::clock::now() - std::chrono::hours(24 * days));
}

struct RetentionCase {
  const char* name;
  std::string attrs;
  bool month_old_kept;
};
void PrintTo(const RetentionCase& c, std::ostream* os) { *os << c.name; }

class LogRetentionTest : public ::testing::TestWithParam<RetentionCase> {};

TEST_P(LogRetentionTest, RemovesOnlyThisProgramsFilesOlderThanTheRetention) {
  const RetentionCase& c = GetParam();
  std::string tmpl = (fs::temp_directory_path() / "log_retention_test.XXXXXX").string();
  ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
  const fs::path dir = tmpl;
  const fs::path month_old = dir / (glogInfoPrefix() + "20200101-000000.11");
  const fs::path day_old = dir / (glogInfoPrefix() + "20200102-000000.12");
  const fs::path foreign = dir / "other_program.log";
  touchDaysAgo(month_old, 30);
  touchDaysAgo(day_old, 1);
  touchDaysAgo(foreign, 30);

  ASSERT_TRUE(initLogger(loggerNode("dir=\"" + dir.string() + "\" bufSize=\"0\" " + c.attrs)));
  LOG(INFO) << "[LogRetentionTest]: a line that opens the log file";
  google::FlushLogFiles(google::GLOG_INFO);

  EXPECT_EQ(fs::exists(month_old), c.month_old_kept);
  EXPECT_TRUE(fs::exists(day_old));
  EXPECT_TRUE(fs::exists(foreign));
  // The current file is named as glog names it by default, beside the others.
  const fs::path link = dir / "tovak_es.INFO";
  ASSERT_TRUE(fs::is_symlink(link));
  EXPECT_EQ(fs::read_symlink(link).string().rfind(glogInfoPrefix(), 0), 0u) << fs::read_symlink(link);

  std::error_code ec;
  fs::remove_all(dir, ec);
}

INSTANTIATE_TEST_SUITE_P(Retention, LogRetentionTest,
                         ::testing::Values(RetentionCase{"default_week", "", false},
                                           RetentionCase{"longer_than_the_files_age", "retentionDays=\"40\"", true},
                                           RetentionCase{"shorter", "retentionDays=\"2\"", false},
                                           RetentionCase{"zero_keeps_everything", "retentionDays=\"0\"", true}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace

#pragma once

// tovakctl run as a child process against a real server: its exit status and
// what it printed, for the end-to-end tests of the command line.

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/types.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "tests/support/server_process.h"

namespace tovak::test {

struct CtlChild {
  pid_t pid = -1;
  std::string out_path, err_path;  // its standard output and error
};

// Starts build/bin/tovakctl with `args`, standard input /dev/null, output to
// `dir`/`tag`.out and .err. `max_file_bytes` > 0 limits the size of the files
// it may write (RLIMIT_FSIZE, SIGXFSZ ignored): a full disk at a chosen size.
CtlChild startCtl(const std::vector<std::string>& args, const std::string& dir, const std::string& tag,
                  rlim_t max_file_bytes = 0);

// Its exit status, 128 + signal, or -1 (then killed) when it outlives
// `limit`. SIGINT is sent once `interrupt_when` holds, if given.
int waitCtl(const CtlChild& child, std::chrono::milliseconds limit,
            const std::function<bool()>& interrupt_when = nullptr);

struct CtlRun {
  int code = -1;  // exit status; -1 when it had to be killed
  std::string out, err;
  double seconds = 0;
};

CtlRun runCtl(const std::vector<std::string>& args, const std::string& dir,
              std::chrono::milliseconds limit = std::chrono::seconds(60),
              const std::function<bool()>& interrupt_when = nullptr);

// The command line and what it printed, for a failure message.
std::string describe(const std::vector<std::string>& args, const CtlRun& r);

// A real server with the test configuration and a folder for tovakctl's
// files, both gone after the test.
class CtlServerTest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

  std::vector<std::string> withAddress(std::vector<std::string> args) const;
  CtlRun ctl(const std::vector<std::string>& args, std::chrono::milliseconds limit = std::chrono::seconds(60),
             const std::function<bool()>& interrupt_when = nullptr);
  // A step a test depends on; its failure is the test's failure.
  void must(const std::vector<std::string>& args);
  std::string path(const std::string& name) const { return dir_ + "/" + name; }

  std::string dir_;
  std::unique_ptr<ServerProcess> server_;
};

}  // namespace tovak::test

/*
 * Runs tovakctl as a forked child, with standard input from /dev/null and its output and error
 * written to files in a test folder. It then waits for the child under a deadline and collects its
 * exit code, output and run time. startCtl only launches the child, waitCtl reaps or kills it, and
 * runCtl chains the two and reads the files only after the child is gone. CtlServerTest starts a
 * fresh server for each test and puts that server's address in front of every command.
 */
#include "tests/support/ctl_process.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include "tests/support/wait.h"

#ifndef TOVAK_BIN_DIR
#error "TOVAK_BIN_DIR must name the build's bin folder"
#endif

namespace tovak::test {

CtlChild startCtl(const std::vector<std::string>& args, const std::string& dir, const std::string& tag,
                  rlim_t max_file_bytes) {
  const std::string exe = std::string(TOVAK_BIN_DIR) + "/tovakctl";
  CtlChild c{-1, dir + "/" + tag + ".out", dir + "/" + tag + ".err"};
  c.pid = fork();
  // Only the child enters here. The parent returns at once with the paths, and with pid -1 if fork
  // failed, which waitCtl answers with -1.
  if (c.pid == 0) {
    if (max_file_bytes > 0) {
      // Ignored so that a write past the limit fails inside tovakctl instead of killing it.
      signal(SIGXFSZ, SIG_IGN);
      const rlimit lim{max_file_bytes, max_file_bytes};
      setrlimit(RLIMIT_FSIZE, &lim);
    }
    const int in = open("/dev/null", O_RDONLY);
    const int out = open(c.out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    const int err = open(c.err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    dup2(in, STDIN_FILENO);
    dup2(out, STDOUT_FILENO);
    dup2(err, STDERR_FILENO);
    std::vector<char*> argv{const_cast<char*>(exe.c_str())};
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    execv(exe.c_str(), argv.data());
    // Reached only when execv fails. _exit skips the atexit handlers and stdio buffers copied from
    // the parent.
    _exit(127);
  }
  return c;
}

int waitCtl(const CtlChild& child, std::chrono::milliseconds limit, const std::function<bool()>& interrupt_when) {
  if (child.pid < 0) return -1;
  int code = -1;
  bool interrupted = false;
  const bool done = waitFor(
      [&] {
        int st = 0;
        if (waitpid(child.pid, &st, WNOHANG) == child.pid) {
          // A child killed by signal 9 gives 137, the way a shell reports it.
          code = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
          return true;
        }
        if (interrupt_when && !interrupted && interrupt_when()) {
          // Sent at most once; polling then goes on until the child exits or the limit passes.
          kill(child.pid, SIGINT);
          interrupted = true;
        }
        return false;
      },
      limit);
  if (!done) {
    kill(child.pid, SIGKILL);
    // Reaps the killed child so none is left behind; the returned code stays -1.
    waitpid(child.pid, nullptr, 0);
  }
  return code;
}

CtlRun runCtl(const std::vector<std::string>& args, const std::string& dir, std::chrono::milliseconds limit,
              const std::function<bool()>& interrupt_when) {
  const auto start = std::chrono::steady_clock::now();
  const CtlChild c = startCtl(args, dir, "ctl");
  CtlRun r;
  r.code = waitCtl(c, limit, interrupt_when);
  // Measured from before the fork, so it includes the wait and any kill.
  r.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  r.out = readFile(c.out_path);
  r.err = readFile(c.err_path);
  return r;
}

std::string describe(const std::vector<std::string>& args, const CtlRun& r) {
  std::string s = "tovakctl";
  for (const auto& a : args) s += " " + a;
  return s + "\n  exit " + std::to_string(r.code) + "\n  stdout: " + r.out + "\n  stderr: " + r.err;
}

void CtlServerTest::SetUp() {
  dir_ = makeTempDir("tovakctl_test_");
  server_ = std::make_unique<ServerProcess>(TestConfig{});
  ASSERT_TRUE(server_->waitListening()) << server_->err();
}

void CtlServerTest::TearDown() {
  server_.reset();
  removeTree(dir_);
}

std::vector<std::string> CtlServerTest::withAddress(std::vector<std::string> args) const {
  // For example, {"x"} becomes {"--address", <server address>, "x"}.
  args.insert(args.begin(), {"--address", server_->address()});
  return args;
}

CtlRun CtlServerTest::ctl(const std::vector<std::string>& args, std::chrono::milliseconds limit,
                          const std::function<bool()>& interrupt_when) {
  return runCtl(withAddress(args), dir_, limit, interrupt_when);
}

void CtlServerTest::must(const std::vector<std::string>& args) {
  const CtlRun r = ctl(args);
  ASSERT_EQ(r.code, 0) << describe(args, r);
}

}  // namespace tovak::test

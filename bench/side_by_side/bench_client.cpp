// Side-by-side benchmark of tovak_es against a bare gRPC server (bare_server)
// answering the same calls with constant replies of the same sizes. Starts
// both servers on free loopback ports, measures them in alternating rounds
// (which server goes first swaps every round) and prints one table of
// medians over the rounds:  figure | tovak_es | bare | ratio.
//
//   bench_client --server BIN --bare BIN --config DIR --work DIR
//                [--tovakctl BIN] [--rounds N] [--window S] [--markdown FILE]
//                [--only idle,unary,images,streams,startup,firstuse,sizes]
//
// --config is the folder of tovak_es's default configuration; for each image
// size a copy of the server runs from its own folder with the cameras set to
// that size. --window is the length in seconds of each measurement (unary
// load, image calls, each stream set, idle CPU). Every child process is
// stopped at the end, and on SIGINT/SIGTERM; each also dies with this one.

#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/utsname.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <grpcpp/grpcpp.h>

#include "bench/support/bench_support.h"
#include "capture_time.h"
#include "tovak/api/camera_service.grpc.pb.h"
#include "tovak/api/dexhand_service.grpc.pb.h"
#include "tovak/api/hlc_service.grpc.pb.h"
#include "tovak/api/humanoid_robot_service.grpc.pb.h"
#include "tovak/api/microphone_service.grpc.pb.h"
#include "tovak/api/speaker_service.grpc.pb.h"
#include "tests/unit/audio/audio_files.h"

namespace api = tovak::api;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

namespace {

// Filled by parse from the command line and held in the global g_opt, which every phase reads.
struct Options {
  std::string server, bare, tovakctl, config, work, markdown;
  std::string only;  // comma-separated phases; empty: all
  // --load CALL: only load a running server on --port with CALL (touch,
  // hand, joint, speaker) from --clients clients for --window seconds, for a
  // profiler attached to it; prints calls/s and latency percentiles.
  std::string load_call;
  // port and clients are used only in --load mode.
  int port = 0;
  int clients = 8;
  // Each figure gets one value per round and side; the table prints the median over the rounds.
  int rounds = 3;
  // Length in seconds of each timed measurement.
  double window = 2.0;
};
Options g_opt;

// Phases: idle, unary, images, streams, startup, firstuse, sizes.
bool runs(const char* phase) {
  // Both the list and the phase are wrapped in commas so that only a whole entry matches: with
  // --only idle,unary the text ",idle,unary," contains ",unary," but a phase named "un" would not
  // match.
  if (g_opt.only.empty()) return true;
  return ("," + g_opt.only + ",").find(std::string(",") + phase + ",") != std::string::npos;
}

// ---------------------------------------------------------------- processes

std::mutex g_children_mtx;
// Live child pids, guarded by g_children_mtx; registerChild copies the set into g_child_slots
// after every change.
std::set<pid_t> g_children;
// Copy for the signal handler, which may not take the mutex.
std::atomic<pid_t> g_child_slots[16];

// Adds or removes `pid`, then rewrites all 16 slots from the set in ascending pid order and zeroes
// the rest; a seventeenth child would stay out of the slots and out of onSignal's reach.
void registerChild(pid_t pid, bool add) {
  std::lock_guard<std::mutex> lk(g_children_mtx);
  if (add) {
    g_children.insert(pid);
  } else {
    g_children.erase(pid);
  }
  int i = 0;
  for (pid_t p : g_children) {
    if (i < 16) g_child_slots[i++] = p;
  }
  for (; i < 16; ++i) g_child_slots[i] = 0;
}

// The SIGINT/SIGTERM handler touches only the atomics, SIGKILLs every registered child and leaves
// with _exit, coded 128 plus the signal, e.g. 130 for SIGINT.
extern "C" void onSignal(int sig) {
  for (auto& slot : g_child_slots) {
    const pid_t p = slot.load();
    if (p > 0) kill(p, SIGKILL);
  }
  _exit(128 + sig);
}

double msSince(Clock::time_point t0) { return std::chrono::duration<double, std::milli>(Clock::now() - t0).count(); }

// A server child: stdout is read for "Server listening on" (the time from
// fork to that line is its start-up time); stderr goes to a file.
class Server {
 public:
  // Forks and execs argv[0] with the whole argv; the pipe is created close-on-exec, and only the
  // end dup2'd onto the child's standard output stays open across exec, since dup2 clears that
  // flag.
  Server(std::string name, std::vector<std::string> argv, const std::string& err_path, std::string cwd = "")
      : name_(std::move(name)) {
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
    // t0 is taken before fork, so the start-up time includes fork and exec.
    const Clock::time_point t0 = Clock::now();
    pid_ = fork();
    if (pid_ < 0) throw std::runtime_error("fork");
    if (pid_ == 0) {
      // The child is killed if this process dies, even without running onSignal.
      prctl(PR_SET_PDEATHSIG, SIGKILL);
      dup2(fds[1], 1);
      const int err = open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      if (err >= 0) dup2(err, 2);
      // Exit code 126 for a failed chdir and 127 for a failed exec, as shells use them.
      if (!cwd.empty() && chdir(cwd.c_str()) != 0) _exit(126);
      std::vector<char*> a;
      // execv needs mutable char pointers and a null terminator; `argv` is this constructor's own
      // copy, so its buffers outlive the exec call.
      for (auto& s : argv) a.push_back(s.data());
      a.push_back(nullptr);
      execv(a[0], a.data());
      _exit(127);
    }
    // Registered in the parent right after fork, so a signal from here on also kills this child.
    registerChild(pid_, true);
    // Closing the parent's copy of the write end lets the reader see end of file once the child's
    // copies are gone.
    close(fds[1]);
    // The reader keeps draining standard output after the banner, so the child never blocks on a
    // full pipe; it stops buffering once listen_ms_ is set, and only this thread writes
    // listen_ms_.
    reader_ = std::thread([this, fd = fds[0], t0] {
      std::string buf;
      char chunk[4096];
      for (;;) {
        const ssize_t n = read(fd, chunk, sizeof chunk);
        if (n <= 0) break;
        if (listen_ms_ < 0) {
          buf.append(chunk, static_cast<size_t>(n));
          // The banner may arrive split over two reads, so everything read so far is searched each
          // time.
          if (buf.find("Server listening on") != std::string::npos) {
            std::lock_guard<std::mutex> lk(mtx_);
            listen_ms_ = msSince(t0);
            cv_.notify_all();
          }
        }
      }
      close(fd);
      std::lock_guard<std::mutex> lk(mtx_);
      eof_ = true;
      cv_.notify_all();
    });
  }
  // Destruction stops the child and joins the reader, so a Server going out of scope never leaves
  // a process behind.
  ~Server() { stop(); }

  // Milliseconds from fork to "Server listening on"; throws when the server
  // exits or does not get there within a minute.
  double waitListening() {
    // Wakes on the banner or end of file; after 60 s with neither, listen_ms_ is still negative
    // and this throws as well.
    std::unique_lock<std::mutex> lk(mtx_);
    cv_.wait_for(lk, 60s, [&] { return listen_ms_ >= 0 || eof_; });
    if (listen_ms_ < 0) throw std::runtime_error(name_ + " did not start listening");
    return listen_ms_;
  }

  // SIGTERM first, then up to 100 polls 50 ms apart (5 s) before SIGKILL and a blocking wait; the
  // pid leaves the signal slots only once it has been reaped, and the reader is joined after the
  // child is gone.
  void stop() {
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      int status = 0;
      bool gone = false;
      for (int i = 0; i < 100 && !gone; ++i) {
        gone = waitpid(pid_, &status, WNOHANG) == pid_;
        if (!gone) std::this_thread::sleep_for(50ms);
      }
      if (!gone) {
        kill(pid_, SIGKILL);
        waitpid(pid_, &status, 0);
      }
      registerChild(pid_, false);
      pid_ = -1;
    }
    if (reader_.joinable()) reader_.join();
  }

  pid_t pid() const { return pid_; }

 private:
  std::string name_;
  pid_t pid_ = -1;
  std::thread reader_;
  std::mutex mtx_;
  std::condition_variable cv_;
  // Negative until the banner is seen.
  double listen_ms_ = -1;
  bool eof_ = false;
};

// Binding to port 0 on loopback makes the kernel choose an unused port, read back with
// getsockname; the socket is closed so that the server can bind the same port.
int freePort() {
  const int s = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = 0;
  socklen_t len = sizeof a;
  if (bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
      getsockname(s, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
    close(s);
    throw std::runtime_error("no free port");
  }
  close(s);
  return ntohs(a.sin_port);
}

// ------------------------------------------------------------------- /proc

long cpuTicks(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string s((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // The process name in parentheses may itself contain spaces or ')', so parsing starts after the
  // last ')', and p + 2 skips ") ".
  const size_t p = s.rfind(')');
  if (p == std::string::npos) return 0;
  std::istringstream rest(s.substr(p + 2));
  std::string field;
  long utime = 0, stime = 0;
  // Fields after the name start at 3 (state); utime and stime are 14 and 15.
  for (int i = 3; i <= 15 && rest >> field; ++i) {
    if (i == 14) utime = std::atol(field.c_str());
    if (i == 15) stime = std::atol(field.c_str());
  }
  // The sum is in clock ticks; a process that is gone yields an empty file and 0.
  return utime + stime;
}

// Write system calls the process has made (/proc/<pid>/io).
long writeCalls(pid_t pid) {
  // Returns -1 when the file or its syscw line is missing, which unaryFigures turns into n/a.
  std::ifstream in("/proc/" + std::to_string(pid) + "/io");
  std::string line;
  while (std::getline(in, line)) {
    // rfind at position 0 is a prefix test; + 6 skips "syscw:".
    if (line.rfind("syscw:", 0) == 0) return std::atol(line.c_str() + 6);
  }
  return -1;
}

using Usage = tovak::bench::ProcessUsage;

Usage usage(pid_t pid) {
  Usage u;
  tovak::bench::readUsage(pid, u);
  return u;
}

// Distinct shared objects mapped into the process.
int mappedLibraries(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/maps");
  std::set<std::string> libs;
  std::string line;
  while (std::getline(in, line)) {
    // Each maps line's path starts at its first '/'; a set is used because one library maps
    // several segments and must count once.
    const size_t slash = line.find('/');
    if (slash == std::string::npos) continue;
    const std::string path = line.substr(slash);
    if (path.find(".so") != std::string::npos) libs.insert(path);
  }
  return static_cast<int>(libs.size());
}

// Percent of one core the process used while `body` ran.
double cpuPercentDuring(pid_t pid, const std::function<void()>& body) {
  // Ticks over the tick rate over wall seconds: 150 ticks at 100 ticks per second during 3 s gives
  // 50%.
  const long t0 = cpuTicks(pid);
  const Clock::time_point w0 = Clock::now();
  body();
  const double wall = std::chrono::duration<double>(Clock::now() - w0).count();
  const long t1 = cpuTicks(pid);
  return 100.0 * static_cast<double>(t1 - t0) / static_cast<double>(sysconf(_SC_CLK_TCK)) / wall;
}

// ------------------------------------------------------------------ results

double percentile(std::vector<double>& v, double p) {
  // Empty input gives NaN, printed as n/a. Nearest rank: index ceil(p/100 * n) - 1, clamped to the
  // last element; for n = 200, p99 is index 197 and p50 index 99. Sorts the caller's vector in
  // place.
  if (v.empty()) return NAN;
  std::sort(v.begin(), v.end());
  const size_t i =
      std::min(v.size() - 1, static_cast<size_t>(std::ceil(p / 100.0 * static_cast<double>(v.size())) - 1));
  return v[i];
}

// Indexes Table::values and Pair's arrays.
enum Side { kTovak = 0, kBare = 1 };

// Figures in the order they were first recorded; one value per round and side.
struct Table {
  std::vector<std::string> order;
  std::map<std::string, std::vector<double>> values[2];
  std::map<std::string, int> decimals;
  // A row appears at its first add; decimals keeps the last value given; each call appends one
  // sample, so three rounds leave three values per side, reduced to medians in printTable.
  void add(const std::string& figure, Side side, double v, int dec = 1) {
    if (std::find(order.begin(), order.end(), figure) == order.end()) order.push_back(figure);
    decimals[figure] = dec;
    values[side][figure].push_back(v);
  }
};
Table g_table;

// NaN prints as "n/a"; otherwise `dec` digits, e.g. 12.345 with 1 gives "12.3".
std::string cell(double v, int dec) {
  if (std::isnan(v)) return "n/a";
  char b[32];
  std::snprintf(b, sizeof b, "%.*f", dec, v);
  return b;
}

// ------------------------------------------------------------------- gRPC

// Each client number gets a connection of its own.
std::shared_ptr<grpc::Channel> channel(int port, int client) {
  // Callers keep their client numbers apart: 1 and 2 for set-up, 1000 + i for load clients, 2000 +
  // i for viewers, 3000 for the head turner, 4000 and 4001 for first-use calls.
  return tovak::client::makeChannel(tovak::client::loopback(port, client));
}

using tovak::bench::median;
using tovak::client::request;

// Chosen at compile time: replies with header().success() count only with both an OK status and
// that flag, all others on the status alone.
template <class Resp>
bool succeeded(const grpc::Status& s, const Resp& r) {
  if constexpr (requires { r.header().success(); }) {
    return s.ok() && r.header().success();
  } else {
    return s.ok();
  }
}

// One call on a fresh stub of `ch`; returns whether it succeeded. The reply
// is kept in `*out` when given.
using CallFn = std::function<bool(const std::shared_ptr<grpc::Channel>&, std::string* out)>;

// Binds a stub method and a fixed request into a CallFn. Stubs are cached per thread and per
// channel pointer, so repeated calls on one channel reuse one stub; shared_ptr<void> still deletes
// it as a Stub. Each call gets a 10 s deadline.
template <class Stub, class Req, class Resp>
CallFn makeCall(grpc::Status (Stub::*fn)(grpc::ClientContext*, const Req&, Resp*), Req req) {
  return [fn, req](const std::shared_ptr<grpc::Channel>& ch, std::string* out) {
    thread_local std::map<grpc::Channel*, std::shared_ptr<void>> stubs;
    auto& slot = stubs[ch.get()];
    if (!slot) slot = std::shared_ptr<Stub>(new Stub(ch));
    Stub* stub = static_cast<Stub*>(slot.get());
    grpc::ClientContext ctx;
    ctx.set_deadline(std::chrono::system_clock::now() + 10s);
    Resp resp;
    const grpc::Status s = (stub->*fn)(&ctx, req, &resp);
    // The reply is serialized even when the call failed.
    if (out) resp.SerializeToString(out);
    return succeeded(s, resp);
  };
}

struct NamedCall {
  std::string name;
  CallFn fn;
};

// The name of a NamedCall is the prefix of its table rows.
NamedCall touchCall() {
  api::Touch_Request req;
  req.mutable_touch()->set_client("bench");
  return {"HLC touch", makeCall(&api::HlcService::Stub::touch, req)};
}
NamedCall handCall() {
  return {"DexHand GetStatus",
          makeCall(&api::DexHandService::Stub::GetStatus, request<api::GetDexHandStateCommand_Request>("left_hand"))};
}
NamedCall jointCall() {
  return {"robot getJointState",
          makeCall(&api::HumanoidRobotService::Stub::getJointState, request<api::JointRequest>("humanoid"))};
}
NamedCall speakerCall() {
  return {"Speaker GetStatus",
          makeCall(&api::SpeakerService::Stub::GetStatus, request<api::GetSpeakerStateCommand_Request>("speaker"))};
}
NamedCall rgbCall() {
  return {"GetRGBImage",
          makeCall(&api::CameraService::Stub::GetRGBImage, request<api::GetRGBImageCommand_Request>("head_camera"))};
}
NamedCall depthCall() {
  return {"GetDepthImage", makeCall(&api::CameraService::Stub::GetDepthImage,
                                    request<api::GetDepthImageCommand_Request>("chest_camera"))};
}
NamedCall rgbdCall() {
  return {"GetRGBDImages", makeCall(&api::CameraService::Stub::GetRGBDImages,
                                    request<api::GetRGBDImagesCommand_Request>("chest_camera"))};
}

// Failed calls and streams from every thread; any at all makes the exit code 1.
std::atomic<long> g_failures{0};

struct LoadResult {
  std::vector<double> latency_us;
  double calls_per_s = 0;
};

// `clients` threads, each on its own connection, call as fast as they can
// for `seconds` after a short warm-up.
LoadResult load(int port, const CallFn& fn, int clients, double seconds) {
  // One latency vector and one count per client, so the workers share nothing while timing.
  std::vector<std::vector<double>> lat(static_cast<size_t>(clients));
  std::vector<long> counts(static_cast<size_t>(clients), 0);
  std::atomic<int> ready{0};
  std::atomic<bool> go{false};
  const auto window = std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
  Clock::time_point start;
  std::vector<std::thread> threads;
  for (int c = 0; c < clients; ++c) {
    threads.emplace_back([&, c] {
      auto ch = channel(port, 1000 + c);
      // Warm-up: the connection, the server's threads, a few allocations.
      const Clock::time_point w0 = Clock::now();
      // The warm-up is up to 20 calls or 200 ms, whichever ends first; its failures are counted as
      // well.
      for (int i = 0; i < 20 && Clock::now() - w0 < 200ms; ++i) {
        if (!fn(ch, nullptr)) g_failures++;
      }
      // Workers spin until `go`; main writes `start` before setting the atomic `go`, so every
      // worker sees `start` once it leaves the spin.
      ready++;
      while (!go) std::this_thread::yield();
      auto& mine = lat[static_cast<size_t>(c)];
      while (true) {
        const Clock::time_point t0 = Clock::now();
        // A client stops at the first call that would start after the window; a call started just
        // before it may finish after it.
        if (t0 - start >= window) break;
        if (!fn(ch, nullptr)) g_failures++;
        mine.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
      }
      counts[static_cast<size_t>(c)] = static_cast<long>(mine.size());
    });
  }
  while (ready < clients) std::this_thread::sleep_for(1ms);
  start = Clock::now();
  go = true;
  for (auto& t : threads) t.join();
  LoadResult r;
  long total = 0;
  for (int c = 0; c < clients; ++c) {
    total += counts[static_cast<size_t>(c)];
    r.latency_us.insert(r.latency_us.end(), lat[static_cast<size_t>(c)].begin(), lat[static_cast<size_t>(c)].end());
  }
  // Divides by the nominal window, e.g. 20000 calls over 2 s gives 10000 calls/s.
  r.calls_per_s = static_cast<double>(total) / seconds;
  return r;
}

// ----------------------------------------------------------------- streams

struct Viewer {
  // Lets main end the stream with TryCancel.
  grpc::ClientContext ctx;
  std::thread thread;
  struct Frame {
    Clock::time_point at;
    int seq;
    double latency_us;  // NaN without a capture time
  };
  // Written only by the viewer's thread and read after it is joined.
  std::vector<Frame> frames;
  bool failed = false;
};

struct StreamResult {
  double fps = 0;   // median over viewers of frames per second in the window
  double gaps = 0;  // frames skipped (sequence jumps) in the window, all viewers
  std::vector<double> latency_us;
  double cpu_per_stream = 0;
  double touch_p99_us = NAN;
  Usage usage;
};

// Keeps the head turning (HEAD_Y back and forth, 0.6 rad at 1 rad/s) until
// `stop`: the head camera then sees a world that moves every frame.
void turnHead(int port, const std::atomic<bool>& stop) {
  auto stub = api::HumanoidRobotService::NewStub(channel(port, 3000));
  for (int i = 0; !stop; ++i) {
    auto req = request<api::MoveJ_Request>("humanoid");
    auto* c = req.add_cmds();
    c->set_joint_name("HEAD_Y");
    c->set_rad(i % 2 ? -0.3 : 0.3);
    req.set_vel(1.0);
    req.set_acc(10.0);
    api::MoveJ_Response resp;
    grpc::ClientContext ctx;
    stub->moveJ(&ctx, req, &resp);
    for (int k = 0; k < 8 && !stop; ++k) std::this_thread::sleep_for(100ms);
  }
}

// Opens `viewers` colour streams on their own threads, waits 600 ms, measures server CPU over
// `seconds`, optionally runs one touch client for another `seconds` while the streams stay open,
// then cancels all; only frames received between t0 and t1 count toward fps, gaps and latency.
StreamResult streams(int port, pid_t pid, int viewers, double seconds, bool with_touch, bool turn_head = false) {
  // Computed once and reused by every call.
  static const auto capture = bench::captureTimePath(api::GetRGBImageStreamCommand_Feedback::descriptor());
  std::vector<std::unique_ptr<Viewer>> vs;
  for (int i = 0; i < viewers; ++i) {
    auto v = std::make_unique<Viewer>();
    Viewer* vp = v.get();
    // The raw pointer stays valid: `vs` owns each Viewer until after its thread is joined below.
    v->thread = std::thread([vp, port, i] {
      auto stub = api::CameraService::NewStub(channel(port, 2000 + i));
      auto rw = stub->GetRGBImageStream(&vp->ctx);
      rw->Write(request<api::GetRGBImageStreamCommand_Request>("head_camera"));
      api::GetRGBImageStreamCommand_Feedback f;
      while (rw->Read(&f)) {
        double lat = NAN;
        if (auto t = bench::readCaptureTime(f, capture)) {
          lat = std::chrono::duration<double, std::micro>(std::chrono::system_clock::now() - *t).count();
        }
        // One failed frame marks the viewer; it adds one failure in total, not one per frame.
        if (!f.header().success()) vp->failed = true;
        vp->frames.push_back({Clock::now(), f.seq_no(), lat});
      }
      rw->Finish();
    });
    vs.push_back(std::move(v));
  }
  std::atomic<bool> stop_turning{false};
  std::thread turner;
  if (turn_head) turner = std::thread([&] { turnHead(port, stop_turning); });
  // Warm-up: connections, the first key frame, encoders.
  std::this_thread::sleep_for(600ms);
  StreamResult r;
  Clock::time_point t0, t1;
  // Server CPU over the window divided among the viewers, e.g. 40% with 4 viewers gives 10 per
  // stream.
  r.cpu_per_stream = cpuPercentDuring(pid,
                                      [&] {
                                        t0 = Clock::now();
                                        std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
                                        t1 = Clock::now();
                                      }) /
                     viewers;
  r.usage = usage(pid);
  if (with_touch) {
    // The touch load runs after the CPU window, so its own cost is not in the stream figures.
    LoadResult l = load(port, touchCall().fn, 1, seconds);
    r.touch_p99_us = percentile(l.latency_us, 99);
  }
  stop_turning = true;
  if (turner.joinable()) turner.join();
  for (auto& v : vs) v->ctx.TryCancel();
  std::vector<double> fps;
  for (auto& v : vs) {
    v->thread.join();
    if (v->failed) g_failures++;
    int n = 0, prev = -1;
    for (const auto& f : v->frames) {
      if (f.at < t0 || f.at > t1) continue;
      // A sequence jump from 10 to 13 adds 2 gaps; `prev` restarts for each viewer.
      if (prev >= 0 && f.seq > prev + 1) r.gaps += f.seq - prev - 1;
      prev = f.seq;
      ++n;
      if (!std::isnan(f.latency_us)) r.latency_us.push_back(f.latency_us);
    }
    // Frames inside the window over its length, e.g. 60 frames in 2 s gives 30.
    fps.push_back(n / std::chrono::duration<double>(t1 - t0).count());
  }
  r.fps = median(fps);
  return r;
}

// ----------------------------------------------------------- the servers

std::string readFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}
void writeFile(const fs::path& p, const std::string& s) { std::ofstream(p, std::ios::binary) << s; }

// A copy of tovak_es in its own folder with the cameras at width x height
// (its configuration files are found beside the executable).
struct Install {
  fs::path dir, bin, xml;
  int width, height;
};

// Copies the server binary and every regular file of --config into work/tovak_WxH/bin, overwriting
// earlier runs, then replaces camera_config.pb.txt with one that sets both camera ids to width x
// height. The xml path is filled in here but written by startTovak.
Install makeInstall(int width, int height) {
  Install in;
  in.width = width;
  in.height = height;
  in.dir = fs::path(g_opt.work) / ("tovak_" + std::to_string(width) + "x" + std::to_string(height));
  fs::create_directories(in.dir / "bin" / "config");
  fs::create_directories(in.dir / "logs");
  in.bin = in.dir / "bin" / "tovak_es";
  fs::copy_file(g_opt.server, in.bin, fs::copy_options::overwrite_existing);
  for (const auto& e : fs::directory_iterator(g_opt.config)) {
    if (e.is_regular_file()) {
      fs::copy_file(e.path(), in.dir / "bin" / "config" / e.path().filename(), fs::copy_options::overwrite_existing);
    }
  }
  const std::string size = "  width: " + std::to_string(width) + "\n  height: " + std::to_string(height) + "\n";
  writeFile(in.dir / "bin" / "config" / "camera_config.pb.txt", "uvc_cameras {\n  id: \"head_camera\"\n" + size +
                                                                    "}\nrealsense_cameras {\n  id: \"chest_camera\"\n" +
                                                                    size + "}\n");
  in.xml = in.dir / "robot.xml";
  return in;
}

std::unique_ptr<Server> startTovak(const Install& in, int port, double* startup_ms) {
  std::string xml = readFile(in.dir / "bin" / "config" / "pelmo_robot.xml");
  xml = std::regex_replace(xml, std::regex("<gRPCServer port=\"[0-9]*\""),
                           "<gRPCServer port=\"" + std::to_string(port) + "\"");
  xml = std::regex_replace(xml, std::regex("<Logger dir=\"[^\"]*\""),
                           "<Logger dir=\"" + (in.dir / "logs").string() + "\"");
  writeFile(in.xml, xml);
  auto s = std::make_unique<Server>("tovak_es", std::vector<std::string>{in.bin.string(), in.xml.string()},
                                    (in.dir / "server.err").string());
  const double ms = s->waitListening();
  if (startup_ms) *startup_ms = ms;
  return s;
}

// The bare server's standard error goes to bare.err inside the replies folder.
std::unique_ptr<Server> startBare(const fs::path& replies, int port, double* startup_ms) {
  auto s = std::make_unique<Server>(
      "bare_server",
      std::vector<std::string>{g_opt.bare, "--port", std::to_string(port), "--replies", replies.string()},
      (replies / "bare.err").string());
  const double ms = s->waitListening();
  if (startup_ms) *startup_ms = ms;
  return s;
}

// Both cameras are started with a 30 s deadline; a failure throws with the gRPC message followed
// by the reply header's message.
void startCameras(int port) {
  auto stub = api::CameraService::NewStub(channel(port, 1));
  for (const char* id : {"head_camera", "chest_camera"}) {
    grpc::ClientContext ctx;
    ctx.set_deadline(std::chrono::system_clock::now() + 30s);
    api::StartCameraCommand_Feedback f;
    const auto s = stub->StartCamera(&ctx, request<api::StartCameraCommand_Request>(id), &f);
    if (!succeeded(s, f)) {
      throw std::runtime_error(std::string("StartCamera ") + id + ": " + s.error_message() +
                               f.header().error_message());
    }
  }
}

// Replies of tovak_es for the bare server to send: one of each unary call and
// two seconds of the colour stream.
void recordReplies(int port, const fs::path& dir) {
  // Writes each unary reply under the file name bare_server loads, then up to 60 colour-stream
  // frames as stream_000.bin onward.
  fs::create_directories(dir);
  auto ch = channel(port, 2);
  const std::pair<const char*, NamedCall> calls[] = {
      {"touch.bin", touchCall()}, {"hand_status.bin", handCall()}, {"joint_state.bin", jointCall()},
      {"rgb.bin", rgbCall()},     {"depth.bin", depthCall()},      {"rgbd.bin", rgbdCall()},
  };
  for (const auto& [file, call] : calls) {
    std::string bytes;
    if (!call.fn(ch, &bytes)) throw std::runtime_error(call.name + " failed on tovak_es");
    writeFile(dir / file, bytes);
  }
  auto stub = api::CameraService::NewStub(ch);
  grpc::ClientContext ctx;
  auto rw = stub->GetRGBImageStream(&ctx);
  rw->Write(request<api::GetRGBImageStreamCommand_Request>("head_camera"));
  api::GetRGBImageStreamCommand_Feedback f;
  for (int i = 0; i < 60 && rw->Read(&f); ++i) {
    char name[32];
    std::snprintf(name, sizeof name, "stream_%03d.bin", i);
    writeFile(dir / name, f.SerializeAsString());
  }
  // After cancelling, the stream is read until it fails, then finished.
  ctx.TryCancel();
  while (rw->Read(&f)) {
  }
  rw->Finish();
  // Throws when not even the first frame arrived.
  if (!fs::exists(dir / "stream_000.bin")) throw std::runtime_error("the colour stream of tovak_es sent nothing");
}

// ---------------------------------------------------------------- phases

struct Pair {
  // Indexed by Side, like port.
  std::unique_ptr<Server> srv[2];
  int port[2] = {0, 0};
};

// Sides in the order of round `round`: tovak_es first on even rounds.
std::vector<Side> order(int round) {
  // Round 0 measures tovak_es first, round 1 the bare server, and so on.
  return round % 2 == 0 ? std::vector<Side>{kTovak, kBare} : std::vector<Side>{kBare, kTovak};
}

// Flushes at once so progress shows while a long phase runs.
void say(const char* fmt, const std::string& a) {
  std::fprintf(stderr, fmt, a.c_str());
  std::fflush(stderr);
}

// For each call and side: latencies with one client, then throughput, p99 and server write calls
// under eight clients.
void unaryFigures(Pair& p, int round) {
  for (const NamedCall& c : {touchCall(), handCall(), jointCall()}) {
    for (Side s : order(round)) {
      LoadResult one = load(p.port[s], c.fn, 1, g_opt.window);
      g_table.add(c.name + " p50 1 client (us)", s, percentile(one.latency_us, 50), 0);
      g_table.add(c.name + " p99 1 client (us)", s, percentile(one.latency_us, 99), 0);
      const long writes_before = writeCalls(p.srv[s]->pid());
      LoadResult eight = load(p.port[s], c.fn, 8, g_opt.window);
      // Write calls during the 8-client load divided by calls + 1, which keeps zero calls from
      // dividing by zero; e.g. 20000 writes over 9999 calls gives 2.00.
      const long writes = writeCalls(p.srv[s]->pid()) - writes_before;
      g_table.add(c.name + " 8 clients (calls/s)", s, eight.calls_per_s, 0);
      // gRPC sends with sendmsg, which syscw does not count: these are the
      // server's own writes (its log lines on standard error and in files).
      g_table.add(
          c.name + " server write syscalls per call, 8 clients", s,
          writes_before < 0 ? NAN : static_cast<double>(writes) / static_cast<double>(eight.latency_us.size() + 1), 2);
      g_table.add(c.name + " p99 8 clients (us)", s, percentile(eight.latency_us, 99), 0);
    }
  }
}

// One client per image call; microseconds become milliseconds, so 12500 us prints as 12.50.
void imageFigures(Pair& p, int round, const std::string& size) {
  for (const NamedCall& c : {rgbCall(), depthCall(), rgbdCall()}) {
    for (Side s : order(round)) {
      LoadResult one = load(p.port[s], c.fn, 1, g_opt.window);
      g_table.add(c.name + " " + size + " p50 (ms)", s, percentile(one.latency_us, 50) / 1000, 2);
      g_table.add(c.name + " " + size + " p99 (ms)", s, percentile(one.latency_us, 99) / 1000, 2);
    }
  }
}

// Each viewer count runs on both sides in round order; touch latency is taken only at 4 and 8
// viewers, RSS and threads only at 16.
void streamFigures(Pair& p, int round) {
  for (int n : {1, 4, 8, 16}) {
    for (Side s : order(round)) {
      const std::string v = std::to_string(n) + (n == 1 ? " viewer" : " viewers");
      StreamResult r = streams(p.port[s], p.srv[s]->pid(), n, g_opt.window, n == 4 || n == 8);
      g_table.add("stream " + v + ": fps per client", s, r.fps, 1);
      g_table.add("stream " + v + ": sequence gaps", s, r.gaps, 0);
      g_table.add("stream " + v + ": capture->client p50 (ms)", s, percentile(r.latency_us, 50) / 1000, 1);
      g_table.add("stream " + v + ": capture->client p99 (ms)", s, percentile(r.latency_us, 99) / 1000, 1);
      g_table.add("stream " + v + ": server CPU per stream (%)", s, r.cpu_per_stream, 1);
      // A control call while video is rendered and encoded (the bare server
      // replays frames): with no stream open it is "HLC touch p99 1 client".
      if (n == 4 || n == 8) g_table.add("HLC touch p99 1 client, " + v + " open (us)", s, r.touch_p99_us, 0);
      if (n == 16) {
        g_table.add("RSS with 16 streams (MB)", s, r.usage.rss_mb, 0);
        g_table.add("threads with 16 streams", s, r.usage.threads, 0);
      }
    }
  }
  // The head camera sees the world: still, its picture is drawn once and
  // each frame costs the sensor noise and the encoder (the figure above);
  // with the head turning every frame is drawn anew. The bare server replays
  // recorded frames: it has no world to draw.
  StreamResult r = streams(p.port[kTovak], p.srv[kTovak]->pid(), 1, g_opt.window, false, true);
  // The bare side gets NaN so both rows exist and the ratio prints n/a.
  g_table.add("stream 1 viewer, head turning: fps", kTovak, r.fps, 1);
  g_table.add("stream 1 viewer, head turning: server CPU (%)", kTovak, r.cpu_per_stream, 1);
  g_table.add("stream 1 viewer, head turning: fps", kBare, NAN, 1);
  g_table.add("stream 1 viewer, head turning: server CPU (%)", kBare, NAN, 1);
}

// Idle means 1.5 windows of sleep with no client connected.
void idleFigures(Pair& p, int round) {
  for (Side s : order(round)) {
    const double cpu = cpuPercentDuring(
        p.srv[s]->pid(), [] { std::this_thread::sleep_for(std::chrono::duration<double>(g_opt.window * 1.5)); });
    g_table.add("idle CPU, cameras started, no client (%)", s, cpu, 2);
    const Usage u = usage(p.srv[s]->pid());
    g_table.add("idle RSS (MB)", s, u.rss_mb, 0);
    g_table.add("idle threads", s, u.threads, 0);
  }
}

// exec -> exit of `tovakctl hlc touch` (the first answer), in ms.
double tovakctlRun(int port) {
  // Times from before fork to reaping; output goes to /dev/null, and a nonzero or abnormal exit
  // counts as a failure.
  const Clock::time_point t0 = Clock::now();
  const pid_t pid = fork();
  if (pid == 0) {
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    const int null = open("/dev/null", O_WRONLY);
    dup2(null, 1);
    dup2(null, 2);
    const std::string addr = "127.0.0.1:" + std::to_string(port);
    execl(g_opt.tovakctl.c_str(), g_opt.tovakctl.c_str(), "--address", addr.c_str(), "hlc", "touch", nullptr);
    _exit(127);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  const double ms = msSince(t0);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) g_failures++;
  return ms;
}

// Shared objects the dynamic linker loads for `bin` (what ldd lists).
int linkedLibraries(const std::string& bin) {
  // With LD_TRACE_LOADED_OBJECTS set, the dynamic loader lists the program's libraries instead of
  // running it; each output line holding ".so" counts, and -1 means popen failed.
  std::string cmd = "LD_TRACE_LOADED_OBJECTS=1 '" + bin + "' 2>/dev/null";
  FILE* f = popen(cmd.c_str(), "r");
  if (!f) return -1;
  int n = 0;
  char line[1024];
  while (std::fgets(line, sizeof line, f)) {
    if (std::strstr(line, ".so")) ++n;
  }
  pclose(f);
  return n;
}

// Open a colour stream -> its first frame, in ms.
double streamFirstFrameMs(int port) {
  auto stub = api::CameraService::NewStub(channel(port, 4000));
  grpc::ClientContext ctx;
  ctx.set_deadline(std::chrono::system_clock::now() + 30s);
  const Clock::time_point t0 = Clock::now();
  auto rw = stub->GetRGBImageStream(&ctx);
  rw->Write(request<api::GetRGBImageStreamCommand_Request>("head_camera"));
  api::GetRGBImageStreamCommand_Feedback f;
  const bool got = rw->Read(&f) && f.header().success();
  const double ms = msSince(t0);
  if (!got) g_failures++;
  ctx.TryCancel();
  while (rw->Read(&f)) {
  }
  rw->Finish();
  // Returns NaN on failure, printed as n/a.
  return got ? ms : NAN;
}

// `start(req)` -> its answer, in ms; then `stop` for the same device
// (untimed), so the next use starts afresh.
template <class Stub, class StartReq, class StartResp, class StopReq, class StopResp>
double startMs(int port, grpc::Status (Stub::*start)(grpc::ClientContext*, const StartReq&, StartResp*),
               const StartReq& req, grpc::Status (Stub::*stop)(grpc::ClientContext*, const StopReq&, StopResp*)) {
  // Times only the start call; the stop for the same device id follows untimed, and its result is
  // ignored.
  Stub stub(channel(port, 4001));
  StartResp f;
  grpc::ClientContext ctx;
  const Clock::time_point t0 = Clock::now();
  const bool ok = succeeded((stub.*start)(&ctx, req, &f), f);
  const double ms = msSince(t0);
  if (!ok) g_failures++;
  StopResp stopped;
  grpc::ClientContext stop_ctx;
  (stub.*stop)(&stop_ctx, request<StopReq>(req.header().device_id().c_str()), &stopped);
  return ok ? ms : NAN;
}

double playMs(int port, const std::string& wav) {
  auto req = request<api::PlayAudioCommand_Request>("speaker");
  req.set_audio_path(wav);
  return startMs(port, &api::SpeakerService::Stub::PlayAudio, req, &api::SpeakerService::Stub::StopPlayback);
}

double recordMs(int port, const std::string& path) {
  auto req = request<api::StartMicRecordingCommand_Request>("microphone");
  req.set_file_path(path);
  return startMs(port, &api::MicPhoneService::Stub::StartRecord, req, &api::MicPhoneService::Stub::StopRecord);
}

// The first play, recording and colour stream after start-up, each on a
// freshly started server (the first of them could otherwise pay what the
// others then find loaded), and a second one beside it.
void firstUseFigures(const Install& in, const fs::path& replies, int round) {
  // The 0.5 s tone is written once and reused by later rounds.
  const std::string wav = (in.dir / "tone.wav").string();
  if (!fs::exists(wav)) tovak::test::writeWav(wav, 0.5);
  const std::string rec = (in.dir / "mic.wav").string();
  struct Use {
    std::string what;
    bool bare;  // the bare server answers it too
    std::function<double(int port)> once;
  };
  // Only the colour stream is also asked of the bare server; the others get NaN rows on its side.
  const Use uses[] = {
      {"colour stream: open -> first frame", true, streamFirstFrameMs},
      {"PlayAudio", false, [&](int port) { return playMs(port, wav); }},
      {"microphone StartRecord", false, [&](int port) { return recordMs(port, rec); }},
  };
  for (const Use& u : uses) {
    for (Side s : order(round)) {
      if (s == kBare && !u.bare) {
        g_table.add("first " + u.what + " after start-up (ms)", s, NAN, 1);
        g_table.add("second " + u.what + " (ms)", s, NAN, 1);
        continue;
      }
      // Each use and side gets a new server on a new port; cameras are started only on tovak_es
      // and only for the stream use.
      const int port = freePort();
      std::unique_ptr<Server> srv = s == kTovak ? startTovak(in, port, nullptr) : startBare(replies, port, nullptr);
      if (s == kTovak && u.bare) startCameras(port);
      // The first and second calls run on the same server, so the second finds whatever the first
      // loaded.
      g_table.add("first " + u.what + " after start-up (ms)", s, u.once(port), 1);
      g_table.add("second " + u.what + " (ms)", s, u.once(port), 1);
      srv->stop();
    }
  }
}

// Each side is started afresh on a new port for its start-up time and mapped library count.
void startupFigures(const Install& in, const fs::path& replies, int round) {
  for (Side s : order(round)) {
    const int port = freePort();
    double ms = 0;
    std::unique_ptr<Server> srv = s == kTovak ? startTovak(in, port, &ms) : startBare(replies, port, &ms);
    g_table.add("start-up exec -> \"Server listening on\" (ms)", s, ms, 0);
    g_table.add("shared libraries mapped by the server", s, mappedLibraries(srv->pid()), 0);
    if (!g_opt.tovakctl.empty()) {
      // One untimed run first; the figure is the median of the next five.
      tovakctlRun(port);  // page cache warm
      std::vector<double> runs;
      for (int i = 0; i < 5; ++i) runs.push_back(tovakctlRun(port));
      g_table.add("tovakctl hlc touch: exec -> answer (ms)", s, median(runs), 1);
    }
    srv->stop();
  }
}

// The figure column is at least 10 wide or the longest name; the ratio is tovak_es over bare, e.g.
// 300 against 150 gives 2.00, and n/a when either is NaN or bare is 0.
void printTable(FILE* out, bool markdown) {
  size_t w = 10;
  for (const auto& f : g_table.order) w = std::max(w, f.size());
  if (markdown) {
    std::fprintf(out, "| figure | tovak_es | bare | ratio |\n|---|---:|---:|---:|\n");
  } else {
    std::fprintf(out, "%-*s | %10s | %10s | %6s\n", static_cast<int>(w), "figure", "tovak_es", "bare", "ratio");
    std::fprintf(out, "%s\n", std::string(w + 35, '-').c_str());
  }
  for (const auto& f : g_table.order) {
    const int dec = g_table.decimals[f];
    const double a = median(g_table.values[kTovak][f]);
    const double b = median(g_table.values[kBare][f]);
    const std::string ratio = (std::isnan(a) || std::isnan(b) || b == 0) ? "n/a" : cell(a / b, 2);
    if (markdown) {
      std::fprintf(out, "| %s | %s | %s | %s |\n", f.c_str(), cell(a, dec).c_str(), cell(b, dec).c_str(),
                   ratio.c_str());
    } else {
      std::fprintf(out, "%-*s | %10s | %10s | %6s\n", static_cast<int>(w), f.c_str(), cell(a, dec).c_str(),
                   cell(b, dec).c_str(), ratio.c_str());
    }
  }
}

// Describes the machine by CPU model, cores online, kernel release and the 1-minute load average
// read at the end.
std::string machine() {
  std::string model = "unknown CPU";
  std::ifstream in("/proc/cpuinfo");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("model name", 0) == 0) {
      model = line.substr(line.find(':') + 2);
      break;
    }
  }
  utsname u{};
  uname(&u);
  double load = NAN;
  if (FILE* f = std::fopen("/proc/loadavg", "r")) {
    if (std::fscanf(f, "%lf", &load) != 1) load = NAN;
    std::fclose(f);
  }
  char b[512];
  std::snprintf(b, sizeof b, "%s, %ld cores online, Linux %s, load average %.1f at the end", model.c_str(),
                sysconf(_SC_NPROCESSORS_ONLN), u.release, load);
  return b;
}

// `text` makes a setter for a string option; numbers go through atoi or atof, so unparsable text
// becomes 0 and fails the checks below. --load mode needs only port, clients and window; the full
// benchmark needs server, bare, config and work.
bool parse(int argc, char** argv) {
  const auto text = [](std::string& field) { return [&field](const std::string& v) { field = v; }; };
  const bool known =
      tovak::bench::parseOptions(argc, argv,
                                 {{"--server", text(g_opt.server)},
                                  {"--bare", text(g_opt.bare)},
                                  {"--tovakctl", text(g_opt.tovakctl)},
                                  {"--config", text(g_opt.config)},
                                  {"--work", text(g_opt.work)},
                                  {"--markdown", text(g_opt.markdown)},
                                  {"--only", text(g_opt.only)},
                                  {"--load", text(g_opt.load_call)},
                                  {"--port", [](const std::string& v) { g_opt.port = std::atoi(v.c_str()); }},
                                  {"--clients", [](const std::string& v) { g_opt.clients = std::atoi(v.c_str()); }},
                                  {"--rounds", [](const std::string& v) { g_opt.rounds = std::atoi(v.c_str()); }},
                                  {"--window", [](const std::string& v) { g_opt.window = std::atof(v.c_str()); }}});
  if (known && !g_opt.load_call.empty()) return g_opt.port > 0 && g_opt.clients > 0 && g_opt.window > 0;
  return known && !g_opt.server.empty() && !g_opt.bare.empty() && !g_opt.config.empty() && !g_opt.work.empty() &&
         g_opt.rounds > 0 && g_opt.window > 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (!parse(argc, argv)) {
    std::fprintf(stderr,
                 "usage: bench_client --server BIN --bare BIN --config DIR --work DIR [--tovakctl BIN] "
                 "[--rounds N] [--window S] [--markdown FILE] [--only PHASES]\n"
                 "       bench_client --load touch|hand|joint|speaker --port PORT [--clients N] [--window S]\n");
    return 64;
  }
  // Load mode starts no children and installs no signal handlers.
  if (!g_opt.load_call.empty()) {
    const std::map<std::string, NamedCall> calls = {
        {"touch", touchCall()}, {"hand", handCall()}, {"joint", jointCall()}, {"speaker", speakerCall()}};
    const auto it = calls.find(g_opt.load_call);
    if (it == calls.end()) {
      std::fprintf(stderr, "bench_client: --load takes touch, hand, joint or speaker\n");
      return 64;
    }
    LoadResult r = load(g_opt.port, it->second.fn, g_opt.clients, g_opt.window);
    std::printf("%s, %d clients, %.1f s: %.0f calls/s, p50 %.0f us, p99 %.0f us, %ld failed\n", it->second.name.c_str(),
                g_opt.clients, g_opt.window, r.calls_per_s, percentile(r.latency_us, 50), percentile(r.latency_us, 99),
                g_failures.load());
    return g_failures > 0 ? 1 : 0;
  }
  signal(SIGINT, onSignal);
  signal(SIGTERM, onSignal);
  // Ignoring SIGPIPE makes a write to a closed pipe or socket return an error instead of ending
  // the process.
  signal(SIGPIPE, SIG_IGN);
  fs::create_directories(g_opt.work);
  const auto capture = bench::captureTimePath(api::GetRGBImageStreamCommand_Feedback::descriptor());
  std::fprintf(stderr, "bench: %d rounds, %.1f s windows; stream capture time: %s\n", g_opt.rounds, g_opt.window,
               capture.empty() ? "none in the messages (latency n/a)" : bench::pathText(capture).c_str());
  const Clock::time_point begin = Clock::now();
  try {
    // The main pair at 640x480: start-up, idle, unary, images, streams.
    const Install base = makeInstall(640, 480);
    const fs::path base_replies = fs::path(g_opt.work) / "replies_640x480";
    {
      Pair p;
      p.port[kTovak] = freePort();
      p.srv[kTovak] = startTovak(base, p.port[kTovak], nullptr);
      startCameras(p.port[kTovak]);
      // Replies are recorded after the cameras start, and the bare server starts only after that,
      // because it reads the files when it is built.
      recordReplies(p.port[kTovak], base_replies);
      p.port[kBare] = freePort();
      p.srv[kBare] = startBare(base_replies, p.port[kBare], nullptr);
      // One second passes before the first round.
      std::this_thread::sleep_for(1s);
      for (int r = 0; r < g_opt.rounds; ++r) {
        say("bench: round %s\n", std::to_string(r + 1) + " at 640x480");
        if (runs("idle")) idleFigures(p, r);
        if (runs("unary")) unaryFigures(p, r);
        if (runs("images")) imageFigures(p, r, "640x480");
        if (runs("streams")) streamFigures(p, r);
      }
    }
    // The Pair above is out of scope by now, so its servers are stopped before these phases start
    // their own.
    for (int r = 0; r < g_opt.rounds && runs("startup"); ++r) startupFigures(base, base_replies, r);
    for (int r = 0; r < g_opt.rounds && runs("firstuse"); ++r) firstUseFigures(base, base_replies, r);
    if (runs("startup"))
      g_table.add("shared libraries linked by tovakctl", kTovak,
                  g_opt.tovakctl.empty() ? NAN : linkedLibraries(g_opt.tovakctl), 0);
    // Larger images: a pair per size, image calls only.
    for (auto [w, h] : {std::pair{1280, 720}, std::pair{1920, 1080}}) {
      // The size pairs are skipped when "sizes" is not selected.
      if (!runs("sizes")) break;
      const std::string size = std::to_string(w) + "x" + std::to_string(h);
      const Install in = makeInstall(w, h);
      const fs::path replies = fs::path(g_opt.work) / ("replies_" + size);
      Pair p;
      p.port[kTovak] = freePort();
      p.srv[kTovak] = startTovak(in, p.port[kTovak], nullptr);
      startCameras(p.port[kTovak]);
      recordReplies(p.port[kTovak], replies);
      p.port[kBare] = freePort();
      p.srv[kBare] = startBare(replies, p.port[kBare], nullptr);
      for (int r = 0; r < g_opt.rounds; ++r) {
        say("bench: round %s\n", std::to_string(r + 1) + " at " + size);
        imageFigures(p, r, size);
      }
    }
  } catch (const std::exception& e) {
    std::fprintf(stderr, "bench: %s\n", e.what());
    return 1;
  }
  // Whole run time in minutes, from before the first install to here.
  const double minutes = std::chrono::duration<double>(Clock::now() - begin).count() / 60;
  std::printf("Medians over %d rounds (%.1f s windows), %.1f min, on %s\n", g_opt.rounds, g_opt.window, minutes,
              machine().c_str());
  printTable(stdout, false);
  if (g_failures > 0) std::printf("\nfailed calls or streams: %ld\n", g_failures.load());
  if (!g_opt.markdown.empty()) {
    FILE* md = std::fopen(g_opt.markdown.c_str(), "w");
    if (md) {
      // The table lands in the docs: the date says which tree and day it describes.
      char day[32] = "unknown date";
      const std::time_t now = std::time(nullptr);
      std::tm utc{};
      // The date is UTC, or "unknown date" when gmtime_r fails.
      if (gmtime_r(&now, &utc)) std::strftime(day, sizeof day, "%Y-%m-%d %H:%M UTC", &utc);
      std::fprintf(md, "Medians over %d rounds of %.1f s, %s, on %s.\n\n", g_opt.rounds, g_opt.window, day,
                   machine().c_str());
      printTable(md, true);
      std::fclose(md);
    }
  }
  // Any failed call or stream anywhere makes the exit code 1.
  return g_failures > 0 ? 1 : 0;
}

// A hostile (or careless) client for scripts/flood: holds many streams and
// idle connections open on a running tovak_es and measures how the stops and
// an ordinary call answer meanwhile.
//
//   flood_client --port N [--streams 1000] [--kind rgb] [--live 0] [--connections 1000] [--raw 0]
//                [--samples 20] [--head head] [--deadline-ms 2000] [--reopen-ms 1000] [--hold 0]
//
// --streams   streams attempted at once, that never send their first request
//             (idle); each one that ends is opened again --reopen-ms later, so
//             the number attempted stays at --streams while the figures are taken
// --kind      what the streams call: rgb (camera colour stream), tactile (a
//             hand's sensor stream), face (the head's pose stream), reflection
//             (server reflection), watch (health Watch, which always sends its
//             request), or mixed (each in turn)
// --live      of the streams, how many send their request and read what comes
// --connections  gRPC connections opened and kept without a call
// --raw       TCP connections opened and kept without sending a byte
// --samples   calls per figure (StopAll, the head's EmergencyStop, GetSystemInfo)
// --hold      seconds to keep everything open after the figures, then report
//             how the streams ended
//
// Prints, for each of the three calls, the median answer time over the
// answered calls and how many of --samples were answered, first with nothing
// held and then under the load, and how the streams ended (status and text).
// Figures only: the exit status is 0 unless the options are wrong or the
// server cannot be reached.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <grpcpp/generic/generic_stub.h>
#include <grpcpp/grpcpp.h>

#include "bench/support/bench_support.h"
#include "tovak/api/biohead_service.grpc.pb.h"
#include "tovak/api/camera_service.grpc.pb.h"
#include "tovak/api/dexhand_service.grpc.pb.h"
#include "tovak/api/system_service.grpc.pb.h"

namespace api = tovak::api;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

namespace {

struct Options {
  int port = 0;
  int streams = 1000;
  std::string kind = "rgb";
  int live = 0;
  int connections = 1000;
  int raw = 0;
  int samples = 20;
  std::string head = "head";
  std::string camera = "chest_camera";
  std::string hand = "left_hand";
  int deadline_ms = 2000;
  int reopen_ms = 1000;
  int hold = 0;
};

struct Kind {
  const char* name;
  const char* path;
  bool always_live;  // a server stream: the request goes with the call
  std::string request;
};

std::vector<Kind> kinds(const Options& o) {
  auto bytes = [](const google::protobuf::Message& m) { return m.SerializeAsString(); };
  auto rgb = tovak::client::request<api::GetRGBImageStreamCommand_Request>(o.camera);
  auto tactile = tovak::client::request<api::GetSensorDataStreamCommand_Request>(o.hand);
  auto face = tovak::client::request<api::StreamFacialExpression_Request>(o.head);
  return {
      {"rgb", "/tovak.api.CameraService/GetRGBImageStream", false, bytes(rgb)},
      {"tactile", "/tovak.api.DexHandService/GetSensorDataStream", false, bytes(tactile)},
      {"face", "/tovak.api.BioHeadService/StreamExpression", false, bytes(face)},
      // list_services (field 7) = "": one answer, then the stream waits.
      {"reflection", "/grpc.reflection.v1alpha.ServerReflection/ServerReflectionInfo", false,
       std::string("\x3a\x00", 2)},
      // HealthCheckRequest{service=""}.
      {"watch", "/grpc.health.v1.Health/Watch", true, std::string()},
  };
}

grpc::ByteBuffer toBuffer(const std::string& bytes) {
  grpc::Slice slice(bytes);
  return grpc::ByteBuffer(&slice, 1);
}

std::string statusText(const grpc::Status& s) {
  static const char* const kNames[] = {
      "OK",        "CANCELLED",      "UNKNOWN",           "INVALID_ARGUMENT",   "DEADLINE_EXCEEDED",
      "NOT_FOUND", "ALREADY_EXISTS", "PERMISSION_DENIED", "RESOURCE_EXHAUSTED", "FAILED_PRECONDITION",
      "ABORTED",   "OUT_OF_RANGE",   "UNIMPLEMENTED",     "INTERNAL",           "UNAVAILABLE",
      "DATA_LOSS", "UNAUTHENTICATED"};
  const int code = static_cast<int>(s.error_code());
  std::string text = code >= 0 && code <= 16 ? kNames[code] : std::to_string(code);
  if (!s.error_message().empty()) text += " \"" + s.error_message() + "\"";
  return text;
}

// ---- streams ---------------------------------------------------------------------

class StreamFlood;

struct Stream;
struct Op {
  enum Type { kStart, kWrite, kRead, kFinish } type;
  Stream* stream;
};

struct Stream {
  const Kind* kind = nullptr;
  bool live = false;
  grpc::ClientContext ctx;
  std::unique_ptr<grpc::GenericClientAsyncReaderWriter> rw;
  grpc::ByteBuffer in;
  grpc::Status status;
  long messages = 0;
  Op start{Op::kStart, this}, write{Op::kWrite, this}, read{Op::kRead, this}, finish{Op::kFinish, this};
};

// Keeps `count` streams attempted: one completion-queue thread drives them,
// and a stream that ends is replaced `reopen` later while the flood runs.
class StreamFlood {
 public:
  StreamFlood(std::shared_ptr<grpc::Channel> channel, std::vector<const Kind*> plan, std::vector<bool> live,
              std::chrono::milliseconds reopen)
      : stub_(std::move(channel)), plan_(std::move(plan)), live_(std::move(live)), reopen_(reopen) {}

  void start() {
    for (size_t i = 0; i < plan_.size(); ++i) open_(i);
    thread_ = std::thread([this] { run_(); });
    reopener_ = std::thread([this] { reopen_loop_(); });
  }

  // Stops replacing streams, cancels the open ones and waits for all to end.
  void stop() {
    {
      std::lock_guard<std::mutex> lk(mu_);
      stopping_ = true;
      for (auto& [ptr, s] : open_streams_) s->ctx.TryCancel();
    }
    reopener_.join();
    for (;;) {
      {
        std::lock_guard<std::mutex> lk(mu_);
        if (open_streams_.empty()) break;
        for (auto& [ptr, s] : open_streams_) s->ctx.TryCancel();
      }
      std::this_thread::sleep_for(10ms);
    }
    cq_.Shutdown();
    thread_.join();
  }

  // Ends seen so far, by status, and how many are open now.
  std::map<std::string, long> ends() {
    std::lock_guard<std::mutex> lk(mu_);
    return ends_;
  }
  long openNow() {
    std::lock_guard<std::mutex> lk(mu_);
    return static_cast<long>(open_streams_.size());
  }
  long attempted() {
    std::lock_guard<std::mutex> lk(mu_);
    return attempted_;
  }
  long messages() const { return messages_.load(); }

 private:
  void open_(size_t slot) {
    auto s = std::make_unique<Stream>();
    s->kind = plan_[slot];
    s->live = live_[slot] || s->kind->always_live;
    Stream* raw = s.get();
    {
      std::lock_guard<std::mutex> lk(mu_);
      if (stopping_) return;
      open_streams_[raw] = std::move(s);
      slot_of_[raw] = slot;
      ++attempted_;
    }
    raw->rw = stub_.PrepareCall(&raw->ctx, raw->kind->path, &cq_);
    raw->rw->StartCall(&raw->start);
  }

  void run_() {
    void* tag = nullptr;
    bool ok = false;
    while (cq_.Next(&tag, &ok)) {
      Op* op = static_cast<Op*>(tag);
      Stream* s = op->stream;
      switch (op->type) {
        case Op::kStart:
          if (!ok) {
            s->rw->Finish(&s->status, &s->finish);
          } else if (s->live) {
            if (s->kind->always_live) {
              s->rw->WriteLast(toBuffer(s->kind->request), grpc::WriteOptions(), &s->write);
            } else {
              s->rw->Write(toBuffer(s->kind->request), &s->write);
            }
          } else {
            s->rw->Read(&s->in, &s->read);
          }
          break;
        case Op::kWrite:
          s->rw->Read(&s->in, &s->read);
          break;
        case Op::kRead:
          if (ok) {
            ++s->messages;
            ++messages_;
            s->in.Clear();
            s->rw->Read(&s->in, &s->read);
          } else {
            s->rw->Finish(&s->status, &s->finish);
          }
          break;
        case Op::kFinish:
          ended_(s);
          break;
      }
    }
  }

  void ended_(Stream* s) {
    std::unique_ptr<Stream> gone;
    std::lock_guard<std::mutex> lk(mu_);
    ++ends_[statusText(s->status)];
    const auto it = open_streams_.find(s);
    gone = std::move(it->second);
    open_streams_.erase(it);
    if (!stopping_) due_.push_back({Clock::now() + reopen_, slot_of_[s]});
    slot_of_.erase(s);
  }

  void reopen_loop_() {
    for (;;) {
      std::vector<size_t> now_due;
      {
        std::lock_guard<std::mutex> lk(mu_);
        if (stopping_) return;
        while (!due_.empty() && due_.front().first <= Clock::now()) {
          now_due.push_back(due_.front().second);
          due_.pop_front();
        }
      }
      for (size_t slot : now_due) open_(slot);
      std::this_thread::sleep_for(5ms);
    }
  }

  grpc::GenericStub stub_;
  const std::vector<const Kind*> plan_;
  const std::vector<bool> live_;
  const std::chrono::milliseconds reopen_;
  grpc::CompletionQueue cq_;
  std::thread thread_;
  std::thread reopener_;
  std::mutex mu_;
  bool stopping_ = false;
  std::map<Stream*, std::unique_ptr<Stream>> open_streams_;
  std::map<Stream*, size_t> slot_of_;
  std::deque<std::pair<Clock::time_point, size_t>> due_;
  std::map<std::string, long> ends_;
  long attempted_ = 0;
  std::atomic<long> messages_{0};
};

// ---- idle connections ----------------------------------------------------------

int rawConnect(int port) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

// ---- the figures -----------------------------------------------------------------

struct Figure {
  std::vector<double> ms;  // answered calls
  std::map<std::string, int> failures;
};

template <class Call>
Figure measure(int samples, Call&& call) {
  Figure f;
  for (int i = 0; i < samples; ++i) {
    const auto t0 = Clock::now();
    const grpc::Status s = call();
    const double ms = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
    if (s.ok()) {
      f.ms.push_back(ms);
    } else {
      ++f.failures[statusText(s)];
    }
  }
  return f;
}

struct Figures {
  Figure stop_all, estop, info;
};

Figures measureAll(const Options& o, int connection) {
  auto ch = tovak::client::makeChannel(tovak::client::loopback(o.port, connection));
  auto system = api::SystemService::NewStub(ch);
  auto head = api::BioHeadService::NewStub(ch);
  auto deadline = [&](grpc::ClientContext& ctx) {
    ctx.set_deadline(std::chrono::system_clock::now() + std::chrono::milliseconds(o.deadline_ms));
  };
  Figures f;
  f.stop_all = measure(o.samples, [&] {
    grpc::ClientContext ctx;
    deadline(ctx);
    api::StopAllCommand_Request req;
    api::StopAllCommand_Feedback resp;
    grpc::Status s = system->StopAll(&ctx, req, &resp);
    if (s.ok() && !resp.header().success()) s = grpc::Status(grpc::StatusCode::UNKNOWN, resp.header().error_message());
    return s;
  });
  f.estop = measure(o.samples, [&] {
    grpc::ClientContext ctx;
    deadline(ctx);
    auto req = tovak::client::request<api::EmergencyStop_Request>(o.head.c_str());
    api::EmergencyStop_Feedback resp;
    grpc::Status s = head->EmergencyStop(&ctx, req, &resp);
    if (s.ok() && !resp.header().success()) s = grpc::Status(grpc::StatusCode::UNKNOWN, resp.header().error_message());
    return s;
  });
  f.info = measure(o.samples, [&] {
    grpc::ClientContext ctx;
    deadline(ctx);
    api::GetSystemInfoCommand_Request req;
    api::GetSystemInfoCommand_Feedback resp;
    return system->GetSystemInfo(&ctx, req, &resp);
  });
  return f;
}

std::string describe(const Figure& f, int samples) {
  char buf[96];
  if (f.ms.empty()) {
    std::snprintf(buf, sizeof buf, "%10s  %2d/%d answered", "-", 0, samples);
  } else {
    std::snprintf(buf, sizeof buf, "%7.2f ms  %2zu/%d answered", tovak::bench::median(f.ms), f.ms.size(), samples);
  }
  std::string text = buf;
  for (const auto& [what, n] : f.failures) text += "; " + std::to_string(n) + "x " + what;
  return text;
}

void print(const char* title, const Figures& f, int samples) {
  std::printf("%s\n", title);
  std::printf("  StopAll        %s\n", describe(f.stop_all, samples).c_str());
  std::printf("  EmergencyStop  %s\n", describe(f.estop, samples).c_str());
  std::printf("  GetSystemInfo  %s\n", describe(f.info, samples).c_str());
  std::fflush(stdout);
}

void printEnds(StreamFlood& flood) {
  std::printf("  streams: %ld attempted, %ld open now, %ld messages received; ended:\n", flood.attempted(),
              flood.openNow(), flood.messages());
  for (const auto& [what, n] : flood.ends()) std::printf("    %6ld  %s\n", n, what.c_str());
  std::fflush(stdout);
}

bool parse(int argc, char** argv, Options& o) {
  auto number = [](int& field) { return [&field](const std::string& v) { field = std::atoi(v.c_str()); }; };
  auto text = [](std::string& field) { return [&field](const std::string& v) { field = v; }; };
  const bool known = tovak::bench::parseOptions(argc, argv,
                                                {{"--port", number(o.port)},
                                                 {"--streams", number(o.streams)},
                                                 {"--kind", text(o.kind)},
                                                 {"--live", number(o.live)},
                                                 {"--connections", number(o.connections)},
                                                 {"--raw", number(o.raw)},
                                                 {"--samples", number(o.samples)},
                                                 {"--head", text(o.head)},
                                                 {"--camera", text(o.camera)},
                                                 {"--hand", text(o.hand)},
                                                 {"--deadline-ms", number(o.deadline_ms)},
                                                 {"--reopen-ms", number(o.reopen_ms)},
                                                 {"--hold", number(o.hold)}});
  return known && o.port > 0 && o.streams >= 0 && o.live >= 0 && o.live <= o.streams && o.connections >= 0 &&
         o.raw >= 0 && o.samples > 0 && o.deadline_ms > 0 && o.reopen_ms >= 0 && o.hold >= 0;
}

}  // namespace

int main(int argc, char** argv) {
  Options o;
  if (!parse(argc, argv, o)) {
    std::fprintf(stderr,
                 "usage: flood_client --port N [--streams 1000] [--kind rgb|tactile|face|reflection|watch|mixed]\n"
                 "                    [--live 0] [--connections 1000] [--raw 0] [--samples 20] [--head head]\n"
                 "                    [--camera chest_camera] [--hand left_hand] [--deadline-ms 2000]\n"
                 "                    [--reopen-ms 1000] [--hold 0]\n");
    return 64;
  }
  // Every connection is a descriptor here too.
  rlimit lim{};
  if (getrlimit(RLIMIT_NOFILE, &lim) == 0) {
    lim.rlim_cur = lim.rlim_max;
    setrlimit(RLIMIT_NOFILE, &lim);
  }

  const std::vector<Kind> all_kinds = kinds(o);
  std::vector<const Kind*> plan;
  for (int i = 0; i < o.streams; ++i) {
    if (o.kind == "mixed") {
      plan.push_back(&all_kinds[static_cast<size_t>(i) % all_kinds.size()]);
      continue;
    }
    const Kind* k = nullptr;
    for (const auto& c : all_kinds) {
      if (o.kind == c.name) k = &c;
    }
    if (k == nullptr) {
      std::fprintf(stderr, "flood_client: unknown --kind '%s'\n", o.kind.c_str());
      return 64;
    }
    plan.push_back(k);
  }
  std::vector<bool> live(plan.size(), false);
  for (int i = 0; i < o.live; ++i) live[static_cast<size_t>(i)] = true;

  {
    auto probe = tovak::client::makeChannel(tovak::client::loopback(o.port, 0));
    if (!probe->WaitForConnected(std::chrono::system_clock::now() + 10s)) {
      std::fprintf(stderr, "flood_client: cannot connect to 127.0.0.1:%d\n", o.port);
      return 1;
    }
  }

  print("nothing held:", measureAll(o, 1), o.samples);

  // Idle connections: gRPC ones (HTTP/2 set up, no call), then bare TCP ones.
  std::vector<std::shared_ptr<grpc::Channel>> idle;
  int connected = 0;
  for (int i = 0; i < o.connections; ++i) {
    auto ch = tovak::client::makeChannel(tovak::client::loopback(o.port, 1000 + i));
    if (ch->WaitForConnected(std::chrono::system_clock::now() + 2s)) ++connected;
    idle.push_back(std::move(ch));
  }
  std::vector<int> raw_fds;
  for (int i = 0; i < o.raw; ++i) {
    const int fd = rawConnect(o.port);
    if (fd >= 0) raw_fds.push_back(fd);
  }

  // The streams share a few connections, as one client's would.
  StreamFlood flood(tovak::client::makeChannel(tovak::client::loopback(o.port, 2)), plan, live,
                    std::chrono::milliseconds(o.reopen_ms));
  flood.start();
  std::this_thread::sleep_for(2s);  // every stream attempted and answered or held

  char title[200];
  std::snprintf(title, sizeof title,
                "held: %d %s streams attempted (%d live), %d/%d idle gRPC connections, %zu/%d TCP:", o.streams,
                o.kind.c_str(), o.live, connected, o.connections, raw_fds.size(), o.raw);
  print(title, measureAll(o, 3), o.samples);
  printEnds(flood);

  if (o.hold > 0) {
    std::this_thread::sleep_for(std::chrono::seconds(o.hold));
    std::printf("after %d s more:\n", o.hold);
    printEnds(flood);
  }
  flood.stop();
  for (int fd : raw_fds) close(fd);
  return 0;
}

// Load client for scripts/soak: drives a running tovak_es over loopback for a
// fixed time and watches the server process for growth.
//
//   soak_client --port N --pid P [--seconds S] [--rate CALLS_PER_S] [--sample S]
//
// Load: unary calls spread over every service at --rate; two video streams
// (colour on the UVC camera, colour+depth on the depth camera); the tactile
// stream of one hand; the face-pose stream; and a churn client that every
// few seconds opens a fresh connection, cancels a stream in the middle, lets
// a stream's deadline expire and makes a call whose deadline is too short.
//
// Every --sample seconds it prints the server's RSS, thread count and open
// descriptors (from /proc/<pid>). Exit status 1 when the server dies, more
// than 0.5 % of the unary calls fail, a stream delivers nothing, the call
// rate collapses, or a resource trends upwards (the rule at trendFailures).

#include <dirent.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <grpcpp/grpcpp.h>

#include "bench/support/bench_support.h"
#include "tovak/api/biohead_service.grpc.pb.h"
#include "tovak/api/camera_service.grpc.pb.h"
#include "tovak/api/dexhand_service.grpc.pb.h"
#include "tovak/api/hlc_service.grpc.pb.h"
#include "tovak/api/humanoid_robot_service.grpc.pb.h"
#include "tovak/api/microphone_service.grpc.pb.h"
#include "tovak/api/speaker_service.grpc.pb.h"
#include "tovak/api/system_service.grpc.pb.h"

namespace api = tovak::api;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

namespace {

struct Options {
  int port = 0;
  pid_t pid = 0;
  int seconds = 120;
  int rate = 1000;
  int sample = 10;
};

std::atomic<bool> g_stop{false};
std::atomic<long> g_ok{0};
std::atomic<long> g_failed{0};
std::atomic<long> g_frames[4];  // rgb stream, rgbd stream, tactile, face acks
std::atomic<long> g_churn{0};
std::mutex g_err_mtx;
std::string g_first_error;

const char* const kStreamNames[4] = {"rgb", "rgbd", "tactile", "face"};

void recordFailure(const std::string& what) {
  g_failed++;
  std::lock_guard<std::mutex> lk(g_err_mtx);
  if (g_first_error.empty()) g_first_error = what;
}

// The shared connection, or (fresh) a connection of its own.
std::shared_ptr<grpc::Channel> channel(int port, bool fresh) {
  static std::atomic<int> next_fresh{1};
  return tovak::client::makeChannel(tovak::client::loopback(port, fresh ? next_fresh++ : 0));
}

using tovak::bench::median;
using tovak::client::request;

// One unary call; failure is a non-OK status or success false.
template <class Stub, class Req, class Resp>
std::function<void()> unary(Stub* stub, grpc::Status (Stub::*fn)(grpc::ClientContext*, const Req&, Resp*), Req req,
                            const char* name) {
  return [stub, fn, req, name] {
    grpc::ClientContext ctx;
    ctx.set_deadline(std::chrono::system_clock::now() + 5s);
    Resp resp;
    const grpc::Status s = (stub->*fn)(&ctx, req, &resp);
    bool ok = s.ok();
    if constexpr (requires { resp.header().success(); }) ok = ok && resp.header().success();
    if (ok) {
      g_ok++;
    } else {
      std::string text = s.ok() ? "" : s.error_message();
      if constexpr (requires { resp.header().error_message(); }) text += resp.header().error_message();
      recordFailure(std::string(name) + ": " + text);
    }
  };
}

struct Stubs {
  explicit Stubs(const std::shared_ptr<grpc::Channel>& ch)
      : sys(api::SystemService::NewStub(ch)),
        cam(api::CameraService::NewStub(ch)),
        robot(api::HumanoidRobotService::NewStub(ch)),
        hand(api::DexHandService::NewStub(ch)),
        head(api::BioHeadService::NewStub(ch)),
        spk(api::SpeakerService::NewStub(ch)),
        mic(api::MicPhoneService::NewStub(ch)),
        hlc(api::HlcService::NewStub(ch)) {}
  std::unique_ptr<api::SystemService::Stub> sys;
  std::unique_ptr<api::CameraService::Stub> cam;
  std::unique_ptr<api::HumanoidRobotService::Stub> robot;
  std::unique_ptr<api::DexHandService::Stub> hand;
  std::unique_ptr<api::BioHeadService::Stub> head;
  std::unique_ptr<api::SpeakerService::Stub> spk;
  std::unique_ptr<api::MicPhoneService::Stub> mic;
  std::unique_ptr<api::HlcService::Stub> hlc;
};

// The mix of unary calls: read calls on every service, a few writes that
// leave the devices as they were, and one full image in 25 calls.
std::vector<std::function<void()>> callMix(Stubs& s) {
  std::vector<std::function<void()>> mix;
  using S = api::SystemService::Stub;
  mix.push_back(unary(s.sys.get(), &S::GetSystemInfo, api::GetSystemInfoCommand_Request{}, "GetSystemInfo"));
  mix.push_back(unary(s.sys.get(), &S::GetSystemStatus, api::GetSystemStatusCommand_Request{}, "GetSystemStatus"));
  using C = api::CameraService::Stub;
  for (const char* id : {"head_camera", "chest_camera"}) {
    mix.push_back(
        unary(s.cam.get(), &C::GetStatus, request<api::GetCameraStateCommand_Request>(id), "camera GetStatus"));
  }
  using R = api::HumanoidRobotService::Stub;
  mix.push_back(unary(s.robot.get(), &R::getJointState, request<api::JointRequest>("humanoid"), "getJointState"));
  using H = api::DexHandService::Stub;
  for (const char* id : {"left_hand", "right_hand"}) {
    mix.push_back(
        unary(s.hand.get(), &H::GetStatus, request<api::GetDexHandStateCommand_Request>(id), "hand GetStatus"));
    mix.push_back(
        unary(s.hand.get(), &H::GetSensorData, request<api::GetSensorDataCommand_Request>(id), "hand GetSensorData"));
  }
  using B = api::BioHeadService::Stub;
  mix.push_back(
      unary(s.head.get(), &B::GetSystemStatus, request<api::GetStatus_Request>("head"), "head GetSystemStatus"));
  using P = api::SpeakerService::Stub;
  mix.push_back(
      unary(s.spk.get(), &P::GetStatus, request<api::GetSpeakerStateCommand_Request>("speaker"), "speaker GetStatus"));
  mix.push_back(
      unary(s.spk.get(), &P::GetVolume, request<api::GetSpeakerVolumeCommand_Request>("speaker"), "speaker GetVolume"));
  using M = api::MicPhoneService::Stub;
  mix.push_back(
      unary(s.mic.get(), &M::GetStatus, request<api::GetMicStateCommand_Request>("microphone"), "mic GetStatus"));
  mix.push_back(
      unary(s.mic.get(), &M::GetVolume, request<api::GetMicPhoneVolumeCommand_Request>("microphone"), "mic GetVolume"));
  using L = api::HlcService::Stub;
  mix.push_back(unary(s.hlc.get(), &L::touch, api::Touch_Request{}, "touch"));
  // 24 calls so far: one colour image in every 25.
  while (mix.size() < 24) mix.push_back(mix[mix.size() % 12]);
  mix.push_back(
      unary(s.cam.get(), &C::GetRGBImage, request<api::GetRGBImageCommand_Request>("head_camera"), "GetRGBImage"));
  return mix;
}

void unaryWorker(int port, int rate, int index, int workers) {
  auto ch = channel(port, false);
  Stubs stubs(ch);
  auto mix = callMix(stubs);
  const auto interval = std::chrono::nanoseconds(1'000'000'000LL * workers / rate);
  auto next = Clock::now();
  for (size_t i = static_cast<size_t>(index); !g_stop; ++i) {
    mix[i % mix.size()]();
    next += interval;
    // Behind schedule (a loaded machine): carry on without a burst.
    if (next < Clock::now() - 100ms) next = Clock::now();
    std::this_thread::sleep_until(next);
  }
}

// Reads a server stream until the soak ends; reopens it if the server ends
// it (counted as a failure). With `period` > 0 a writer sends the request
// again every period (the face stream applies at most one pose per 100 ms
// and acknowledges only what it applied). `checked`: the feedback carries a
// header whose success must be true (the tactile stream fills none).
template <class Resp, class Req, class Open>
void streamReader(int slot, Open open, Req req, bool checked, std::chrono::milliseconds period = 0ms) {
  while (!g_stop) {
    grpc::ClientContext ctx;
    auto rw = open(&ctx);
    rw->Write(req);
    std::thread helper([&] {
      long n = 0;
      auto next = Clock::now();
      while (!g_stop) {
        if (period > 0ms && Clock::now() >= next) {
          next += period;
          Req r = req;
          if constexpr (requires { r.mutable_expr(); }) {
            r.mutable_expr()->mutable_eyebrow()->set_left_outside_y(static_cast<float>(++n % 10) / 10.0f);
          }
          if (!rw->Write(r)) break;
        }
        std::this_thread::sleep_for(20ms);
      }
      ctx.TryCancel();
    });
    Resp resp;
    while (rw->Read(&resp)) {
      if constexpr (requires { resp.header().success(); }) {
        if (checked && !resp.header().success()) {
          recordFailure(std::string(kStreamNames[slot]) + " stream: " + resp.header().error_message());
          break;
        }
      }
      g_frames[slot]++;
    }
    ctx.TryCancel();
    while (rw->Read(&resp)) {
    }
    const grpc::Status s = rw->Finish();
    helper.join();
    if (!g_stop) {
      recordFailure(std::string(kStreamNames[slot]) + " stream ended: " + s.error_message());
      std::this_thread::sleep_for(500ms);
    }
  }
}

// Every 3 s on a new connection: a stream cancelled after its first frame,
// a stream whose deadline expires, and a call whose deadline is too short
// to be met. Outcomes vary by design; only a hang would show (in the rate).
void churn(int port) {
  while (!g_stop) {
    {
      auto stub = api::CameraService::NewStub(channel(port, true));
      {
        grpc::ClientContext ctx;
        auto rw = stub->GetRGBImageStream(&ctx);
        rw->Write(request<api::GetRGBImageStreamCommand_Request>("head_camera"));
        api::GetRGBImageStreamCommand_Feedback f;
        rw->Read(&f);
        ctx.TryCancel();
        while (rw->Read(&f)) {
        }
        rw->Finish();
      }
      {
        grpc::ClientContext ctx;
        ctx.set_deadline(std::chrono::system_clock::now() + 300ms);
        auto rw = stub->GetRGBDImagesStream(&ctx);
        rw->Write(request<api::GetRGBDImagesStreamCommand_Request>("chest_camera"));
        api::GetRGBDImagesStreamCommand_Feedback f;
        while (rw->Read(&f)) {
        }
        rw->Finish();
      }
      {
        grpc::ClientContext ctx;
        ctx.set_deadline(std::chrono::system_clock::now() + 1ms);
        api::GetRGBImageCommand_Feedback f;
        stub->GetRGBImage(&ctx, request<api::GetRGBImageCommand_Request>("chest_camera"), &f);
      }
    }
    g_churn++;
    for (int i = 0; i < 30 && !g_stop; ++i) std::this_thread::sleep_for(100ms);
  }
}

struct Sample : tovak::bench::ProcessUsage {
  int t = 0;
};

// The trend rule. The first sample is warm-up (allocator arenas, gRPC's
// thread pool and encoders reach their working size) and is left out. Of
// the rest, the median of the last third is compared with the median of the
// first third; medians ignore a single sample taken during a burst. A
// resource fails when it grew by more than its slack:
//   RSS      25 % and at least 32 MB   (a 1 KB leak per call is ~60 MB/min)
//   threads  8                          (gRPC's pool swings by ~6 under this load;
//                                        a thread leaked per churn cycle adds 20/min)
//   fds      8                          (the churn client's connections come
//                                        and go; a leaked one per cycle gives
//                                        20 per minute)
// With fewer than 6 usable samples there is no trend to judge.
std::vector<std::string> trendFailures(const std::vector<Sample>& all) {
  std::vector<std::string> out;
  if (all.size() < 7) return out;
  const std::vector<Sample> s(all.begin() + 1, all.end());
  const size_t third = s.size() / 3;
  struct Rule {
    const char* name;
    std::function<double(const Sample&)> get;
    double ratio, slack;
  };
  const Rule rules[] = {
      {"RSS (MB)", [](const Sample& x) { return x.rss_mb; }, 1.25, 32},
      {"threads", [](const Sample& x) { return static_cast<double>(x.threads); }, 1.0, 8},
      {"fds", [](const Sample& x) { return static_cast<double>(x.fds); }, 1.0, 8},
  };
  for (const Rule& r : rules) {
    std::vector<double> first, last;
    for (size_t i = 0; i < third; ++i) first.push_back(r.get(s[i]));
    for (size_t i = s.size() - third; i < s.size(); ++i) last.push_back(r.get(s[i]));
    const double a = median(first), b = median(last);
    const double limit = std::max(a * r.ratio, a + r.slack);
    std::printf("trend %-9s first third %.1f, last third %.1f, limit %.1f\n", r.name, a, b, limit);
    if (b > limit) out.push_back(std::string(r.name) + " grew from " + std::to_string(a) + " to " + std::to_string(b));
  }
  return out;
}

bool parse(int argc, char** argv, Options& o) {
  const auto number = [](int& field) { return [&field](const std::string& v) { field = std::atoi(v.c_str()); }; };
  const bool known = tovak::bench::parseOptions(argc, argv,
                                                {{"--port", number(o.port)},
                                                 {"--pid", number(o.pid)},
                                                 {"--seconds", number(o.seconds)},
                                                 {"--rate", number(o.rate)},
                                                 {"--sample", number(o.sample)}});
  return known && o.port > 0 && o.pid > 0 && o.seconds > 0 && o.rate > 0 && o.sample > 0;
}

}  // namespace

int main(int argc, char** argv) {
  Options o;
  if (!parse(argc, argv, o)) {
    std::fprintf(stderr, "usage: soak_client --port N --pid P [--seconds S] [--rate N] [--sample S]\n");
    return 64;
  }
  auto ch = channel(o.port, false);
  if (!ch->WaitForConnected(std::chrono::system_clock::now() + 10s)) {
    std::fprintf(stderr, "soak: cannot connect to 127.0.0.1:%d\n", o.port);
    return 1;
  }
  Stubs setup(ch);
  for (const char* id : {"head_camera", "chest_camera"}) {
    grpc::ClientContext ctx;
    api::StartCameraCommand_Feedback f;
    const auto s = setup.cam->StartCamera(&ctx, request<api::StartCameraCommand_Request>(id), &f);
    if (!s.ok() || !f.header().success()) {
      std::fprintf(stderr, "soak: StartCamera %s failed: %s%s\n", id, s.error_message().c_str(),
                   f.header().error_message().c_str());
      return 1;
    }
  }

  std::vector<std::thread> threads;
  const int workers = 16;
  for (int i = 0; i < workers; ++i) threads.emplace_back(unaryWorker, o.port, o.rate, i, workers);
  using namespace tovak::api;
  threads.emplace_back([&] {
    streamReader<GetRGBImageStreamCommand_Feedback>(
        0, [&](grpc::ClientContext* c) { return setup.cam->GetRGBImageStream(c); },
        request<GetRGBImageStreamCommand_Request>("head_camera"), true);
  });
  threads.emplace_back([&] {
    streamReader<GetRGBDImagesStreamCommand_Feedback>(
        1, [&](grpc::ClientContext* c) { return setup.cam->GetRGBDImagesStream(c); },
        request<GetRGBDImagesStreamCommand_Request>("chest_camera"), true);
  });
  threads.emplace_back([&] {
    streamReader<GetSensorDataStreamCommand_Feedback>(
        2, [&](grpc::ClientContext* c) { return setup.hand->GetSensorDataStream(c); },
        request<GetSensorDataStreamCommand_Request>("left_hand"), false);
  });
  threads.emplace_back([&] {
    // A pose every 120 ms, each applied and acknowledged.
    streamReader<StreamFacialExpression_Feedback>(
        3, [&](grpc::ClientContext* c) { return setup.head->StreamExpression(c); },
        request<StreamFacialExpression_Request>("head"), true, 120ms);
  });
  threads.emplace_back(churn, o.port);

  std::vector<Sample> samples;
  bool died = false;
  const auto t0 = Clock::now();
  long last_ok = 0;
  for (int t = o.sample; t <= o.seconds; t += o.sample) {
    std::this_thread::sleep_until(t0 + std::chrono::seconds(t));
    Sample s;
    s.t = t;
    if (!tovak::bench::readUsage(o.pid, s) || kill(o.pid, 0) != 0) {
      died = true;
      std::printf("soak: t=%ds the server (pid %d) is gone\n", t, static_cast<int>(o.pid));
      break;
    }
    samples.push_back(s);
    const long ok = g_ok;
    std::printf(
        "t=%4ds rss=%7.1f MB threads=%3d fds=%3d | unary %5.0f/s failed %ld | frames rgb %ld rgbd %ld "
        "tactile %ld face %ld | churn %ld\n",
        t, s.rss_mb, s.threads, s.fds, static_cast<double>(ok - last_ok) / o.sample, g_failed.load(),
        g_frames[0].load(), g_frames[1].load(), g_frames[2].load(), g_frames[3].load(), g_churn.load());
    std::fflush(stdout);
    last_ok = ok;
  }
  g_stop = true;
  for (auto& th : threads) th.join();

  std::vector<std::string> failures;
  if (died) failures.push_back("the server died");
  const long ok = g_ok, failed = g_failed;
  const double rate = static_cast<double>(ok) / o.seconds;
  std::printf("unary: %ld ok, %ld failed (%.3f %%), %.0f calls/s of %d wanted\n", ok, failed,
              ok + failed ? 100.0 * failed / (ok + failed) : 0.0, rate, o.rate);
  if (failed * 200 > ok + failed) failures.push_back("more than 0.5 % of the calls failed");
  if (rate < o.rate / 10.0) failures.push_back("the call rate collapsed");
  for (int i = 0; i < 4; ++i) {
    if (g_frames[i] == 0) failures.push_back(std::string("no ") + kStreamNames[i] + " frame arrived");
  }
  if (!died) {
    for (auto& f : trendFailures(samples)) failures.push_back(f);
  }
  if (!g_first_error.empty()) std::printf("first failure: %s\n", g_first_error.c_str());
  for (auto& f : failures) std::printf("soak FAILED: %s\n", f.c_str());
  if (failures.empty()) std::printf("soak passed\n");
  return failures.empty() ? 0 : 1;
}

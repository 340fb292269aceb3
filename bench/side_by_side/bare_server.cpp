// The floor tovak_es is measured against: a synchronous gRPC server built from
// the same libraries, serving the benchmarked calls with constant replies.
//
//   bare_server --port N --replies DIR [--fps F]
//
// DIR holds replies recorded from tovak_es (serialized messages):
// touch.bin, hand_status.bin, joint_state.bin, rgb.bin, depth.bin, rgbd.bin,
// and stream_000.bin, stream_001.bin, ... for the colour stream, which is
// replayed in a loop at F frames per second (default 30), paced by deadline,
// with its sequence number and capture time (when the message has one) set
// per frame. Prints "Server listening on 127.0.0.1:N" once it serves.

#include <malloc.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <grpcpp/grpcpp.h>
#include <grpcpp/resource_quota.h>

#include "capture_time.h"
#include "tovak/api/camera_service.grpc.pb.h"
#include "tovak/api/dexhand_service.grpc.pb.h"
#include "tovak/api/hlc_service.grpc.pb.h"
#include "tovak/api/humanoid_robot_service.grpc.pb.h"

namespace api = tovak::api;
using namespace std::chrono_literals;

namespace {

std::string g_dir;

template <class M>
M load(const std::string& name) {
  std::ifstream in(g_dir + "/" + name, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  M m;
  if (!in || !m.ParseFromString(ss.str())) {
    std::fprintf(stderr, "bare_server: cannot read %s/%s\n", g_dir.c_str(), name.c_str());
    std::exit(2);
  }
  return m;
}

class Hlc final : public api::HlcService::Service {
 public:
  Hlc() : reply_(load<api::Touch_Response>("touch.bin")) {}
  grpc::Status touch(grpc::ServerContext*, const api::Touch_Request*, api::Touch_Response* r) override {
    *r = reply_;
    return grpc::Status::OK;
  }

 private:
  api::Touch_Response reply_;
};

class Hand final : public api::DexHandService::Service {
 public:
  Hand() : reply_(load<api::GetDexHandStateCommand_Feedback>("hand_status.bin")) {}
  grpc::Status GetStatus(grpc::ServerContext*, const api::GetDexHandStateCommand_Request*,
                         api::GetDexHandStateCommand_Feedback* r) override {
    *r = reply_;
    return grpc::Status::OK;
  }

 private:
  api::GetDexHandStateCommand_Feedback reply_;
};

class Robot final : public api::HumanoidRobotService::Service {
 public:
  Robot() : reply_(load<api::JointResponse>("joint_state.bin")) {}
  grpc::Status getJointState(grpc::ServerContext*, const api::JointRequest*, api::JointResponse* r) override {
    *r = reply_;
    return grpc::Status::OK;
  }

 private:
  api::JointResponse reply_;
};

class Camera final : public api::CameraService::Service {
 public:
  explicit Camera(int fps)
      : rgb_(load<api::GetRGBImageCommand_Feedback>("rgb.bin")),
        depth_(load<api::GetDepthImageCommand_Feedback>("depth.bin")),
        rgbd_(load<api::GetRGBDImagesCommand_Feedback>("rgbd.bin")),
        period_(std::chrono::nanoseconds(1'000'000'000 / fps)),
        capture_(bench::captureTimePath(api::GetRGBImageStreamCommand_Feedback::descriptor())) {
    for (int i = 0;; ++i) {
      char name[32];
      std::snprintf(name, sizeof name, "stream_%03d.bin", i);
      if (!std::ifstream(g_dir + "/" + name)) break;
      frames_.push_back(load<api::GetRGBImageStreamCommand_Feedback>(name));
    }
    if (frames_.empty()) {
      std::fprintf(stderr, "bare_server: no stream frames in %s\n", g_dir.c_str());
      std::exit(2);
    }
  }
  grpc::Status GetRGBImage(grpc::ServerContext*, const api::GetRGBImageCommand_Request*,
                           api::GetRGBImageCommand_Feedback* r) override {
    *r = rgb_;
    return grpc::Status::OK;
  }
  grpc::Status GetDepthImage(grpc::ServerContext*, const api::GetDepthImageCommand_Request*,
                             api::GetDepthImageCommand_Feedback* r) override {
    *r = depth_;
    return grpc::Status::OK;
  }
  grpc::Status GetRGBDImages(grpc::ServerContext*, const api::GetRGBDImagesCommand_Request*,
                             api::GetRGBDImagesCommand_Feedback* r) override {
    *r = rgbd_;
    return grpc::Status::OK;
  }
  grpc::Status GetRGBImageStream(grpc::ServerContext* ctx,
                                 grpc::ServerReaderWriter<api::GetRGBImageStreamCommand_Feedback,
                                                          api::GetRGBImageStreamCommand_Request>* rw) override {
    api::GetRGBImageStreamCommand_Request req;
    if (!rw->Read(&req)) return grpc::Status::OK;
    auto next = std::chrono::steady_clock::now();
    for (int i = 0; !ctx->IsCancelled(); ++i) {
      api::GetRGBImageStreamCommand_Feedback f = frames_[static_cast<size_t>(i) % frames_.size()];
      f.set_seq_no(i);
      bench::writeCaptureTime(f, capture_, std::chrono::system_clock::now());
      if (!rw->Write(f)) break;
      next += period_;
      const auto now = std::chrono::steady_clock::now();
      if (next < now - period_) next = now;  // fell behind: no burst
      while (!ctx->IsCancelled() && std::chrono::steady_clock::now() < next) {
        std::this_thread::sleep_until(std::min(next, std::chrono::steady_clock::now() + 20ms));
      }
    }
    return grpc::Status::OK;
  }

 private:
  api::GetRGBImageCommand_Feedback rgb_;
  api::GetDepthImageCommand_Feedback depth_;
  api::GetRGBDImagesCommand_Feedback rgbd_;
  std::chrono::nanoseconds period_;
  std::vector<const google::protobuf::FieldDescriptor*> capture_;
  std::vector<api::GetRGBImageStreamCommand_Feedback> frames_;
};

}  // namespace

int main(int argc, char** argv) {
  int port = 0, fps = 30;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string k = argv[i];
    if (k == "--port")
      port = std::atoi(argv[i + 1]);
    else if (k == "--replies")
      g_dir = argv[i + 1];
    else if (k == "--fps")
      fps = std::atoi(argv[i + 1]);
  }
  if (port <= 0 || g_dir.empty() || fps <= 0) {
    std::fprintf(stderr, "usage: bare_server --port N --replies DIR [--fps F]\n");
    return 64;
  }
  // Every thread (gRPC's included) inherits the mask; main waits for the signal.
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGINT);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  // Multi-megabyte replies would otherwise be unmapped after each call and
  // page-faulted in again on the next: the floor keeps them mapped.
  mallopt(M_MMAP_THRESHOLD, 64 << 20);
  mallopt(M_TRIM_THRESHOLD, 256 << 20);

  Hlc hlc;
  Hand hand;
  Robot robot;
  Camera camera(fps);
  const std::string address = "127.0.0.1:" + std::to_string(port);
  grpc::ServerBuilder builder;
  builder.AddListeningPort(address, grpc::InsecureServerCredentials());
  builder.AddChannelArgument(GRPC_ARG_ALLOW_REUSEPORT, 0);
  // The same thread model as tovak_es: one completion queue, at most two
  // pollers, a thread per call up to a cap.
  grpc::ResourceQuota quota("bare");
  quota.SetMaxThreads(256);
  builder.SetResourceQuota(quota);
  builder.SetSyncServerOption(grpc::ServerBuilder::SyncServerOption::NUM_CQS, 1);
  builder.SetSyncServerOption(grpc::ServerBuilder::SyncServerOption::MIN_POLLERS, 1);
  builder.SetSyncServerOption(grpc::ServerBuilder::SyncServerOption::MAX_POLLERS, 2);
  builder.SetMaxReceiveMessageSize(-1);
  builder.RegisterService(&hlc);
  builder.RegisterService(&hand);
  builder.RegisterService(&robot);
  builder.RegisterService(&camera);
  std::unique_ptr<grpc::Server> server = builder.BuildAndStart();
  if (!server) {
    std::fprintf(stderr, "bare_server: cannot listen on %s\n", address.c_str());
    return 1;
  }
  std::cout << "Server listening on " << address << std::endl;

  int sig = 0;
  sigwait(&set, &sig);
  server->Shutdown(std::chrono::system_clock::now() + 1s);
  return 0;
}

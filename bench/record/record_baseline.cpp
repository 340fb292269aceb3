// The load a recording puts on the server, without the recorder: the colour
// streams of two cameras, the depth stream of one, both hands' tactile
// streams and getJointState at a fixed rate, all read and thrown away.
//
//   record_baseline ADDRESS SECONDS JOINT_HZ
//
// Prints one line: messages received per source. scripts/bench-record runs it
// beside the server to measure the server's CPU for the same streams that
// `tovakctl record` then records.

#include <grpcpp/grpcpp.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "common/client/client_core.h"
#include "tovak/api/camera_service.grpc.pb.h"
#include "tovak/api/dexhand_service.grpc.pb.h"
#include "tovak/api/humanoid_robot_service.grpc.pb.h"

namespace api = tovak::api;
using Clock = std::chrono::steady_clock;

namespace {

// Opens one server stream with `open`, sends the single request for device `id`, half-closes, then
// counts replies until the stream ends and returns that count.
template <class Req, class Resp, class Open>
long drain(std::shared_ptr<grpc::Channel> ch, const std::string& id, Clock::time_point end, Open open) {
  grpc::ClientContext c;
  // The time left until the steady-clock `end` is added to the system clock, because gRPC
  // deadlines are system-clock points; when it passes, Read fails and the loop stops.
  c.set_deadline(std::chrono::system_clock::now() + (end - Clock::now()));
  auto stream = open(ch, c);
  auto req = tovak::client::request<Req>(id);
  stream->Write(req);
  stream->WritesDone();
  Resp r;
  long n = 0;
  while (stream->Read(&r)) ++n;
  // The final status is ignored: a stream ended by its deadline still returns the count it
  // reached.
  stream->Finish();
  return n;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: record_baseline ADDRESS SECONDS JOINT_HZ\n");
    // 64 is the conventional exit code for a usage error.
    return 64;
  }
  const std::string address = argv[1];
  const double seconds = std::atof(argv[2]), hz = std::atof(argv[3]);
  auto ch = tovak::client::makeChannel(tovak::client::channelOptions(address, {}));
  // One end time for every thread, so all sources stop together.
  const auto end = Clock::now() + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
  std::vector<std::string> names;
  // Slots 0 to 2 are the camera streams, 3 and 4 the hands, 5 the joint calls; each worker writes
  // only its own slot, and main reads them after all joins.
  std::vector<std::atomic<long>> counts(6);
  std::vector<std::thread> threads;
  // Pushes a worker into `threads`; slot, id and depth are captured by value because they are this
  // lambda's parameters and are gone before the worker runs.
  auto camera = [&](int slot, std::string id, bool depth) {
    threads.emplace_back([&, slot, id, depth] {
      api::CameraService::Stub stub(ch);
      if (depth)
        counts[static_cast<size_t>(slot)] =
            drain<api::GetDepthImageStreamCommand_Request, api::GetDepthImageStreamCommand_Feedback>(
                ch, id, end, [&](auto, auto& c) { return stub.GetDepthImageStream(&c); });
      else
        counts[static_cast<size_t>(slot)] =
            drain<api::GetRGBImageStreamCommand_Request, api::GetRGBImageStreamCommand_Feedback>(
                ch, id, end, [&](auto, auto& c) { return stub.GetRGBImageStream(&c); });
    });
  };
  camera(0, "head_camera", false);
  camera(1, "chest_camera", false);
  // The chest camera is drained twice, once on a colour stream and once on a depth stream.
  camera(2, "chest_camera", true);
  for (int h = 0; h < 2; ++h) {
    threads.emplace_back([&, h] {
      api::DexHandService::Stub stub(ch);
      counts[static_cast<size_t>(3 + h)] =
          drain<api::GetSensorDataStreamCommand_Request, api::GetSensorDataStreamCommand_Feedback>(
              ch, h == 0 ? "left_hand" : "right_hand", end,
              [&](auto, auto& c) { return stub.GetSensorDataStream(&c); });
    });
  }
  threads.emplace_back([&] {
    api::HumanoidRobotService::Stub stub(ch);
    // One call every 1/JOINT_HZ seconds, e.g. 50 gives a 20 ms period.
    const auto period = std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(1.0 / hz));
    auto next = Clock::now();
    long n = 0;
    while (Clock::now() < end) {
      grpc::ClientContext c;
      c.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(5));
      auto req = tovak::client::request<api::JointRequest>("humanoid");
      api::JointResponse r;
      if (stub.getJointState(&c, req, &r).ok()) ++n;
      // `next` advances by a fixed period from the start rather than from now, so a slow call is
      // made up for later: sleep_until returns at once and calls run back to back until the
      // schedule is met again.
      next += period;
      std::this_thread::sleep_until(next);
    }
    // Only calls that returned OK are counted.
    counts[5] = n;
  });
  for (auto& t : threads) t.join();
  std::printf("head colour %ld, chest colour %ld, chest depth %ld, left tactile %ld, right tactile %ld, joints %ld\n",
              counts[0].load(), counts[1].load(), counts[2].load(), counts[3].load(), counts[4].load(),
              counts[5].load());
  return 0;
}

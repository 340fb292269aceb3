// Prints what the simulated cameras cost: scene rendering and H.264 encoding
// per frame; the CPU use of two started cameras nobody watches; the driver's
// time for a single colour image at 640x480, 1280x720 and 1920x1080; the
// frame rate, bit rate and CPU use of colour streams at 640x480@30 through a
// real gRPC channel, with 1 and 3 streams open; and the resident memory
// before and after four streams.
//
//   camera_bench [seconds per stream measurement, default 5] [--pinned-malloc]
//
// --pinned-malloc pins glibc's allocator thresholds as the server does at start.

#include <malloc.h>
#include <sys/resource.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "common/client/client_core.h"
#include "device_manager/include/device_manager.h"
#include "drivers/camera_sim/include/depth_video.h"
#include "drivers/camera_sim/include/h264_encoder.h"
#include "drivers/camera_sim/include/scene_renderer.h"
#include "drivers/camera_sim/include/world_renderer.h"
#include "drivers/common/include/motors_info.h"
#include "drivers/common/include/sim_world.h"
#include "drivers/humanoid_robot/include/humanoid_robot.h"
#include "drivers/realsense_camera/include/realsense_camera.h"
#include "drivers/uvc_camera/include/uvc_camera.h"
#include "service/grpc/include/grpc_camera_service.h"
#include "tests/support/grpc_test_utils.h"
#include "tovak/api/camera_service.grpc.pb.h"

namespace {

using Clock = std::chrono::steady_clock;
namespace sim = tovak::device::sim;
namespace api = tovak::api;

// CPU time of the calling thread: per-frame costs stay meaningful on a busy machine.
double threadCpuMs() {
  // CLOCK_THREAD_CPUTIME_ID counts only this thread's CPU, so other threads and time spent waiting
  // to be scheduled are left out; seconds times 1e3 plus nanoseconds times 1e-6 gives
  // milliseconds.
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return ts.tv_sec * 1e3 + ts.tv_nsec * 1e-6;
}

// User plus system CPU of the whole process, all threads included, in seconds; callers take the
// difference of two readings around a measured span.
double cpuSeconds() {
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  return ru.ru_utime.tv_sec + ru.ru_utime.tv_usec * 1e-6 + ru.ru_stime.tv_sec + ru.ru_stime.tv_usec * 1e-6;
}

// utime + stime of the whole process from /proc, in seconds.
double procCpuSeconds() {
  // The whole stat line is read into one string so it can be split after the command name.
  std::ifstream in("/proc/self/stat");
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // Fields after the command name (which may hold spaces) start after the last ')'.
  std::istringstream rest(text.substr(text.rfind(')') + 2));
  std::string field;
  unsigned long long utime = 0, stime = 0;
  // Counting starts at 3 because the first token after ")" is field 3; fields 14 and 15 are utime
  // and stime in clock ticks, and if the line runs short they stay 0.
  for (int i = 3; i <= 15 && rest >> field; ++i) {
    if (i == 14) utime = std::stoull(field);
    if (i == 15) stime = std::stoull(field);
  }
  // Ticks over sysconf(_SC_CLK_TCK): for example 250 ticks at 100 per second gives 2.5 s.
  return static_cast<double>(utime + stime) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

// VmRSS from /proc, in MiB.
double rssMiB() {
  std::ifstream in("/proc/self/status");
  std::string line;
  // rfind with position 0 is a prefix test; atof skips the spaces and stops at " kB", so "VmRSS:
  // 204800 kB" gives 204800 / 1024 = 200.0 MiB, and a missing line gives 0.
  while (std::getline(in, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::atof(line.c_str() + 6) / 1024.0;
  }
  return 0;
}

struct Stats {
  double mean_ms, p95_ms;
};
// Taken by value so sorting leaves the caller's samples in order; the p95 index uses integer
// division, e.g. 150 samples give index 142 and 30 give index 28.
Stats stats(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  double sum = 0;
  for (double x : v) sum += x;
  return {sum / v.size(), v[v.size() * 95 / 100]};
}

double percentile(std::vector<double> v, double p) {
  std::sort(v.begin(), v.end());
  // The index is p percent of the size, truncated and clamped to the last element: with 200
  // samples p50 is index 100 and p99 index 198; with 3 samples p50 is the middle one.
  return v[std::min(v.size() - 1, static_cast<size_t>(p / 100.0 * v.size()))];
}

// The extra attributes are pasted verbatim before "/>", so they must already be well-formed XML
// attributes; the camera is initialised here and started by the caller.
std::shared_ptr<tovak::device::UVCCamera> uvc(const std::string& id, const std::string& attrs = "") {
  std::istringstream xml("<UVCCamera id=\"" + id + "\" " + attrs + "/>");
  auto cam = std::make_shared<tovak::device::UVCCamera>(XmlNode(xml));
  cam->init();
  return cam;
}

// Two started cameras (colour and depth) that nobody watches: process CPU
// from /proc over `seconds`.
void benchIdle(double seconds) {
  auto colour = uvc("idle_uvc");
  std::istringstream xml("<RealsenseCamera id=\"idle_rs\"/>");
  auto depth = std::make_shared<tovak::device::RealsenseCamera>(XmlNode(xml));
  depth->init();
  colour->start();
  depth->start();
  // Waiting lets the cameras' start-up work pass before the baseline reading, so it is not counted
  // as idle cost.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  const double cpu0 = procCpuSeconds();
  const auto t0 = Clock::now();
  std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
  // The wall time is measured rather than taken from the requested sleep, so the percentage uses
  // the real span.
  const double wall = std::chrono::duration<double>(Clock::now() - t0).count();
  // CPU seconds over wall seconds times 100: 0.25 s of CPU over 5 s reads as 5 % of one core.
  std::printf("two started cameras (640x480@30, colour + depth), unwatched, %.0f s: process CPU %5.2f %% of one core\n",
              seconds, 100 * (procCpuSeconds() - cpu0) / wall);
  colour->stop();
  depth->stop();
}

// Driver time of GetRGBImage (what the service waits for before it builds
// the reply): calls 20 ms apart, as a client polling single images would,
// so the camera moves between most of them.
void benchSingleImages() {
  std::printf("getRGBImage driver time, started camera with no stream, 200 calls 20 ms apart\n");
  const std::pair<int, int> sizes[] = {{640, 480}, {1280, 720}, {1920, 1080}};
  for (const auto& [w, h] : sizes) {
    // A fresh camera per size, with the size passed as width and height attributes.
    auto cam = uvc("single", "width=\"" + std::to_string(w) + "\" height=\"" + std::to_string(h) + "\"");
    cam->start();
    cv::Mat img;
    tovak::device::Rs2Intrinsics k;
    // One untimed call first, so any first-call setup stays out of the 200 samples.
    cam->getRGBImage(img, k);
    std::vector<double> ms;
    for (int i = 0; i < 200; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      cv::Mat image;
      const auto a = Clock::now();
      cam->getRGBImage(image, k);
      ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - a).count());
    }
    // The first call after the camera came to rest draws the frame itself.
    std::vector<double> first_ms;
    for (int i = 0; i < 3; ++i) {
      // Each of the three calls follows a 1.3 s pause; the median of three is the middle value.
      std::this_thread::sleep_for(std::chrono::milliseconds(1300));
      cv::Mat image;
      const auto a = Clock::now();
      cam->getRGBImage(image, k);
      first_ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - a).count());
    }
    std::printf(
        "  %4dx%-4d  p50 %6.3f ms  p99 %6.3f ms  mean %6.3f ms;  first call after 1.3 s without one: median %6.2f ms\n",
        w, h, percentile(ms, 50), percentile(ms, 99), stats(ms).mean_ms, percentile(first_ms, 50));
    cam->stop();
  }
}

void benchFrames() {
  // Scene time advances by 1/30 s per frame, so 150 frames cover 5 s as a 30 fps stream would.
  const int w = 640, h = 480, n = 150;
  sim::SceneRenderer scene(w, h, sim::pinholeIntrinsics(w, h, 69.0));
  sim::H264Encoder::Options opt;
  sim::H264Encoder color_enc(opt);
  // The crf is changed only after the colour encoder was built from these options; the depth
  // encoder is built with crf 12.
  opt.crf = 12;
  sim::H264Encoder depth_enc(opt);
  std::vector<double> render_ms, color_ms, depth_ms;
  size_t color_bytes = 0, depth_bytes = 0;
  std::vector<uint8_t> out;
  for (int i = 0; i < n; ++i) {
    cv::Mat color, depth;
    const double t0 = threadCpuMs();
    scene.render(i / 30.0, color, &depth);
    const double t1 = threadCpuMs();
    // The output buffer is reused, and its size is read right after each encode.
    color_enc.encodeToBytes(color, false, out);
    color_bytes += out.size();
    const double t2 = threadCpuMs();
    // Depth goes through depthToLuma before the encoder, so both streams use the same encoder
    // type.
    depth_enc.encodeToBytes(sim::depthToLuma(depth), false, out);
    depth_bytes += out.size();
    const double t3 = threadCpuMs();
    render_ms.push_back(t1 - t0);
    color_ms.push_back(t2 - t1);
    depth_ms.push_back(t3 - t2);
  }
  auto r = stats(render_ms), c = stats(color_ms), d = stats(depth_ms);
  std::printf("CPU time per frame at %dx%d (%d frames, one thread)\n", w, h, n);
  std::printf("  render colour+depth      mean %6.2f ms  p95 %6.2f ms\n", r.mean_ms, r.p95_ms);
  // Bytes times 8 over frames gives bits per frame, times 30 per second over 1000 gives kbit/s:
  // 3000 bytes per frame reads as 720 kbit/s.
  std::printf("  encode colour (crf 23)   mean %6.2f ms  p95 %6.2f ms  %6.0f kbit/s at 30 fps\n", c.mean_ms, c.p95_ms,
              color_bytes * 8.0 / n * 30 / 1000);
  std::printf("  encode depth (crf 12)    mean %6.2f ms  p95 %6.2f ms  %6.0f kbit/s at 30 fps\n", d.mean_ms, d.p95_ms,
              depth_bytes * 8.0 / n * 30 / 1000);
}

// The head camera in the shipped world, looking down at the table with the
// left arm reaching over it: a frame drawn anew (what a moving robot costs
// every frame), a still frame (kept picture plus sensor noise), and the
// colour encoder on those noisy frames.
void benchWorldFrames() {
  const int w = 640, h = 480, n = 150;
  // A manual clock moves only when advanced, so the robot's motion depends on the calls below, not
  // on wall time.
  auto clock = std::make_shared<tovak::sim::ManualClock>();
  const XmlNode root(std::string(TOVAK_SOURCE_DIR) + "/config/pelmo_robot.xml");
  auto world = std::make_shared<tovak::sim::World>(
      tovak::sim::World::parse(root.getChild("DeviceManager").getChild("World")), clock);
  std::istringstream robot_xml("<Humanoid id=\"humanoid\"/>");
  const XmlNode robot_cfg(robot_xml);
  // Motor info is set up from the same element before the robot that uses it is built.
  tovak::MotorsInfo::getInstance()->init(robot_cfg);
  tovak::device::HumanoidRobot<14> robot(robot_cfg, clock, world);
  robot.init();
  std::vector<tovak::device::JointPoint> pose;
  for (const auto& [joint, rad] : std::vector<std::pair<const char*, double>>{
           {"WAIST_P", 0.3}, {"HEAD_P", 0.7}, {"L_SHOULDER_P", -1.0}, {"L_ELBOW_P", -0.6}, {"L_WRIST_P", 0.3}}) {
    tovak::device::JointPoint p;
    p.joint_name = joint;
    p.rad = rad;
    pose.push_back(p);
  }
  robot.moveJ(pose, 1.0, 5.0);
  // The clock is advanced until the robot reports resting, so the pose is reached before any frame
  // is timed.
  clock->advanceUntil([&] { return robot.resting(); }, std::chrono::seconds(300), std::chrono::milliseconds(20));

  const auto k = sim::pinholeIntrinsics(w, h, 60.0);
  sim::WorldRenderer renderer(w, h, k);
  sim::WorldSource source(world, "head_camera", w, h, k);
  sim::H264Encoder::Options opt;
  sim::H264Encoder enc(opt);
  std::vector<double> full_ms, still_ms, enc_ms, room_ms;
  std::vector<uint8_t> out;
  size_t bytes = 0;
  tovak::sim::World::View view;
  for (int i = 0; i < n; ++i) {
    cv::Mat color, z;
    const double t0 = threadCpuMs();
    world->view("head_camera", view);
    // The room time covers the view lookup and the room drawing; the full time also includes the
    // fixed and moving solids drawn next.
    renderer.drawRoom(view.camera, view.floor, color, z);
    const double t1 = threadCpuMs();
    renderer.drawSolids(view.camera, view.fixed, color, z);
    renderer.drawSolids(view.camera, view.moving, color, z);
    const double t2 = threadCpuMs();
    cv::Mat still;
    // The still frame is timed on its own, then it is the frame fed to the encoder.
    source.grab(0, still, nullptr);
    const double t3 = threadCpuMs();
    enc.encodeToBytes(still, false, out);
    bytes += out.size();
    const double t4 = threadCpuMs();
    room_ms.push_back(t1 - t0);
    full_ms.push_back(t2 - t0);
    still_ms.push_back(t3 - t2);
    enc_ms.push_back(t4 - t3);
  }
  // The head still, the arm moving: the room and the table are kept.
  std::vector<double> arm_ms;
  for (int i = 0; i < n; ++i) {
    tovak::device::JointPoint p;
    p.joint_name = "L_ELBOW_P";
    // The target flips every 15 frames: frames 0 to 14 aim at -0.3, 15 to 29 at -0.9, and so on.
    p.rad = (i / 15) % 2 ? -0.9 : -0.3;
    std::vector<tovak::device::JointPoint> one{p};
    // A new move is sent only when the target flips, and each frame advances the clock by 33 ms,
    // so the elbow moves between grabs while the head stays put.
    if (i % 15 == 0) robot.moveJ(one, 1.0, 5.0);
    clock->advance(std::chrono::milliseconds(33));
    cv::Mat frame;
    const double t0 = threadCpuMs();
    source.grab(0, frame, nullptr);
    arm_ms.push_back(threadCpuMs() - t0);
  }
  auto f = stats(full_ms), r = stats(room_ms), s = stats(still_ms), e = stats(enc_ms), a = stats(arm_ms);
  std::printf("world camera (head_camera in the shipped world, arm in view) at %dx%d, %d frames\n", w, h, n);
  std::printf("  frame drawn anew         mean %6.2f ms  p95 %6.2f ms  (of which the room %.2f ms)\n", f.mean_ms,
              f.p95_ms, r.mean_ms);
  std::printf("  still frame (noise only) mean %6.2f ms  p95 %6.2f ms\n", s.mean_ms, s.p95_ms);
  std::printf("  arm moving, head still   mean %6.2f ms  p95 %6.2f ms\n", a.mean_ms, a.p95_ms);
  std::printf("  encode colour (crf 23)   mean %6.2f ms  p95 %6.2f ms  %6.0f kbit/s at 30 fps\n", e.mean_ms, e.p95_ms,
              bytes * 8.0 / n * 30 / 1000);
  // Milliseconds per frame times 30 frames per second over 1000, times 100, is three times the
  // milliseconds: 4 ms render plus 6 ms encode is 30 % of one core; head turning adds the full
  // draw to the still frame and the encode.
  std::printf("  at 30 fps, render + encode: still %.1f %%, arm moving %.1f %%, head turning %.1f %% of one core\n",
              3.0 * (s.mean_ms + e.mean_ms), 3.0 * (a.mean_ms + e.mean_ms), 3.0 * (f.mean_ms + s.mean_ms + e.mean_ms));
}

void benchStreams(api::CameraService::Stub& stub, const std::string& id, int streams, double seconds) {
  std::atomic<long> frames{0}, bytes{0};
  std::atomic<bool> stop{false};
  std::vector<std::thread> threads;
  // The CPU baseline is read before any stream thread starts, so opening the streams is counted.
  const double cpu0 = cpuSeconds();
  const auto t0 = Clock::now();
  for (int s = 0; s < streams; ++s) {
    threads.emplace_back([&] {
      grpc::ClientContext ctx;
      auto rw = stub.GetRGBImageStream(&ctx);
      auto req = tovak::client::request<api::GetRGBImageStreamCommand_Request>(id);
      // One request opens the stream; after it the thread only reads.
      rw->Write(req);
      api::GetRGBImageStreamCommand_Feedback f;
      // The stop flag is checked only between reads, so a thread sees it after its next frame
      // arrives or the stream ends.
      while (!stop && rw->Read(&f)) {
        ++frames;
        bytes += static_cast<long>(f.color_frame().data().size());
      }
      // After cancelling, reads are drained until they fail, and only then is Finish called.
      ctx.TryCancel();
      while (rw->Read(&f)) {
      }
      rw->Finish();
    });
  }
  std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
  stop = true;
  // Wall time and CPU are read before the joins, so the streams' teardown stays out of the
  // figures.
  const double wall = std::chrono::duration<double>(Clock::now() - t0).count();
  const double cpu = cpuSeconds() - cpu0;
  for (auto& t : threads) t.join();
  // Frames and bytes are summed over all streams, so dividing by the stream count gives per-stream
  // figures.
  std::printf("  %d stream(s): %5.1f fps per stream, %6.0f kbit/s per stream, process CPU %5.1f %% of one core\n",
              streams, frames / wall / streams, bytes * 8.0 / wall / streams / 1000, 100 * cpu / wall);
}

}  // namespace

int main(int argc, char** argv) {
  double seconds = 5.0;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--pinned-malloc") == 0) {
      // The server's start-up setting.
      mallopt(M_MMAP_THRESHOLD, 32 << 20);
      mallopt(M_TRIM_THRESHOLD, 64 << 20);
      std::printf("malloc thresholds pinned (mmap 32 MiB, trim 64 MiB)\n");
    } else {
      // Any argument other than the flag sets the duration; the last one wins, and text that is
      // not a number gives 0.
      seconds = std::atof(argv[i]);
    }
  }
  av_log_set_level(AV_LOG_ERROR);  // x264's statistics would drown the figures
  // The single-thread and single-image measurements run before the gRPC server exists.
  benchFrames();
  benchWorldFrames();
  benchIdle(seconds);
  benchSingleImages();

  std::istringstream xml("<UVCCamera id=\"cam\"/>");
  auto cam = std::make_shared<tovak::device::UVCCamera>(XmlNode(xml));
  cam->init();
  // The camera is registered under "cam", the id the stream and unary requests below name.
  tovak::device::DeviceManager::createForTesting({{"cam", std::shared_ptr<tovak::device::AbstractCamera>(cam)}});
  tovak::service::gRPCCameraServiceImpl service;
  tovak::test::InProcessServer server({&service});
  auto stub = api::CameraService::NewStub(server.channel());

  cam->start();
  // As in the idle measurement, 300 ms pass before the memory and CPU baselines are read.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  const double rss_before = rssMiB();
  const double cpu0 = cpuSeconds();
  const auto t0 = Clock::now();
  // The idle figure with no stream open takes half the per-stream time.
  std::this_thread::sleep_for(std::chrono::duration<double>(seconds / 2));
  std::printf("colour streams at 640x480@30 through gRPC on loopback (%.0f s each)\n", seconds);
  std::printf("  0 streams (camera started, idle): process CPU %5.1f %% of one core\n",
              100 * (cpuSeconds() - cpu0) / std::chrono::duration<double>(Clock::now() - t0).count());
  benchStreams(*stub, "cam", 1, seconds);
  benchStreams(*stub, "cam", 3, seconds);
  benchStreams(*stub, "cam", 4, seconds);
  // Half a second after the last streams close, resident memory is read again to compare with the
  // baseline.
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  std::printf("RSS with the camera started: %.1f MiB before the streams, %.1f MiB 0.5 s after 4 streams closed\n",
              rss_before, rssMiB());

  std::vector<double> unary_ms;
  for (int i = 0; i < 30; ++i) {
    grpc::ClientContext ctx;
    auto req = tovak::client::request<api::GetRGBImageCommand_Request>("cam");
    api::GetRGBImageCommand_Feedback resp;
    const auto a = Clock::now();
    // Each of the 30 unary calls is timed from the client's side, including the transfer of the
    // raw pixels.
    stub->GetRGBImage(&ctx, req, &resp);
    unary_ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - a).count());
  }
  const auto u = stats(unary_ms);
  std::printf("GetRGBImage 640x480x3 (unary, raw pixels): mean %.1f ms  p95 %.1f ms\n", u.mean_ms, u.p95_ms);
  cam->stop();
  // The device manager is torn down only after the camera has been stopped.
  tovak::device::DeviceManager::destroyInstance();
  return 0;
}

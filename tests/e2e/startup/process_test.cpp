// The real tovak_es as a process on a robot: signals end it cleanly without
// losing recordings, and it stays reachable when clients exhaust its
// descriptors or its threads.

#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <grpcpp/grpcpp.h>
#include <grpcpp/impl/codegen/client_unary_call.h>
#include <grpcpp/support/byte_buffer.h>

#include <atomic>
#include <chrono>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/grpc_test_utils.h"
#include "tests/support/rpc.h"
#include "tests/support/server_process.h"
#include "tovak/api/biohead_service.grpc.pb.h"
#include "tovak/api/camera_service.grpc.pb.h"
#include "tovak/api/hlc_service.grpc.pb.h"
#include "tovak/api/microphone_service.grpc.pb.h"
#include "tovak/api/system_service.grpc.pb.h"

namespace {

using namespace std::chrono_literals;
using tovak::test::ServerProcess;
using tovak::test::TestConfig;
using Clock = std::chrono::steady_clock;

// The configuration with extra attributes on gRPCServer.
TestConfig withServerAttrs(TestConfig cfg, const std::string& attrs) {
  // Starts the real tovak_es through ServerProcess with tuned gRPCServer attributes and checks it
  // from outside. A flood of idle connections and silent streams meets maxStreams and
  // firstRequestTimeout. SIGTERM and SIGINT finish recordings and turn health to NOT_SERVING, and
  // a second signal forces the exit. The server recovers after prlimit lowers its descriptor
  // limit, drops connections idle past maxIdle, and keeps serving under maxThreads. Helpers find
  // its pid through /proc, count threads and descriptors, measure media with ffprobe, and drive
  // untyped calls by method path. A port is chosen here when none is set, because the port must be
  // in the XML before the tag can be found.
  if (cfg.port == 0) cfg.port = tovak::test::pickFreePort();
  std::string xml = cfg.xml();
  const std::string plain = "<gRPCServer port=\"" + std::to_string(cfg.port) + "\"";
  // Inserts the attributes right after the port and keeps the rest of the tag. For example,
  // `<gRPCServer port="5000"` becomes `<gRPCServer port="5000" maxIdle="1"`.
  xml.replace(xml.find(plain), plain.size(), plain + " " + attrs);
  cfg.xml_override = xml;
  return cfg;
}

// The server's pid: the process whose executable is the copy in its folder.
pid_t serverPid(const ServerProcess& server) {
  // ServerProcess runs a copy of the binary from its own folder, so the exe link identifies this
  // server among all processes.
  const std::string exe = server.dir() + "/tovak_es";
  DIR* proc = opendir("/proc");
  if (!proc) return -1;
  pid_t found = -1;
  while (dirent* e = readdir(proc)) {
    // Non-numeric entries such as "self" give 0 from atol and are skipped.
    const pid_t pid = static_cast<pid_t>(std::atol(e->d_name));
    if (pid <= 0) continue;
    std::error_code ec;
    // Links that cannot be read, such as other users' processes or ones that already exited, set
    // ec and yield an empty path instead of throwing.
    if (std::filesystem::read_symlink("/proc/" + std::string(e->d_name) + "/exe", ec).string() == exe) {
      found = pid;
      break;
    }
  }
  closedir(proc);
  return found;
}

int countEntries(const std::string& dir) {
  int n = 0;
  // Counts entries without reading them.
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(dir)) ++n;
  return n;
}

// Each entry under /proc/<pid>/task is one thread of the process.
int threadCount(pid_t pid) { return countEntries("/proc/" + std::to_string(pid) + "/task"); }

// Duration in seconds that ffprobe reads from a media file's container; -1
// when it cannot read one.
double probeDuration(const std::string& path) {
  // ffprobe's errors are merged into the captured output, so an unreadable file gives text that
  // stod rejects, which becomes -1.
  const std::string cmd =
      "ffprobe -v error -show_entries format=duration -of default=noprint_wrappers=1:nokey=1 '" + path + "' 2>&1";
  FILE* p = popen(cmd.c_str(), "r");
  if (!p) return -1;
  char buf[256] = {};
  std::string out;
  while (fgets(buf, sizeof buf, p)) out += buf;
  pclose(p);
  try {
    // Parses the leading number. For example, "1.024000\n" gives 1.024, while "N/A" throws and
    // returns -1.
    return std::stod(out);
  } catch (...) {
    return -1;
  }
}

bool touch(const std::shared_ptr<grpc::Channel>& channel, std::chrono::seconds timeout, grpc::Status* out = nullptr) {
  auto hlc = tovak::api::HlcService::NewStub(channel);
  grpc::ClientContext ctx;
  ctx.set_deadline(std::chrono::system_clock::now() + timeout);
  // Waits through connecting and transient failures until the deadline, instead of failing at once
  // while the server is not accepting.
  ctx.set_wait_for_ready(true);
  tovak::api::Touch_Request request;
  tovak::api::Touch_Response response;
  const grpc::Status status = hlc->touch(&ctx, request, &response);
  if (out) *out = status;
  return status.ok();
}

grpc::ByteBuffer bytes(const std::string& raw) {
  grpc::Slice slice(raw.data(), raw.size());
  return grpc::ByteBuffer(&slice, 1);
}

std::string flatten(const grpc::ByteBuffer& buffer) {
  std::vector<grpc::Slice> slices;
  (void)buffer.Dump(&slices);
  std::string out;
  // Dump hands back the message's slices, which are joined into one string.
  for (auto& s : slices) out.append(reinterpret_cast<const char*>(s.begin()), s.size());
  return out;
}

// grpc.health.v1.HealthCheckResponse on the wire: field 1, varint status.
const std::string kServing("\x08\x01", 2);
const std::string kNotServing("\x08\x02", 2);

// A reflection stream: served by a thread of the synchronous server for as
// long as it is open.
struct ReflectionStream {
  // Declared before rw, so rw is destroyed first while the context it uses still exists.
  grpc::ClientContext ctx;
  std::unique_ptr<grpc::ClientReaderWriter<grpc::ByteBuffer, grpc::ByteBuffer>> rw;

  explicit ReflectionStream(const std::shared_ptr<grpc::Channel>& channel) {
    // The deadline bounds a stream that a test leaves open.
    ctx.set_deadline(std::chrono::system_clock::now() + 30s);
    grpc::internal::RpcMethod method("/grpc.reflection.v1alpha.ServerReflection/ServerReflectionInfo",
                                     grpc::internal::RpcMethod::BIDI_STREAMING);
    rw.reset(grpc::internal::ClientReaderWriterFactory<grpc::ByteBuffer, grpc::ByteBuffer>::Create(channel.get(),
                                                                                                   method, &ctx));
  }
  // One list_services round trip; false when the call was refused or ended.
  bool roundTrip() {
    grpc::ByteBuffer response;
    // Either a failed write or no reply means the server refused or ended the call.
    return rw->Write(bytes(std::string("\x3A\x00", 2))) && rw->Read(&response);
  }
  // Half-closes, drains the remaining replies, then collects the final status, which Finish gives
  // only after the reads are done.
  grpc::Status close() {
    rw->WritesDone();
    grpc::ByteBuffer ignored;
    while (rw->Read(&ignored)) {
    }
    return rw->Finish();
  }
};

// --- Streams that never end, idle connections, and the stops -----------------

// One generic stream of any method, driven on its own thread: it sends its
// request only when it has one (an empty one never sends), reads until the
// end and keeps the final status and when it came.
struct FloodStream {
  grpc::ClientContext ctx;
  std::unique_ptr<grpc::ClientReaderWriter<grpc::ByteBuffer, grpc::ByteBuffer>> rw;
  std::thread reader;
  // Set after status, so once another thread sees it true, status is complete.
  std::atomic<bool> ended{false};
  grpc::Status status;
  Clock::time_point opened = Clock::now();

  FloodStream(const std::shared_ptr<grpc::Channel>& channel, const char* path, const std::string* request) {
    // Sixty seconds covers the whole test, so the deadline never ends a stream before the checks.
    ctx.set_deadline(std::chrono::system_clock::now() + 60s);
    grpc::internal::RpcMethod method(path, grpc::internal::RpcMethod::BIDI_STREAMING);
    rw.reset(grpc::internal::ClientReaderWriterFactory<grpc::ByteBuffer, grpc::ByteBuffer>::Create(channel.get(),
                                                                                                   method, &ctx));
    // With no request nothing is sent, and the server waits for a first message that never comes.
    if (request) rw->Write(bytes(*request));
    reader = std::thread([this] {
      grpc::ByteBuffer ignored;
      // Reads until the stream ends, by refusal, timeout, deadline or cancel.
      while (rw->Read(&ignored)) {
      }
      status = rw->Finish();
      ended = true;
    });
  }
  // Cancelling makes the pending Read return, so join cannot hang; the thread finishes before the
  // members it uses are destroyed.
  ~FloodStream() {
    ctx.TryCancel();
    reader.join();
  }
};

int rawConnect(int port) {
  // Close-on-exec keeps these sockets out of any child process the test starts.
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // A failed socket call returns its -1 unchanged; a failed connect closes the socket and returns
  // -1.
  if (fd >= 0 && connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

// Times one unary call made with a 20 s deadline, storing milliseconds in *ms and returning the
// call's status.
template <class Req, class Resp, class Stub>
grpc::Status unaryCall(Stub& stub, grpc::Status (Stub::*method)(grpc::ClientContext*, const Req&, Resp*),
                       const Req& req, Resp* resp, double* ms) {
  grpc::ClientContext ctx;
  ctx.set_deadline(std::chrono::system_clock::now() + 20s);
  const auto t0 = Clock::now();
  const grpc::Status s = (stub.*method)(&ctx, req, resp);
  *ms = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
  return s;
}

TEST(ProcessTest, StreamsPastMaxStreamsAreRefusedAndTheStopsStillAnswer) {
  // A small server: without the stream cap, 16 threads are gone after 16
  // streams and every call after them, the stops included, is refused.
  constexpr int kThreads = 16;
  constexpr int kStreams = 6;
  // 48 attempts against a cap of 6 streams, so exactly 42 must be refused.
  constexpr int kAttempts = 3 * kThreads;
  TestConfig cfg;
  // withServerAttrs writes the XML before the server's folder exists.
  cfg.log_dir = tovak::test::makeTempDir("tovak_flood_logs_");
  ServerProcess server(withServerAttrs(cfg, "maxThreads=\"" + std::to_string(kThreads) + "\" maxStreams=\"" +
                                                std::to_string(kStreams) + "\" firstRequestTimeout=\"4\""));
  ASSERT_TRUE(server.waitListening()) << server.err();
  const std::string watch_request;  // HealthCheckRequest{service=""}
  struct Kind {
    const char* path;
    const std::string* request;
  };
  // Streams that never send their first request, of three services, and
  // health watches (which send theirs with the call).
  const Kind kinds[] = {{"/tovak.api.CameraService/GetRGBImageStream", nullptr},
                        {"/tovak.api.BioHeadService/StreamExpression", nullptr},
                        {"/grpc.reflection.v1alpha.ServerReflection/ServerReflectionInfo", nullptr},
                        {"/grpc.health.v1.Health/Watch", &watch_request}};

  // A flood of idle connections first: gRPC ones without a call, bare TCP ones
  // that never send a byte.
  std::vector<std::shared_ptr<grpc::Channel>> idle;
  // Each channel gets its own connection value, so these are 100 separate connections; a connect
  // that takes over 5 s is not waited for further.
  for (int i = 0; i < 100; ++i) {
    tovak::client::ChannelOptions options;
    options.address = server.address();
    options.connection = i;
    idle.push_back(tovak::client::makeChannel(options));
    idle.back()->WaitForConnected(std::chrono::system_clock::now() + 5s);
  }
  std::vector<int> raw;
  for (int i = 0; i < 100; ++i) {
    // Only sockets that connected are kept and closed at the end.
    if (const int fd = rawConnect(server.port()); fd >= 0) raw.push_back(fd);
  }

  auto channel = tovak::test::makeChannel(server.port());
  std::vector<std::unique_ptr<FloodStream>> streams;
  for (int i = 0; i < kAttempts; ++i) {
    // Cycles the four kinds, 12 streams of each across the 48 attempts.
    const Kind& k = kinds[i % 4];
    streams.push_back(std::make_unique<FloodStream>(channel, k.path, k.request));
  }
  // Every stream past the cap is refused at once, naming the cap.
  auto refusedCount = [&] {
    int n = 0;
    for (auto& s : streams) n += s->ended ? 1 : 0;
    return n;
  };
  const auto t0 = Clock::now();
  while (refusedCount() < kAttempts - kStreams && Clock::now() - t0 < 20s) std::this_thread::sleep_for(10ms);
  int refused = 0;
  for (auto& s : streams) {
    if (!s->ended) continue;
    ++refused;
    EXPECT_EQ(s->status.error_code(), grpc::StatusCode::RESOURCE_EXHAUSTED) << s->status.error_message();
    EXPECT_EQ(s->status.error_message(),
              "too many streams: this server serves at most 6 streams at once (gRPCServer maxStreams); try again "
              "when one has ended");
  }
  // Exactly the streams above the cap, no more and no fewer.
  EXPECT_EQ(refused, kAttempts - kStreams);

  // The held streams hold 6 threads; the stops and an ordinary call answer.
  auto system = tovak::api::SystemService::NewStub(channel);
  auto head = tovak::api::BioHeadService::NewStub(channel);
  double ms = 0;
  tovak::api::StopAllCommand_Feedback stop_all;
  // Each stop is timed to show it answers with the cap full and 200 idle connections open.
  const grpc::Status s1 = unaryCall(*system, &tovak::api::SystemService::Stub::StopAll,
                                    tovak::api::StopAllCommand_Request(), &stop_all, &ms);
  EXPECT_TRUE(s1.ok()) << s1.error_message();
  EXPECT_TRUE(stop_all.header().success()) << stop_all.header().error_message();
  std::printf("StopAll answered in %.1f ms with %d streams held and %zu idle connections\n", ms, kStreams,
              idle.size() + raw.size());
  auto estop_req = tovak::test::request<tovak::api::EmergencyStop_Request>("head");
  tovak::api::EmergencyStop_Feedback estop;
  const grpc::Status s2 = unaryCall(*head, &tovak::api::BioHeadService::Stub::EmergencyStop, estop_req, &estop, &ms);
  EXPECT_TRUE(s2.ok()) << s2.error_message();
  EXPECT_TRUE(estop.header().success()) << estop.header().error_message();
  std::printf("EmergencyStop answered in %.1f ms\n", ms);
  tovak::api::GetSystemInfoCommand_Feedback info;
  const grpc::Status s3 = unaryCall(*system, &tovak::api::SystemService::Stub::GetSystemInfo,
                                    tovak::api::GetSystemInfoCommand_Request(), &info, &ms);
  EXPECT_TRUE(s3.ok()) << s3.error_message();
  std::printf("GetSystemInfo answered in %.1f ms\n", ms);

  // The idle streams that must send first are ended after firstRequestTimeout;
  // the health watches are live and stay.
  for (size_t i = 0; i < streams.size(); ++i) {
    auto& s = streams[i];
    if (kinds[i % 4].request != nullptr) continue;
    while (!s->ended && Clock::now() - s->opened < 30s) std::this_thread::sleep_for(10ms);
    ASSERT_TRUE(s->ended);
    // Streams refused at the cap ended earlier and were checked above.
    if (s->status.error_code() == grpc::StatusCode::RESOURCE_EXHAUSTED) continue;
    EXPECT_EQ(s->status.error_code(), grpc::StatusCode::DEADLINE_EXCEEDED) << s->status.error_message();
    EXPECT_EQ(s->status.error_message(),
              "stream ended: no request within 4 s of its start (gRPCServer firstRequestTimeout)");
  }
  // Both guard actions must appear in the log, refusals at the cap and endings by timeout.
  EXPECT_TRUE(server.waitStderr("[StreamGuard]: refused "));
  EXPECT_TRUE(server.waitStderr("[StreamGuard]: ended "));
  // The bare sockets are closed explicitly; the channels and streams go with their vectors at
  // scope end.
  for (int fd : raw) close(fd);
  server.stop();
  tovak::test::removeTree(cfg.log_dir);
}

// --- Signals ----------------------------------------------------------------

struct SignalCase {
  const char* name;
  int signo;
};

class ShutdownSignalTest : public ::testing::TestWithParam<SignalCase> {};

TEST_P(ShutdownSignalTest, FinalisesRecordingsReportsNotServingAndExitsZero) {
  TestConfig cfg = tovak::test::noDeviceConfig();
  // The microphone and chest camera are added so there are recordings to finish at shutdown.
  cfg.microphone = R"(<ffmpegMicPhone id="microphone"/>)";
  cfg.cameras = "realsense_cameras { id: \"chest_camera\" }\n";
  ServerProcess server(cfg);
  ASSERT_TRUE(server.waitListening()) << server.err();
  const pid_t pid = serverPid(server);
  ASSERT_GT(pid, 0);
  auto channel = tovak::test::makeChannel(server.port());
  const std::string wav = server.dir() + "/take.wav";
  const std::string mp4 = server.dir() + "/clip.mp4";

  auto mic = tovak::api::MicPhoneService::NewStub(channel);
  {
    grpc::ClientContext ctx;
    auto req = tovak::test::request<tovak::api::StartMicRecordingCommand_Request>("microphone");
    req.set_file_path(wav);
    tovak::api::StartMicRecordingCommand_Feedback resp;
    ASSERT_TRUE(mic->StartRecord(&ctx, req, &resp).ok());
    ASSERT_TRUE(resp.header().success()) << resp.header().error_message();
  }
  auto cam = tovak::api::CameraService::NewStub(channel);
  {
    grpc::ClientContext ctx;
    auto req = tovak::test::request<tovak::api::StartCameraCommand_Request>("chest_camera");
    tovak::api::StartCameraCommand_Feedback resp;
    ASSERT_TRUE(cam->StartCamera(&ctx, req, &resp).ok());
    ASSERT_TRUE(resp.header().success()) << resp.header().error_message();
  }
  {
    grpc::ClientContext ctx;
    auto req = tovak::test::request<tovak::api::StartCameraRecordingCommand_Request>("chest_camera");
    req.set_video_path(mp4);
    tovak::api::StartCameraRecordingCommand_Feedback resp;
    ASSERT_TRUE(cam->StartRecording(&ctx, req, &resp).ok());
    ASSERT_TRUE(resp.header().success()) << resp.header().error_message();
  }

  // A health watcher sees the server go NOT_SERVING before it closes.
  grpc::ClientContext watch_ctx;
  watch_ctx.set_deadline(std::chrono::system_clock::now() + 30s);
  // Health Watch is server-streaming; the empty request asks about the whole server.
  grpc::internal::RpcMethod watch("/grpc.health.v1.Health/Watch", grpc::internal::RpcMethod::SERVER_STREAMING);
  std::unique_ptr<grpc::ClientReader<grpc::ByteBuffer>> watcher(
      grpc::internal::ClientReaderFactory<grpc::ByteBuffer>::Create(channel.get(), watch, &watch_ctx, bytes("")));
  grpc::ByteBuffer health;
  ASSERT_TRUE(watcher->Read(&health));
  EXPECT_EQ(flatten(health), kServing);

  // Both files must hold real time (more than 0.8 s of audio, 0.5 s of video)
  // when the signal arrives.
  std::this_thread::sleep_for(1s);
  const auto t0 = Clock::now();
  // The signal goes straight to the server's pid, found through /proc.
  ASSERT_EQ(kill(pid, GetParam().signo), 0);
  EXPECT_EQ(server.waitExit(5s), 0) << server.err();
  const double took = std::chrono::duration<double>(Clock::now() - t0).count();
  std::printf("%s: exited after %.3f s\n", GetParam().name, took);

  // After the exit, the watcher still reads the NOT_SERVING update, then the stream ends.
  ASSERT_TRUE(watcher->Read(&health));
  EXPECT_EQ(flatten(health), kNotServing);
  EXPECT_FALSE(watcher->Read(&health));

  // No ".part" file may remain next to the finished .wav.
  EXPECT_FALSE(std::filesystem::exists(wav + ".part"));
  EXPECT_GT(probeDuration(wav), 0.8) << "the .wav is complete";
  EXPECT_GT(probeDuration(mp4), 0.5) << "the .mp4 has its moov atom";
  // The log line uses the parameter's name, so the case names must be the real signal names.
  EXPECT_NE(server.err().find(std::string("[ShutdownSignals]: ") + GetParam().name + " received; shutting down"),
            std::string::npos)
      << server.err();
  EXPECT_NE(server.err().find("[DeviceManager]: Stop device microphone Success"), std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(Signals, ShutdownSignalTest,
                         ::testing::Values(SignalCase{"SIGTERM", SIGTERM}, SignalCase{"SIGINT", SIGINT}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(ProcessTest, SecondSignalDuringShutdownExitsAtOnce) {
  ServerProcess server(tovak::test::noDeviceConfig());
  ASSERT_TRUE(server.waitListening()) << server.err();
  const pid_t pid = serverPid(server);
  ASSERT_GT(pid, 0);
  // An open stream holds the graceful shutdown for its grace period.
  auto channel = tovak::test::makeChannel(server.port());
  // One round trip proves the stream is open before the signal arrives.
  ReflectionStream stream(channel);
  ASSERT_TRUE(stream.roundTrip());
  ASSERT_EQ(kill(pid, SIGTERM), 0);
  // Waits until the first signal has begun the shutdown, so the second one lands during it.
  ASSERT_TRUE(server.waitStderr("SIGTERM received; shutting down", 5s));
  ASSERT_EQ(kill(pid, SIGINT), 0);
  // Exiting on a signal number is reported as 128 plus it: SIGINT is 2, so 130.
  EXPECT_EQ(server.waitExit(5s), 128 + SIGINT) << server.err();
  EXPECT_NE(server.err().find("second SIGINT; exiting now"), std::string::npos) << server.err();
}

// --- Staying reachable -------------------------------------------------------

TEST(ProcessTest, ServesAgainAfterItsDescriptorsWereExhausted) {
  ServerProcess server(tovak::test::noDeviceConfig());
  ASSERT_TRUE(server.waitListening()) << server.err();
  const pid_t pid = serverPid(server);
  ASSERT_GT(pid, 0);
  // A first call proves the server serves before its limit is lowered.
  ASSERT_TRUE(touch(tovak::test::makeChannel(server.port()), 10s));

  // Leave the server a few descriptors beyond what it holds now.
  const int in_use = countEntries("/proc/" + std::to_string(pid) + "/fd");
  rlimit lowered{};
  ASSERT_EQ(prlimit(pid, RLIMIT_NOFILE, nullptr, &lowered), 0);
  lowered.rlim_cur = static_cast<rlim_t>(in_use + 24);
  ASSERT_EQ(prlimit(pid, RLIMIT_NOFILE, &lowered, nullptr), 0);

  std::vector<int> idle;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<uint16_t>(server.port()));
  bool exhausted = false;
  // Opens up to 400 idle connections. Every eighth one, the log is checked briefly for the accept
  // failure, so the loop stops soon after the limit is hit.
  for (int i = 0; i < 400 && !exhausted; ++i) {
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_GE(fd, 0);
    if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
      // Refused: the exhausted listener is already gone (a slow build logs
      // the accept failure later than it happens).
      ASSERT_EQ(errno, ECONNREFUSED) << std::strerror(errno) << " after " << i << " connections";
      close(fd);
      break;
    }
    idle.push_back(fd);
    if (i % 8 == 7) exhausted = server.waitStderr("Failed accept4", 50ms);
  }
  // The log may show the failure after the last connection, so it gets a longer wait.
  if (!exhausted) exhausted = server.waitStderr("Failed accept4", 5s);
  ASSERT_TRUE(exhausted) << "the server never ran out of descriptors\n" << server.err();
  // Freeing the descriptors lets the watchdog listen again.
  for (int fd : idle) close(fd);

  grpc::Status status;
  // wait_for_ready and 20 s give the listener time to return before the call counts as failed.
  EXPECT_TRUE(touch(tovak::test::makeChannel(server.port()), 20s, &status)) << status.error_message() << server.err();
  EXPECT_NE(server.err().find("(watchdog): listening again on 0.0.0.0:" + std::to_string(server.port())),
            std::string::npos);
}

TEST(ProcessTest, ClosesConnectionsIdleLongerThanMaxIdle) {
  // maxIdle of one second makes the idle close quick to observe.
  ServerProcess server(withServerAttrs(tovak::test::noDeviceConfig(), "maxIdle=\"1\""));
  ASSERT_TRUE(server.waitListening()) << server.err();
  auto channel = tovak::test::makeChannel(server.port());
  ASSERT_TRUE(touch(channel, 10s));
  ASSERT_EQ(channel->GetState(false), GRPC_CHANNEL_READY);
  // The server's GOAWAY takes the channel out of READY; it reconnects on the
  // next call.
  const auto t0 = Clock::now();
  // True when the channel leaves READY within 5 s, here because the server closed the idle
  // connection.
  EXPECT_TRUE(channel->WaitForStateChange(GRPC_CHANNEL_READY, std::chrono::system_clock::now() + 5s));
  const double idle = std::chrono::duration<double>(Clock::now() - t0).count();
  // More than half a second shows the close came from idleness, not at once.
  EXPECT_GT(idle, 0.5);
  EXPECT_NE(channel->GetState(false), GRPC_CHANNEL_READY);
  // The same channel reconnects on its next call.
  EXPECT_TRUE(touch(channel, 10s));
}

TEST(ProcessTest, ThreadCapRefusesExcessStreamsAndKeepsServing) {
  constexpr int kCap = 8;
  ServerProcess server(withServerAttrs(tovak::test::noDeviceConfig(), "maxThreads=\"" + std::to_string(kCap) + "\""));
  ASSERT_TRUE(server.waitListening()) << server.err();
  const pid_t pid = serverPid(server);
  ASSERT_GT(pid, 0);
  auto channel = tovak::test::makeChannel(server.port());
  ASSERT_TRUE(touch(channel, 10s));
  // Counted after a call, so threads the server starts at its first call are already included.
  const int threads_before = threadCount(pid);

  std::vector<std::unique_ptr<ReflectionStream>> open;
  int refused = 0;
  // 24 attempts against a cap of 8. Each stream that answers is kept open; each that does not must
  // report RESOURCE_EXHAUSTED.
  for (int i = 0; i < 3 * kCap; ++i) {
    auto stream = std::make_unique<ReflectionStream>(channel);
    if (stream->roundTrip()) {
      open.push_back(std::move(stream));
    } else {
      const grpc::Status status = stream->close();
      EXPECT_EQ(status.error_code(), grpc::StatusCode::RESOURCE_EXHAUSTED) << status.error_message();
      ++refused;
    }
  }
  const int threads_during = threadCount(pid);
  std::printf("cap %d: %zu streams open, %d refused, threads %d -> %d\n", kCap, open.size(), refused, threads_before,
              threads_during);
  EXPECT_GT(refused, 0);
  // Fewer open streams than the cap: the shown checks require strictly below kCap.
  EXPECT_LT(static_cast<int>(open.size()), kCap);
  EXPECT_GT(open.size(), 0u);
  // Thread growth while the streams are held stays within the cap.
  EXPECT_LE(threads_during - threads_before, kCap);

  // Closing every held stream frees its thread; then a plain call and a new stream must both
  // succeed.
  for (auto& stream : open) EXPECT_TRUE(stream->close().ok());
  grpc::Status status;
  EXPECT_TRUE(touch(channel, 10s, &status)) << status.error_message();
  ReflectionStream again(channel);
  EXPECT_TRUE(again.roundTrip());
  EXPECT_TRUE(again.close().ok());
}

}  // namespace

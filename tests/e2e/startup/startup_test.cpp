// Start-up of the real binary, as an operator runs it: argument handling,
// configuration errors, the listening address, and reflection.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <google/protobuf/unknown_field_set.h>
#include <grpcpp/grpcpp.h>
#include <grpcpp/impl/codegen/client_unary_call.h>
#include <grpcpp/support/byte_buffer.h>

#include <set>
#include <string>
#include <vector>

#include "tests/support/grpc_test_utils.h"
#include "tests/support/server_process.h"
#include "tovak/api/hlc_service.grpc.pb.h"

namespace {

using tovak::test::ServerProcess;
using tovak::test::TestConfig;

// The run without arguments reads the configuration that ServerProcess placed beside the binary.
// The default-path notice must be the very first output, and the server must then listen on all
// interfaces at the port that configuration names.
TEST(StartupTest, NoArgumentUsesConfigBesideBinaryAndSaysSoFirst) {
  ServerProcess server(TestConfig{});
  ASSERT_TRUE(server.waitListening()) << server.out() << server.err();
  // The expected path is built from server.dir(), so it points where ServerProcess wrote the
  // default file. For example, dir "/tmp/x" gives "/tmp/x/config/pelmo_robot.xml".
  const std::string expected_first = "Using default config path: " + server.dir() + "/config/pelmo_robot.xml\n";
  // rfind with a start position of 0 can only match at the beginning, so a result of 0 means the
  // notice is the first line of standard output, not merely present somewhere in it.
  EXPECT_EQ(server.out().rfind(expected_first, 0), 0u) << server.out();
  EXPECT_NE(server.out().find("Server listening on 0.0.0.0:" + std::to_string(server.port())), std::string::npos);
}

// A single path argument must replace the default file entirely, so the default-path notice must
// be absent from the output.
TEST(StartupTest, OneArgumentIsTheConfigPath) {
  // The file beside the binary names a port nobody listens on; the argument's
  // file names the port we expect, so listening there proves which was read.
  TestConfig beside = tovak::test::noDeviceConfig();
  beside.xml_override = "<R><Logger dir=\"/tmp\"/></R>";  // would fail if read
  const std::string other_dir = tovak::test::makeTempDir("tovak_cfg_");
  TestConfig real = tovak::test::noDeviceConfig();
  real.port = tovak::test::pickFreePort();
  real.log_dir = other_dir + "/logs";
  tovak::test::writeFile(other_dir + "/mine.xml", real.xml());
  beside.port = real.port;
  // The second constructor argument is the command-line argument list, here the one path written
  // just above.
  ServerProcess server(beside, {other_dir + "/mine.xml"});
  EXPECT_TRUE(server.waitListening()) << server.out() << server.err();
  EXPECT_EQ(server.out().find("Using default config path"), std::string::npos);
  EXPECT_NE(server.out().find("Server listening on 0.0.0.0:" + std::to_string(real.port)), std::string::npos);
  // The server is stopped before other_dir is removed, because both its configuration file and its
  // log directory live inside that directory.
  server.stop();
  tovak::test::removeTree(other_dir);
}

// Describes one start-up that must fail: the configuration to place beside the binary, the
// command-line arguments, and the text that must appear on standard error.
struct FailureCase {
  const char* name;
  std::string xml;  // pelmo_robot.xml beside the binary ("" = TestConfig default);
                    // "{port}" becomes a free port
  std::vector<std::string> args;
  std::string expected_text;      // on standard error
  bool reaches_registry = false;  // the registry itself refuses it, so devices before the fault exist
};

// Each FailureCase below runs as its own test, named after its name field.
class StartupFailureTest : public ::testing::TestWithParam<FailureCase> {};

// Every case must exit with status 1, print its expected text, and never announce that it is
// listening.
TEST_P(StartupFailureTest, EndsWithOneClearLineAndStatusOne) {
  const FailureCase& c = GetParam();
  TestConfig cfg = tovak::test::noDeviceConfig();
  cfg.port = tovak::test::pickFreePort();
  cfg.xml_override = c.xml;
  // Only the first "{port}" is replaced, and each case holds at most one; 6 is the length of
  // "{port}". For example, port 40123 turns port="{port}" into port="40123".
  if (const auto at = cfg.xml_override.find("{port}"); at != std::string::npos) {
    cfg.xml_override.replace(at, 6, std::to_string(cfg.port));
  }
  ServerProcess server(cfg, c.args);
  // The output and error streams are attached to every expectation, so a failing case shows what
  // the binary actually printed.
  EXPECT_EQ(server.waitExit(), 1) << server.out() << server.err();
  EXPECT_NE(server.err().find(c.expected_text), std::string::npos) << server.err();
  EXPECT_EQ(server.out().find("Server listening on"), std::string::npos) << server.out();
  // A configuration error is not a crash; and a configuration the registry
  // never sees reaches no device.
  EXPECT_EQ(server.err().find("*** Check failure stack trace"), std::string::npos) << server.err();
  // Only cases that the registry itself rejects may log device initialisation. For all others, the
  // absence of "[DeviceManager]: Init" shows that validation stopped before any device was
  // touched.
  if (!c.reaches_registry) {
    EXPECT_EQ(server.err().find("[DeviceManager]: Init"), std::string::npos) << server.err();
  }
}

// These are the building blocks of a complete configuration; each case leaves out or breaks
// exactly one part, so only that fault should be reported.
const std::string kLogger = "<Logger dir=\"/tmp/tovak_es_test_logs\"/>";
// Lists the six device groups with no devices inside them.
const std::string kDevices =
    "<DeviceManager><Devices><Battery/><AGV/><Robot/><Microphone/><Speaker/><BioHead/></Devices></DeviceManager>";
const std::string kMonitors = "<MonitorManager/>";
// Devices that would be initialised if start-up got that far, one of them broken.
const std::string kBrokenDevices =
    "<DeviceManager><Devices><Battery/><AGV/><Robot><Humanoid id=\"humanoid\"/></Robot><Microphone/>"
    "<Speaker><ffmpegSpeaker id=\"speaker\" volume=\"900\"/></Speaker><BioHead><Bogus id=\"x\"/></BioHead>"
    "</Devices></DeviceManager>";
// Wraps the given devices between the logger and the monitors, and adds a gRPCServer element
// carrying server_attrs. For example, withServer(kDevices, "port=\"1\"") ends in "<gRPCServer
// port=\"1\"/></R>".
std::string withServer(const std::string& devices, const std::string& server_attrs) {
  return "<R>" + kLogger + devices + kMonitors + "<gRPCServer " + server_attrs + "/></R>";
}

// Cases built on kBrokenDevices pair a faulty server setting with broken devices and leave
// reaches_registry false. Because the server error must appear with no device Init line, this
// shows that server options are checked before devices. "TwoArguments" expects an empty quoted
// path in its message.
INSTANTIATE_TEST_SUITE_P(
    Cases, StartupFailureTest,
    ::testing::Values(
        FailureCase{"TwoArguments", "", {"a.xml", "b.xml"}, "Failed to load configuration file ''"},
        FailureCase{"MissingFile",
                    "",
                    {"/nonexistent/robot.xml"},
                    "Failed to load configuration file '/nonexistent/robot.xml'"},
        FailureCase{"Malformed", "<R><Logger dir=\"/tmp\"></R>", {}, "Failed to load configuration file"},
        FailureCase{"NoLogger", "<R>" + kDevices + kMonitors + "<gRPCServer/></R>", {}, "has no Logger element"},
        FailureCase{
            "NoDeviceManager", "<R>" + kLogger + kMonitors + "<gRPCServer/></R>", {}, "Device Manager node not found"},
        FailureCase{"NoMonitorManager",
                    "<R>" + kLogger + kDevices + "<gRPCServer/></R>",
                    {},
                    "Configuration has no MonitorManager element"},
        FailureCase{"NoServerElement",
                    "<R>" + kLogger + kDevices + kMonitors + "</R>",
                    {},
                    "Configuration has no gRPCServer element"},
        FailureCase{"PortNotANumber",
                    "<R>" + kLogger + kDevices + kMonitors + "<gRPCServer port=\"http\"/></R>",
                    {},
                    "Invalid gRPCServer port 'http'"},
        FailureCase{"PortOutOfRange",
                    "<R>" + kLogger + kDevices + kMonitors + "<gRPCServer port=\"70000\"/></R>",
                    {},
                    "Invalid gRPCServer port '70000'"},
        FailureCase{"PortEmpty",
                    "<R>" + kLogger + kDevices + kMonitors + "<gRPCServer port=\"\"/></R>",
                    {},
                    "Invalid gRPCServer port ''"},
        FailureCase{"BadPortBeforeBrokenDevices",
                    withServer(kBrokenDevices, "port=\"5OO51\""),
                    {},
                    "Invalid gRPCServer port '5OO51'"},
        FailureCase{"AddressNotAnInterface",
                    withServer(kBrokenDevices, "port=\"{port}\" address=\"robot.local\""),
                    {},
                    "Invalid gRPCServer address 'robot.local': expected an IPv4 or IPv6 address"},
        FailureCase{"AddressNotOnThisMachine",
                    withServer(kBrokenDevices, "port=\"{port}\" address=\"192.0.2.1\""),
                    {},
                    "Failed to listen on 192.0.2.1:"},
        FailureCase{"UnknownServerAttribute",
                    withServer(kBrokenDevices, "port=\"{port}\" maxThread=\"8\""),
                    {},
                    "Unknown gRPCServer attribute 'maxThread'"},
        FailureCase{"ThreadCapTooSmall",
                    withServer(kBrokenDevices, "port=\"{port}\" maxThreads=\"2\""),
                    {},
                    "Invalid gRPCServer maxThreads '2': expected a number of threads from 4 to 100000"},
        FailureCase{"StreamCapLeavesNoThreadForCalls",
                    withServer(kBrokenDevices, "port=\"{port}\" maxThreads=\"16\" maxStreams=\"14\""),
                    {},
                    "Invalid gRPCServer maxStreams '14': expected a number of streams from 1 to 13 (maxThreads 16 "
                    "less 3 threads kept for other calls)"},
        FailureCase{"StreamCapZero",
                    withServer(kBrokenDevices, "port=\"{port}\" maxStreams=\"0\""),
                    {},
                    "Invalid gRPCServer maxStreams '0': expected a number of streams from 1 to 253"},
        FailureCase{"FirstRequestTimeoutNotANumber",
                    withServer(kBrokenDevices, "port=\"{port}\" firstRequestTimeout=\"5s\""),
                    {},
                    "Invalid gRPCServer firstRequestTimeout '5s': expected seconds from 1 to 3600"},
        FailureCase{"KeepaliveNotANumber",
                    withServer(kBrokenDevices, "port=\"{port}\" keepalive=\"1m\""),
                    {},
                    "Invalid gRPCServer keepalive '1m': expected seconds from 0 (off) to 86400"},
        FailureCase{"MaxIdleNegative",
                    withServer(kBrokenDevices, "port=\"{port}\" maxIdle=\"-1\""),
                    {},
                    "Invalid gRPCServer maxIdle '-1'"},
        FailureCase{"KeepaliveTimeoutZero",
                    withServer(kBrokenDevices, "port=\"{port}\" keepaliveTimeout=\"0\""),
                    {},
                    "Invalid gRPCServer keepaliveTimeout '0': expected seconds from 1 to 3600"},
        // The registry's own FATAL lines keep their text and end the process
        // with status 1, without an abort.
        FailureCase{"DuplicateDeviceId",
                    withServer("<DeviceManager><Devices><Battery/><AGV/><Robot/><Microphone/><Speaker>"
                               "<ffmpegSpeaker id=\"s\"/><ffmpegSpeaker id=\"s\"/></Speaker><BioHead/></Devices>"
                               "</DeviceManager>",
                               "port=\"{port}\""),
                    {},
                    "Device manager initialization failed: [DeviceManager]: Duplicate",
                    true}),
    [](const auto& info) { return std::string(info.param.name); });

// Covers files that hold no element at all: an empty file, one of only whitespace, and one with
// only a declaration and a comment. Each must exit 1 with a message naming the file; only the
// empty file also shows the loader's own text.
TEST(StartupTest, EmptyOrElementlessConfigurationFile) {
  const std::string dir = tovak::test::makeTempDir("tovak_cfg_");
  const struct {
    std::string content;
    std::string loader_text;  // what the loader itself says, if anything
  } cases[] = {{"", "xml file is empty"}, {"  \n", ""}, {"<?xml version=\"1.0\"?>\n<!-- nothing -->\n", ""}};
  // The same file name is rewritten for every case, so the expected message names the same path
  // each time.
  for (const auto& c : cases) {
    tovak::test::writeFile(dir + "/robot.xml", c.content);
    ServerProcess server(tovak::test::noDeviceConfig(), {dir + "/robot.xml"});
    EXPECT_EQ(server.waitExit(), 1) << server.err();
    EXPECT_NE(server.err().find("Configuration file '" + dir + "/robot.xml' holds no XML element"), std::string::npos)
        << server.err();
    // An empty loader_text skips this check, leaving only the message that names the file.
    if (!c.loader_text.empty()) {
      EXPECT_NE(server.err().find(c.loader_text), std::string::npos) << server.err();
    }
    EXPECT_EQ(server.out().find("Server listening on"), std::string::npos);
  }
  tovak::test::removeTree(dir);
}

TEST(StartupTest, PortInUseIsReportedNotServed) {
  // Hold the port with a plain listening socket (no SO_REUSEPORT, so the
  // server's bind must fail).
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(fd, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_ANY);
  // Port 0 lets the kernel choose a free port; getsockname then reads back the one it chose.
  addr.sin_port = 0;
  ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  // listen keeps the socket holding the port as an active listener, so the server's own bind to
  // the same address and port fails.
  ASSERT_EQ(listen(fd, 1), 0);
  socklen_t len = sizeof addr;
  getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  TestConfig cfg = tovak::test::noDeviceConfig();
  // sin_port is in network byte order, so ntohs converts it to the number the configuration
  // expects.
  cfg.port = ntohs(addr.sin_port);
  ServerProcess server(cfg);
  EXPECT_EQ(server.waitExit(), 1) << server.out() << server.err();
  EXPECT_NE(server.err().find("Failed to listen on 0.0.0.0:" + std::to_string(cfg.port)), std::string::npos)
      << server.err();
  EXPECT_EQ(server.out().find("Server listening on"), std::string::npos);
  // The socket is closed only after the server has exited, so the port stays held for the whole
  // attempt.
  close(fd);
}

// A second server using the identical configuration must fail to listen and exit before
// initialising any device, while the first server keeps answering.
TEST(StartupTest, SecondServerOnTheSamePortExitsBeforeTouchingItsDevices) {
  TestConfig cfg = tovak::test::noDeviceConfig();
  cfg.port = tovak::test::pickFreePort();
  // Adding a speaker makes a running server log an Init line. The first server must show one; the
  // second must show none, proving it stopped before reaching its devices.
  cfg.speaker = R"(<ffmpegSpeaker id="speaker"/>)";
  ServerProcess first(cfg);
  ASSERT_TRUE(first.waitListening()) << first.err();
  ServerProcess second(cfg);
  EXPECT_EQ(second.waitExit(), 1) << second.out() << second.err();
  EXPECT_NE(second.err().find("Failed to listen on 0.0.0.0:" + std::to_string(cfg.port)), std::string::npos)
      << second.err();
  EXPECT_EQ(second.out().find("Server listening on"), std::string::npos) << second.out();
  EXPECT_EQ(second.err().find("[DeviceManager]: Init"), std::string::npos) << second.err();

  // Every client still reaches the first server.
  for (int i = 0; i < 4; ++i) {
    // Each iteration builds a fresh channel and stub, so four separate connections are tried. The
    // 10-second deadline turns a hang into a failed call.
    auto hlc = tovak::api::HlcService::NewStub(tovak::test::makeChannel(cfg.port));
    grpc::ClientContext ctx;
    ctx.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(10));
    tovak::api::Touch_Request request;
    tovak::api::Touch_Response response;
    EXPECT_TRUE(hlc->touch(&ctx, request, &response).ok());
  }
  // Confirms that the first server's speaker initialised successfully.
  EXPECT_NE(first.err().find("[DeviceManager]: Init Speaker speaker Success"), std::string::npos);
}

// Asks the reflection service for the list of services, speaking its wire
// format directly (the reflection schema is not installed with gRPC).
std::set<std::string> listServices(const std::shared_ptr<grpc::Channel>& channel) {
  grpc::ClientContext ctx;
  ctx.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(10));
  // RpcMethod identifies the call by its full path and kind. This lets the generic
  // ClientReaderWriter open it with raw ByteBuffers instead of generated message types.
  grpc::internal::RpcMethod method("/grpc.reflection.v1alpha.ServerReflection/ServerReflectionInfo",
                                   grpc::internal::RpcMethod::BIDI_STREAMING);
  std::unique_ptr<grpc::ClientReaderWriter<grpc::ByteBuffer, grpc::ByteBuffer>> stream(
      grpc::internal::ClientReaderWriterFactory<grpc::ByteBuffer, grpc::ByteBuffer>::Create(channel.get(), method,
                                                                                            &ctx));
  // ServerReflectionRequest { list_services (field 7) = "" }
  const char request_bytes[] = {0x3A, 0x00};
  // The two request bytes are wrapped in a one-slice ByteBuffer, which is the form the raw stream
  // writes.
  grpc::Slice slice(request_bytes, sizeof request_bytes);
  grpc::ByteBuffer request(&slice, 1);
  std::set<std::string> names;
  // A failed write returns an empty set, which the caller's checks then report as missing
  // services.
  if (!stream->Write(request)) return names;
  // WritesDone half-closes the stream to tell the server no further requests follow; only one
  // reply is then read.
  stream->WritesDone();
  grpc::ByteBuffer response;
  if (stream->Read(&response)) {
    std::vector<grpc::Slice> slices;
    (void)response.Dump(&slices);
    std::string bytes;
    for (auto& s : slices) bytes.append(reinterpret_cast<const char*>(s.begin()), s.size());
    google::protobuf::UnknownFieldSet top;
    // UnknownFieldSet parses the reply without any schema, keeping each field's number and its raw
    // bytes.
    if (top.ParseFromString(bytes)) {
      for (int i = 0; i < top.field_count(); ++i) {
        if (top.field(i).number() != 6) continue;  // list_services_response
        google::protobuf::UnknownFieldSet list;
        // Each entry in the list is length-delimited and is parsed as a message of its own; an
        // entry that fails to parse is skipped.
        if (!list.ParseFromString(top.field(i).length_delimited())) continue;
        for (int j = 0; j < list.field_count(); ++j) {
          google::protobuf::UnknownFieldSet service;
          // The first field of each entry is taken as the service name; entries with no fields add
          // nothing.
          if (service.ParseFromString(list.field(j).length_delimited()) && service.field_count() > 0) {
            names.insert(service.field(0).length_delimited());
          }
        }
      }
    }
  }
  // Finish ends the call. Its status is not checked, since the names have already been collected.
  stream->Finish();
  return names;
}

// Uses reflection to check that the eight API services are all registered, then checks that touch
// answers with an empty response.
TEST(StartupTest, ReflectionListsTheEightServicesAndTouchAnswers) {
  ServerProcess server(tovak::test::noDeviceConfig());
  ASSERT_TRUE(server.waitListening()) << server.err();
  auto channel = tovak::test::makeChannel(server.port());
  const std::set<std::string> names = listServices(channel);
  for (const char* s : {"tovak.api.CameraService", "tovak.api.SystemService", "tovak.api.SpeakerService",
                        "tovak.api.MicPhoneService", "tovak.api.DexHandService", "tovak.api.BioHeadService",
                        "tovak.api.HumanoidRobotService", "tovak.api.HlcService"}) {
    // count on a set is 0 or 1, so this only checks presence; extra services such as reflection
    // itself do not fail the test.
    EXPECT_TRUE(names.count(s)) << s;
  }

  auto hlc = tovak::api::HlcService::NewStub(channel);
  grpc::ClientContext ctx;
  tovak::api::Touch_Request request;
  tovak::api::Touch_Response response;
  // The stale value is set before the call, so a zero size afterwards shows the reply replaced the
  // message rather than being merged into it.
  response.mutable_touch()->set_client("stale");  // must come back empty
  const grpc::Status status = hlc->touch(&ctx, request, &response);
  EXPECT_TRUE(status.ok()) << status.error_message();
  // A serialized size of zero means every field of the response is unset.
  EXPECT_EQ(response.ByteSizeLong(), 0u);
}

}  // namespace

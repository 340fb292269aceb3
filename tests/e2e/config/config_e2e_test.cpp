// The real binary against configuration it must refuse or survive, and
// clients that send it more than an id should ever be.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <grpcpp/grpcpp.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <iostream>
#include <map>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "tests/support/grpc_test_utils.h"
#include "tests/support/rpc.h"
#include "tests/support/server_process.h"
#include "tests/support/text_fields.h"
#include "tovak/api/humanoid_robot_service.grpc.pb.h"
#include "tovak/api/speaker_service.grpc.pb.h"
#include "tovak/api/system_service.grpc.pb.h"

namespace {

using tovak::test::ServerProcess;
using tovak::test::TestConfig;
namespace fs = std::filesystem;

std::vector<std::string> linesOf(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// UpdateParams on `id` with one text parameter; the feedback header's text
// ("" on success).
std::string updateParam(const ServerProcess& server, const std::string& id, const std::string& name,
                        const std::string& value) {
  auto stub = tovak::api::SystemService::NewStub(tovak::test::makeChannel(server.port()));
  auto req = tovak::test::request<tovak::api::UpdateParamsCommand_Request>(id);
  auto* p = req.add_params();
  p->set_param_name(name);
  p->set_string_value(value);
  const auto resp = tovak::test::callOk(*stub, &tovak::api::SystemService::Stub::UpdateParams, req);
  return resp.header().success() ? "" : resp.header().error_message();
}

std::string nested(int depth) {
  std::string s;
  for (int i = 0; i < depth; ++i) s += "<a>";
  for (int i = 0; i < depth; ++i) s += "</a>";
  return s;
}

struct LoaderCase {
  const char* name;
  std::string xml;
  std::string expected;  // follows "Failed to load configuration file '<path>': "
};
void PrintTo(const LoaderCase& c, std::ostream* os) { *os << c.name; }

class LoaderRefusalTest : public ::testing::TestWithParam<LoaderCase> {};

TEST_P(LoaderRefusalTest, ExitsOneWithTheReasonAndItsPosition) {
  TestConfig cfg = tovak::test::noDeviceConfig();
  cfg.xml_override = GetParam().xml;
  ServerProcess server(cfg);
  EXPECT_EQ(server.waitExit(), 1) << server.err().substr(0, 2000);  // not 139: no stack overflow
  const std::string expected =
      "Failed to load configuration file '" + server.dir() + "/config/pelmo_robot.xml': " + GetParam().expected + "\n";
  EXPECT_NE(server.err().find(expected), std::string::npos) << server.err().substr(0, 2000);
  EXPECT_EQ(server.out().find("Server listening on"), std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(Config, LoaderRefusalTest,
                         ::testing::Values(
                             // ~350 KB: RapidXML alone overflows the stack on it.
                             LoaderCase{"fifty_thousand_levels", "<R>" + nested(50000) + "</R>",
                                        "elements nested deeper than 256 levels at line 1, column 769"},
                             LoaderCase{"larger_than_a_mebibyte", "<R>" + std::string(1 << 20, ' ') + "</R>",
                                        "file of 1048583 bytes exceeds the limit of 1048576 bytes"},
                             LoaderCase{"malformed", "<R>\n  <Logger dir=\"/tmp\"/>\n  <gRPCServer port=50051/>\n</R>",
                                        "expected ' or \" at line 3, column 20"}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(ConfigFilesE2E, BrokenCameraFileRegistersNothingFromItAndStartupGoesOn) {
  TestConfig cfg = tovak::test::noDeviceConfig();
  cfg.cameras = "uvc_cameras { id: \"cam_a\" }\nuvc_cameras { id: \"cam_b\" colour: 3 }\n";
  cfg.hands = "rh56dftp_dexhands { id: \"left_hand\" side: \"left\" }\n";
  ServerProcess server(cfg);
  ASSERT_TRUE(server.waitListening()) << server.err();
  const std::string file = server.dir() + "/config/camera_config.pb.txt";
  EXPECT_NE(server.err().find("Failed to parse ASCII proto file: " + file +
                              " at line 2, column 33: Message type \"tovak.config.UVCCameraConfig\" has no field "
                              "named \"colour\"."),
            std::string::npos)
      << server.err();
  EXPECT_EQ(server.out().find("UVCCamera["), std::string::npos) << server.out();

  // The entry before the fault is not registered; the intact hand file is.
  EXPECT_EQ(updateParam(server, "cam_a", "fault", "*:"), "[DeviceManager]: Device ID cam_a not found.");
  EXPECT_EQ(updateParam(server, "left_hand", "fault", "*:"), "");
  server.stop();
}

TEST(ConfigFilesE2E, DriverReasonPrecedesTheFactoryLine) {
  TestConfig cfg = tovak::test::noDeviceConfig();
  cfg.speaker = R"(<ffmpegSpeaker id="speaker" volume="150"/>)";
  ServerProcess server(cfg);
  EXPECT_NE(server.waitExit(), 0);
  EXPECT_EQ(server.out().find("Server listening on"), std::string::npos);
  const std::vector<std::string> lines = linesOf(server.err());
  size_t reason = lines.size();
  for (size_t i = 0; i < lines.size(); ++i) {
    if (lines[i].find("] [DeviceFactory]: Failed to create device speaker: ") != std::string::npos) reason = i;
  }
  ASSERT_LT(reason + 1, lines.size()) << server.err();
  EXPECT_EQ(lines[reason][0], 'E') << lines[reason];
  EXPECT_NE(lines[reason].find("150"), std::string::npos) << lines[reason];
  EXPECT_NE(lines[reason + 1].find("] [DeviceManager]: Factory returned nullptr for device ID: speaker"),
            std::string::npos)
      << server.err();
}

// A configuration path that is a FIFO, a folder or a device is refused at once
// with one line naming it, instead of blocking start-up for ever.
TEST(ConfigFilesE2E, AConfigurationPathThatIsNotARegularFileIsRefusedAtOnce) {
  const struct {
    const char* name;
    std::function<void(const std::string&)> make;  // in the server's folder
    const char* kind;
  } cases[] = {
      {"fifo", [](const std::string& dir) { ASSERT_EQ(mkfifo((dir + "/robot.xml").c_str(), 0600), 0); }, "a FIFO"},
      {"folder", [](const std::string& dir) { std::filesystem::create_directory(dir + "/robot.xml"); }, "a directory"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TestConfig cfg = tovak::test::noDeviceConfig();
    cfg.before_start = c.make;
    ServerProcess server(cfg, {"robot.xml"});
    // A server that waited for a writer would still be running (-1).
    EXPECT_EQ(server.waitExit(std::chrono::seconds(20)), 1) << server.err();
    const std::string expected = std::string("Failed to load configuration file 'robot.xml': cannot open file ") +
                                 "robot.xml: it is " + c.kind + ", not a regular file\n";
    EXPECT_EQ(server.err().substr(0, expected.size()), expected);
  }
  // The device character special file: the same line, at once.
  TestConfig cfg = tovak::test::noDeviceConfig();
  ServerProcess server(cfg, {"/dev/zero"});
  EXPECT_EQ(server.waitExit(std::chrono::seconds(20)), 1) << server.err().substr(0, 500);
  const std::string expected =
      "Failed to load configuration file '/dev/zero': cannot open file /dev/zero: it is a character device, not a "
      "regular file\n";
  EXPECT_EQ(server.err().substr(0, expected.size()), expected);
}

TEST(ConfigFilesE2E, ACameraFileThatIsAFifoRegistersNothingAndStartupGoesOn) {
  TestConfig cfg = tovak::test::noDeviceConfig();
  cfg.hands = "rh56dftp_dexhands { id: \"left_hand\" side: \"left\" }\n";
  cfg.before_start = [](const std::string& dir) {
    const std::string file = dir + "/config/camera_config.pb.txt";
    std::filesystem::remove(file);
    ASSERT_EQ(mkfifo(file.c_str(), 0600), 0);
  };
  ServerProcess server(cfg);
  ASSERT_TRUE(server.waitListening(std::chrono::seconds(30))) << server.err();
  const std::string file = server.dir() + "/config/camera_config.pb.txt";
  EXPECT_NE(server.err().find("Failed to open ASCII proto file: " + file + ": it is a FIFO, not a regular file"),
            std::string::npos)
      << server.err();
  EXPECT_EQ(updateParam(server, "left_hand", "fault", "*:"), "");
  server.stop();
}

class ClientTextE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    TestConfig cfg = tovak::test::noDeviceConfig();
    cfg.robot = R"(<Humanoid id="humanoid"/>)";
    cfg.speaker = R"(<ffmpegSpeaker id="speaker"/>)";
    cfg.logger_attrs = "bufSize=\"0\"";  // every line reaches the file at once
    server_ = std::make_unique<ServerProcess>(cfg);
    ASSERT_TRUE(server_->waitListening()) << server_->err();
    speaker_ = tovak::api::SpeakerService::NewStub(tovak::test::makeChannel(server_->port()));
  }

  tovak::api::GetSpeakerVolumeCommand_Feedback getVolume(const std::string& id) {
    return tovak::test::callOk(*speaker_, &tovak::api::SpeakerService::Stub::GetVolume,
                               tovak::test::request<tovak::api::GetSpeakerVolumeCommand_Request>(id));
  }

  // Bytes in the log directory's INFO file.
  uintmax_t infoLogBytes() {
    const fs::path link = fs::path(server_->dir()) / "logs" / "tovak_es.INFO";
    std::error_code ec;
    const uintmax_t n = fs::file_size(link, ec);
    return ec ? 0 : n;
  }

  std::unique_ptr<ServerProcess> server_;
  std::unique_ptr<tovak::api::SpeakerService::Stub> speaker_;
};

TEST_F(ClientTextE2E, MegabyteIdIsRefusedByItsSizeAndAnIdAtTheBoundComesBackCut) {
  const size_t err_before = server_->err().size();
  auto resp = getVolume(std::string(1 << 20, 'x'));
  EXPECT_FALSE(resp.header().success());
  EXPECT_EQ(resp.header().error_message(),
            "header.device_id has 1048576 bytes; a text field of a request carries at most 4096");
  resp = getVolume(std::string(4096, 'x'));
  EXPECT_FALSE(resp.header().success());
  EXPECT_EQ(resp.header().error_message(),
            "[DeviceManager]: Device ID \"" + std::string(200, 'x') + "\"... (4096 bytes) not found.");
  // The calls' log lines (their "id=" lines and the lookup warning) are short too.
  EXPECT_LT(server_->err().size() - err_before, 3000u);
}

// The table of tests/service/handler (every text field of every request, from
// the descriptors) against the real binary and its simulated drivers: what a
// driver quotes of a value is cut too.
TEST(ClientTextTableE2E, EveryTextFieldOfEveryRequestIsBoundedAndNamedByTheRealDrivers) {
  ServerProcess server(TestConfig{});
  ASSERT_TRUE(server.waitListening()) << server.err();
  auto channel = tovak::test::makeChannel(server.port());
  static const std::map<std::string, std::string> kIds = {
      {"SpeakerService", "speaker"},     {"MicPhoneService", "microphone"},
      {"CameraService", "chest_camera"}, {"DexHandService", "left_hand"},
      {"BioHeadService", "head"},        {"HumanoidRobotService", "humanoid"},
      {"SystemService", "speaker"},      {"HlcService", ""},
  };
  // As in the handler table: calls that read nothing of their request, and the
  // tactile stream, which ends without a text when it cannot start.
  const std::set<std::string> quote_nothing = {"SystemService/GetSystemInfo", "SystemService/GetSystemStatus",
                                               "SystemService/StopAll", "HlcService/touch",
                                               "DexHandService/GetSensorDataStream"};
  int quoted = 0;
  for (const auto* method : tovak::test::serviceMethods()) {
    const std::string rpc = tovak::test::rpcName(method);
    for (const std::string& path : tovak::test::textFieldPaths(method->input_type())) {
      for (const size_t size : {size_t{1} << 20, size_t{4096}}) {
        SCOPED_TRACE(rpc + " " + path + " = " + std::to_string(size) + " bytes");
        const auto request =
            tovak::test::requestWith(method, kIds.at(method->service()->name()), path, std::string(size, 'a'));
        const tovak::test::TextReply reply = tovak::test::callWith(channel, method, *request);
        const std::string text = reply.text();
        EXPECT_LT(text.size(), 512u) << text.substr(0, 600);
        if (quote_nothing.count(rpc)) continue;
        if (size > 4096) {
          EXPECT_TRUE(tovak::test::namesField(text, path)) << text;
        } else if (text.find("(4096 bytes)") != std::string::npos) {
          ++quoted;
        }
      }
    }
  }
  EXPECT_GT(quoted, 20) << "values at the bound reach the drivers, which quote them cut";
}

TEST_F(ClientTextE2E, RobotErrorLongerThanTheMetadataLimitArrivesAsItsTextCut) {
  // Both past the 2 KB cut and as long as a request field may be (4 KB); the
  // status text is percent-encoded, so the accented one (three bytes on the
  // wire per byte) is over gRPC's 8 KB of metadata uncut.
  std::string accented;
  for (int i = 0; i < 2000; ++i) accented += "\xc3\xa9";
  const struct {
    const char* name;
    std::string text;
    std::string arrives;
  } cases[] = {
      {"ascii", std::string(4000, 'E'), std::string(2045, 'E') + "..."},
      {"two_byte_characters", accented, accented.substr(0, 2044) + "..."},
  };
  auto robot = tovak::api::HumanoidRobotService::NewStub(tovak::test::makeChannel(server_->port()));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_EQ(updateParam(*server_, "humanoid", "fault", "torqueOff:" + c.text), "");
    const auto r = tovak::test::call(*robot, &tovak::api::HumanoidRobotService::Stub::torqueOff, "humanoid");
    EXPECT_EQ(r.status.error_code(), grpc::StatusCode::INTERNAL);
    EXPECT_EQ(r.status.error_message(), c.arrives);
  }
}

TEST_F(ClientTextE2E, LogBytesPerCall) {
  // One ordinary call writes its "id=" line to the INFO file and the same
  // line to standard error; docs/running.md sizes log folders from the figure.
  getVolume("speaker");
  const uintmax_t file_before = infoLogBytes();
  const size_t err_before = server_->err().size();
  constexpr int kCalls = 200;
  for (int i = 0; i < kCalls; ++i) ASSERT_TRUE(getVolume("speaker").header().success());
  const double file_per_call = double(infoLogBytes() - file_before) / kCalls;
  const double err_per_call = double(server_->err().size() - err_before) / kCalls;
  std::cout << "log bytes per GetVolume call: " << file_per_call << " to the file, " << err_per_call
            << " to standard error" << std::endl;
  RecordProperty("file_bytes_per_call", std::to_string(file_per_call));
  EXPECT_GT(file_per_call, 50);   // the call is logged...
  EXPECT_LT(file_per_call, 200);  // ...in one line
  EXPECT_LT(err_per_call, 200);
}

}  // namespace

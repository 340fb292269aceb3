// The grasp example against the real server with the shipped configuration:
// it finds the red ball, takes it with the left hand, lifts it and sees it rise.

#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdio>
#include <regex>
#include <string>

#include "tests/support/server_process.h"

namespace tovak::test {
namespace {

TEST(GraspExample, FindsTakesAndLiftsTheRedBall) {
  const std::string config = std::string(TOVAK_SOURCE_DIR) + "/config/";
  TestConfig cfg;
  cfg.port = pickFreePort();
  const std::string dir = makeTempDir("tovak_grasp_logs_");
  std::string xml = readFile(config + "pelmo_robot.xml");
  xml = std::regex_replace(xml, std::regex("<gRPCServer port=\"[0-9]*\""),
                           "<gRPCServer port=\"" + std::to_string(cfg.port) + "\"");
  xml = std::regex_replace(xml, std::regex("<Logger dir=\"[^\"]*\""), "<Logger dir=\"" + dir + "\"");
  cfg.xml_override = xml;
  cfg.cameras = readFile(config + "camera_config.pb.txt");
  cfg.hands = readFile(config + "dexhand_config.pb.txt");
  ServerProcess server(cfg);
  ASSERT_TRUE(server.waitListening()) << server.err();

  const std::string cmd = std::string(TOVAK_EXAMPLES_DIR) + "/grasp_red_ball --address " + server.address() + " 2>&1";
  FILE* p = popen(cmd.c_str(), "r");
  ASSERT_NE(p, nullptr);
  std::string out;
  char buf[512];
  while (fgets(buf, sizeof buf, p) != nullptr) out += buf;
  const int status = pclose(p);
  std::printf("%s", out.c_str());
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << out;
  EXPECT_NE(out.find("OK: the ball rose with the hand"), std::string::npos) << out;
  removeTree(dir);
}

}  // namespace
}  // namespace tovak::test

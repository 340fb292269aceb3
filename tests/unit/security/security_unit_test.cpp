// The tokens file, the per-call verdict and the RPC classification table,
// without a server.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <google/protobuf/descriptor.h>

#include <grpcpp/grpcpp.h>

#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "common/client/client_core.h"
#include "main/server_security.h"
#include "service/grpc/include/rpc_access.h"
#include "tests/support/log_capture.h"
#include "tests/support/server_process.h"
#include "tovak/api/biohead_service.grpc.pb.h"
#include "tovak/api/camera_service.grpc.pb.h"
#include "tovak/api/dexhand_service.grpc.pb.h"
#include "tovak/api/hlc_service.grpc.pb.h"
#include "tovak/api/humanoid_robot_service.grpc.pb.h"
#include "tovak/api/microphone_service.grpc.pb.h"
#include "tovak/api/speaker_service.grpc.pb.h"
#include "tovak/api/system_service.grpc.pb.h"

namespace {

using tovak::security::CallAuthorizer;
using tovak::security::parseTokens;
using tovak::security::Role;
using tovak::service::RpcAccess;

// The parser splits each line on runs of spaces or tabs and ignores leading whitespace. Lines
// whose first non-blank character is "#" are skipped, even when indented, and so are empty lines.
// The entries come back in file order.
TEST(TokensFile, ParsesClientsSkippingCommentsAndBlankLines) {
  const auto entries = parseTokens(
      "# robot clients\n"
      "\n"
      "  dashboard observe   s3cr3t-observe-0123456789\n"
      "\t# indented comment\n"
      "operator\tcontrol c0ntrol-t0ken-0123456789ab\n"
      "last observe no-newline-at-end-01234567",
      "tokens.txt");
  // Six lines give three entries: the comment line, the blank line and the indented comment
  // produce nothing.
  ASSERT_EQ(entries.size(), 3u);
  EXPECT_EQ(entries[0].name, "dashboard");
  EXPECT_EQ(entries[0].role, Role::Observe);
  EXPECT_EQ(entries[0].token, "s3cr3t-observe-0123456789");
  EXPECT_EQ(entries[1].name, "operator");
  EXPECT_EQ(entries[1].role, Role::Control);
  EXPECT_EQ(entries[1].token, "c0ntrol-t0ken-0123456789ab");
  // The last line has no trailing newline and is still read in full.
  EXPECT_EQ(entries[2].token, "no-newline-at-end-01234567");
}

// Each malformed text must be refused with a runtime_error that names the file and the specific
// reason.
TEST(TokensFile, RefusesMalformedFilesNamingFileAndLineButNotTheToken) {
  struct Case {
    const char* text;
    const char* expected;  // part of the error text
  };
  // Line numbers count every physical line from 1, including comment lines. Both an empty text and
  // a comments-only text fail the same way. Names and tokens must each be unique across the file.
  const Case cases[] = {
      {"", "lists no client"},
      {"# only comments\n\n", "lists no client"},
      {"a observe\n", "line 1: expected three fields"},
      {"a observe t1-0123456789abcdefghijkl\nb control t2 extra-field-secret\n", "line 2: expected three fields"},
      {"a admin secret-token\n", "line 1: role 'admin' is neither observe nor control"},
      {"a observe t1-0123456789abcdefghijkl\na control t2-0123456789abcdefghijkl\n",
       "line 2: client 'a' is listed twice"},
      {"a observe same-secret-0123456789abcdef\nb control same-secret-0123456789abcdef\n",
       "line 2: the token of 'b' is already given"},
      // 23 characters: one short of the minimum.
      {"a observe t1-0123456789abcdefghijkl\nb control short-secret-0123456789\n",
       "line 2: the token of 'b' has 23 characters; tokens need at least 24 (a short token can be guessed)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    try {
      // The path passed in is the one the error text has to quote, so the file can be found from
      // the message alone.
      parseTokens(c.text, "/etc/robot/tokens.txt");
      ADD_FAILURE() << "accepted";
    } catch (const std::runtime_error& e) {
      const std::string what = e.what();
      EXPECT_NE(what.find("tokens file '/etc/robot/tokens.txt'"), std::string::npos) << what;
      EXPECT_NE(what.find(c.expected), std::string::npos) << what;
      // Every token that makes its case fail contains the word "secret", and none of the expected
      // texts do. Finding it in the message would mean the offending token was copied into the
      // error.
      EXPECT_EQ(what.find("secret"), std::string::npos) << "error text repeats a token: " << what;
    }
  }
}

// A tokens file that any group or other permission bit opens is refused on load, whatever the
// token lines say.
TEST(TokensFile, RefusesFilesOpenToGroupOrOthers) {
  const std::string dir = tovak::test::makeTempDir("tokens_mode_");
  const std::string path = dir + "/tokens.txt";
  tovak::test::writeFile(path, "a control t1-0123456789abcdefghijkl\n");
  // Each mode sets one or more group or other bits, as read or write: 0640 and 0604 allow reading,
  // 0620 allows writing, and 0660 and 0644 combine them.
  for (mode_t mode : {0640, 0604, 0620, 0660, 0644}) {
    SCOPED_TRACE(mode);
    ASSERT_EQ(chmod(path.c_str(), mode), 0);
    try {
      tovak::security::loadTokensFile(path);
      ADD_FAILURE() << "accepted";
    } catch (const std::runtime_error& e) {
      EXPECT_NE(std::string(e.what()).find("is open to group or others"), std::string::npos) << e.what();
    }
  }
  // With only owner bits (0600), the same content loads one entry. This shows the earlier refusals
  // came from the mode alone.
  ASSERT_EQ(chmod(path.c_str(), 0600), 0);
  EXPECT_EQ(tovak::security::loadTokensFile(path).size(), 1u);
  // A missing file is refused with the same exception type as a malformed one.
  EXPECT_THROW(tovak::security::loadTokensFile(dir + "/missing.txt"), std::runtime_error);
  tovak::test::removeTree(dir);
}

// The verdict for one call depends only on the method path and the raw authorization header.
TEST(CallAuthorizer, DecidesByTokenAndRole) {
  const CallAuthorizer auth(
      parseTokens("viewer observe obs-token-0123456789abcdef\nop control ctl-token-0123456789abcdef\n", "t"));
  using grpc::StatusCode;
  struct Case {
    const char* path;
    std::optional<std::string_view> header;
    StatusCode code;
    const char* message;  // part of the status text
  };
  // Health paths pass with no header, and even with a wrong token. Every other path needs the
  // "Bearer" scheme, matched regardless of case, followed by a non-empty token. A bare token or
  // the "Basic" scheme counts as missing. A token one character short or one character long is
  // "unknown", so matching is exact, not by prefix.
  const Case cases[] = {
      {"/grpc.health.v1.Health/Check", std::nullopt, StatusCode::OK, ""},
      {"/grpc.health.v1.Health/Watch", "Bearer wrong", StatusCode::OK, ""},
      {"/tovak.api.CameraService/GetStatus", std::nullopt, StatusCode::UNAUTHENTICATED, "missing bearer token"},
      {"/tovak.api.CameraService/GetStatus", "", StatusCode::UNAUTHENTICATED, "missing bearer token"},
      {"/tovak.api.CameraService/GetStatus", "Bearer ", StatusCode::UNAUTHENTICATED, "missing bearer token"},
      {"/tovak.api.CameraService/GetStatus", "Basic obs-token-0123456789abcdef", StatusCode::UNAUTHENTICATED,
       "missing bearer token"},
      {"/tovak.api.CameraService/GetStatus", "obs-token-0123456789abcdef", StatusCode::UNAUTHENTICATED,
       "missing bearer token"},
      {"/tovak.api.CameraService/GetStatus", "Bearer obs-token-0123456789abcde", StatusCode::UNAUTHENTICATED,
       "unknown token"},
      {"/tovak.api.CameraService/GetStatus", "Bearer obs-token-0123456789abcdef2", StatusCode::UNAUTHENTICATED,
       "unknown token"},
      {"/tovak.api.CameraService/GetStatus", "Bearer obs-token-0123456789abcdef", StatusCode::OK, ""},
      {"/tovak.api.CameraService/GetStatus", "bearer ctl-token-0123456789abcdef", StatusCode::OK, ""},
      {"/tovak.api.CameraService/GetRGBImageStream", "Bearer obs-token-0123456789abcdef", StatusCode::OK, ""},
      {"/grpc.reflection.v1alpha.ServerReflection/ServerReflectionInfo", std::nullopt, StatusCode::UNAUTHENTICATED,
       "missing bearer token"},
      {"/grpc.reflection.v1alpha.ServerReflection/ServerReflectionInfo", "Bearer obs-token-0123456789abcdef",
       StatusCode::OK, ""},
      {"/tovak.api.HumanoidRobotService/moveJ", "Bearer obs-token-0123456789abcdef", StatusCode::PERMISSION_DENIED,
       "HumanoidRobotService/moveJ needs the control role; the token of 'viewer' has the role observe"},
      {"/tovak.api.BioHeadService/StreamExpression", "Bearer obs-token-0123456789abcdef", StatusCode::PERMISSION_DENIED,
       "BioHeadService/StreamExpression"},
      {"/tovak.api.HumanoidRobotService/moveJ", "Bearer ctl-token-0123456789abcdef", StatusCode::OK, ""},
      {"/tovak.api.SystemService/StopAll", "Bearer obs-token-0123456789abcdef", StatusCode::OK, ""},
      {"/tovak.api.BioHeadService/EmergencyStop", "Bearer obs-token-0123456789abcdef", StatusCode::OK, ""},
      {"/tovak.api.SystemService/StopAll", std::nullopt, StatusCode::UNAUTHENTICATED, "missing bearer token"},
      // A path nobody classified is not opened to observers.
      {"/tovak.api.NewService/DoThings", "Bearer obs-token-0123456789abcdef", StatusCode::PERMISSION_DENIED,
       "NewService/DoThings"},
      {"/tovak.api.NewService/DoThings", "Bearer ctl-token-0123456789abcdef", StatusCode::OK, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.path) + " with " + (c.header ? std::string(*c.header) : "<none>"));
    // nullopt stands for no authorization header at all, which is a different input from an empty
    // header. The table expects the same refusal for both.
    const auto d = auth.decide(c.path, c.header);
    EXPECT_EQ(d.code, c.code) << d.message;
    // An empty expected part is found at position 0, so the rows expecting OK check only the
    // status code.
    EXPECT_NE(d.message.find(c.message), std::string::npos) << d.message;
  }
}

// Every method of every service in the eight service files has a row, and
// every row of ours names a method that exists: a new RPC without a
// classification fails here.
TEST(RpcAccessTable, ClassifiesEveryMethodOfTheEightServices) {
  // Listing one service per file is enough, because every service in those files is walked below.
  const char* service_names[] = {
      tovak::api::CameraService::service_full_name(),        tovak::api::SystemService::service_full_name(),
      tovak::api::SpeakerService::service_full_name(),       tovak::api::MicPhoneService::service_full_name(),
      tovak::api::DexHandService::service_full_name(),       tovak::api::BioHeadService::service_full_name(),
      tovak::api::HumanoidRobotService::service_full_name(), tovak::api::HlcService::service_full_name(),
  };
  // The generated pool holds the descriptors of the generated code linked into this test, which is
  // why the service headers are included.
  const auto* pool = google::protobuf::DescriptorPool::generated_pool();
  std::set<std::string> methods;
  std::set<const google::protobuf::FileDescriptor*> files;
  for (const char* name : service_names) {
    const auto* service = pool->FindServiceByName(name);
    ASSERT_NE(service, nullptr) << name;
    files.insert(service->file());
  }
  // Eight distinct files means no two of the listed services share a file.
  ASSERT_EQ(files.size(), 8u);
  // Whole files, so a ninth service added beside one of ours is walked too.
  for (const auto* file : files) {
    for (int s = 0; s < file->service_count(); ++s) {
      const auto* service = file->service(s);
      for (int m = 0; m < service->method_count(); ++m) {
        // The path has the same "/package.Service/Method" form that the authorizer receives, so
        // table rows can be compared with it directly.
        methods.insert("/" + service->full_name() + "/" + service->method(m)->name());
      }
    }
  }
  // Pinning the total means any added or removed RPC in these files changes the count and fails
  // here, even before its row is checked.
  EXPECT_EQ(methods.size(), 58u);
  for (const auto& path : methods) {
    EXPECT_TRUE(tovak::service::rpcAccess(path).has_value()) << path << " has no row in the RPC access table";
  }
  // Two rows for one path would make the lookup ambiguous, so every path must be unique. Only rows
  // under "/tovak." are checked against the descriptors; the health and reflection rows belong to
  // services outside these files.
  std::set<std::string_view> rows;
  for (const auto& row : tovak::service::rpcAccessTable()) {
    EXPECT_TRUE(rows.insert(row.path).second) << row.path << " has two rows";
    if (row.path.starts_with("/tovak.")) {
      EXPECT_TRUE(methods.count(std::string(row.path))) << row.path << " is not a method of the services";
    }
  }
}

// Only the two stop RPCs may skip the control role. Rows that need no token at all may only be
// health methods.
TEST(RpcAccessTable, EmergencyStopsAndHealthAreTheOnlyExceptions) {
  std::set<std::string_view> stops, open;
  for (const auto& row : tovak::service::rpcAccessTable()) {
    if (row.access == RpcAccess::EmergencyStop) stops.insert(row.path);
    if (row.access == RpcAccess::Open) open.insert(row.path);
  }
  EXPECT_EQ(stops, (std::set<std::string_view>{"/tovak.api.BioHeadService/EmergencyStop",
                                               "/tovak.api.SystemService/StopAll"}));
  for (const auto& path : open) EXPECT_TRUE(path.starts_with("/grpc.health.v1.Health/")) << path;
  EXPECT_EQ(tovak::service::rpcAccess("/tovak.api.HumanoidRobotService/moveJ"), RpcAccess::Control);
  EXPECT_EQ(tovak::service::rpcAccess("/tovak.api.HumanoidRobotService/getPose"), RpcAccess::Read);
  // Lookup is an exact, case-sensitive match: "movej" has no row, which the authorizer treats as
  // needing control.
  EXPECT_FALSE(tovak::service::rpcAccess("/tovak.api.HumanoidRobotService/movej").has_value());
}

// The runner may rebuild its server: every server built from the same
// ServerSecurity, one after another or side by side, checks tokens.
TEST(ServerSecurity, CredentialsGuardEveryServerBuiltFromThem) {
  // The tokens attribute is a relative name, resolved against the directory passed to load. The
  // file is set to 0600 because the loader refuses looser modes.
  const std::string dir = tovak::test::makeTempDir("security_creds_");
  tovak::test::writeFile(dir + "/tokens.txt", "viewer observe obs-token-0123456789abcdef\n");
  chmod((dir + "/tokens.txt").c_str(), 0600);
  std::istringstream xml("<gRPCServer port=\"1\"><Auth tokens=\"tokens.txt\"/></gRPCServer>");
  const XmlNode root(xml);
  const auto security = ServerSecurity::load(root, dir);
  ASSERT_TRUE(security->auth());
  // No TLS element appears in the XML, so the server is plaintext while still checking tokens.
  EXPECT_FALSE(security->tls());

  // A service whose handlers are all "unimplemented": a call that passes
  // the token check answers UNIMPLEMENTED, a refused one never gets there.
  tovak::api::HlcService::Service service;
  // Port 0 lets the system pick a free port, and BuildAndStart writes the chosen one back through
  // the pointer. Each builder takes its credentials and its configure step from the one shared
  // security object.
  auto start = [&](int& port) {
    grpc::ServerBuilder builder;
    builder.AddListeningPort("127.0.0.1:0", security->credentials(), &port);
    security->configure(builder);
    builder.RegisterService(&service);
    return builder.BuildAndStart();
  };
  // A null token is sent as an empty string, which the server treats the same as no token.
  auto touch = [](int port, const char* token) {
    auto stub = tovak::api::HlcService::NewStub(tovak::client::makeChannel(tovak::client::loopback(port)));
    grpc::ClientContext c;
    tovak::client::prepareUnary(c, token ? token : "", 10);
    tovak::api::Touch_Request req;
    tovak::api::Touch_Response resp;
    return stub->touch(&c, req, &resp).error_code();
  };
  // Two servers run side by side in each round, then both are shut down and rebuilt. A check that
  // only worked for the first server built would fail in the second round.
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    int port_a = 0, port_b = 0;
    auto a = start(port_a);
    auto b = start(port_b);
    ASSERT_TRUE(a && b);
    for (int port : {port_a, port_b}) {
      // The refused calls never reach the service. The accepted one reaches the default handler,
      // which answers UNIMPLEMENTED.
      EXPECT_EQ(touch(port, nullptr), grpc::StatusCode::UNAUTHENTICATED);
      EXPECT_EQ(touch(port, "other"), grpc::StatusCode::UNAUTHENTICATED);
      EXPECT_EQ(touch(port, "obs-token-0123456789abcdef"), grpc::StatusCode::UNIMPLEMENTED);
    }
    a->Shutdown();
    b->Shutdown();
  }
  tovak::test::removeTree(dir);
}

// SIGHUP's work: a valid file replaces the table for the calls that start
// afterwards, on the server already running; a bad one keeps the table.
TEST(ServerSecurity, ReloadReplacesTheTokensOfARunningServerOrKeepsThemOnABadFile) {
  const std::string dir = tovak::test::makeTempDir("security_reload_");
  const std::string file = dir + "/tokens.txt";
  const std::string old_token = "old-token-0123456789abcdef";
  const std::string new_token = "new-token-0123456789abcdef";
  // The file is set to 0600 again after every rewrite, so a reload is judged on content, not on
  // the mode.
  auto write = [&](const std::string& text) {
    tovak::test::writeFile(file, text);
    chmod(file.c_str(), 0600);
  };
  write("viewer observe " + old_token + "\n");
  std::istringstream xml("<gRPCServer port=\"1\"><Auth tokens=\"tokens.txt\"/></gRPCServer>");
  const auto security = ServerSecurity::load(XmlNode(xml), dir);
  tovak::api::HlcService::Service service;
  int port = 0;
  // This builder has no configure step, yet tokens are still checked, through the credentials
  // alone.
  grpc::ServerBuilder builder;
  builder.AddListeningPort("127.0.0.1:0", security->credentials(), &port);
  builder.RegisterService(&service);
  auto server = builder.BuildAndStart();
  ASSERT_TRUE(server);
  auto touch = [&](const std::string& token) {
    auto stub = tovak::api::HlcService::NewStub(tovak::client::makeChannel(tovak::client::loopback(port)));
    grpc::ClientContext c;
    tovak::client::prepareUnary(c, token, 10);
    tovak::api::Touch_Request req;
    tovak::api::Touch_Response resp;
    return stub->touch(&c, req, &resp).error_code();
  };
  // Before any reload, the token from the first file is accepted.
  ASSERT_EQ(touch(old_token), grpc::StatusCode::UNIMPLEMENTED);

  // Capturing starts here, so the counts below cover only the two reloads.
  tovak::test::LogCapture log;
  write("viewer observe " + new_token + "\noperator control op-token-0123456789abcdefgh\n");
  // A valid file swaps the table on the server already running. The info line reports how many
  // tokens the new table holds.
  EXPECT_TRUE(security->reload());
  EXPECT_EQ(log.count("[ServerSecurity]: tokens reloaded: 2 tokens", google::GLOG_INFO), 1);
  EXPECT_EQ(touch(new_token), grpc::StatusCode::UNIMPLEMENTED);
  // The old token is absent from the new file, so it stops working at once.
  EXPECT_EQ(touch(old_token), grpc::StatusCode::UNAUTHENTICATED);

  // The first line is valid, but "short" has 5 characters, so the whole file is refused. The valid
  // line does not bring back the old token.
  write("viewer observe " + old_token + "\noperator control short\n");
  EXPECT_FALSE(security->reload());
  // The error line gives the file, the line, the reason and the size of the table that stays in
  // use.
  EXPECT_EQ(log.count("[ServerSecurity]: tokens file '" + file +
                          "' line 2: the token of 'operator' has 5 characters; tokens need at least 24 (a short token "
                          "can be guessed); the 2 tokens in use stay",
                      google::GLOG_ERROR),
            1);
  // After the failed reload, the table from the last good load is still the one used.
  EXPECT_EQ(touch(new_token), grpc::StatusCode::UNIMPLEMENTED) << "the table in use stays";
  EXPECT_EQ(touch(old_token), grpc::StatusCode::UNAUTHENTICATED);
  EXPECT_FALSE(log.contains(old_token)) << "a token reached the log";
  server->Shutdown();
  tovak::test::removeTree(dir);
}

// Each path exists but is not a regular file. The loader names its kind instead of trying to read
// it.
TEST(TokensFile, RefusesAFifoADirectoryAndASocketAtOnce) {
  const std::string dir = tovak::test::makeTempDir("tokens_kind_");
  ASSERT_EQ(mkfifo((dir + "/fifo").c_str(), 0600), 0);
  ASSERT_EQ(mkdir((dir + "/folder").c_str(), 0700), 0);
  const struct {
    std::string path;
    const char* kind;
  } cases[] = {{dir + "/fifo", "a FIFO"}, {dir + "/folder", "a directory"}, {"/dev/null", "a character device"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    try {
      tovak::security::loadTokensFile(c.path);  // must not wait for a writer
      ADD_FAILURE() << "accepted";
    } catch (const std::runtime_error& e) {
      // The whole message is compared, so the wording of the kind and of the sentence around it is
      // fixed.
      EXPECT_EQ(std::string(e.what()), "tokens file '" + c.path + "' is " + c.kind + ", not a regular file");
    }
  }
  tovak::test::removeTree(dir);
}

// With neither TLS nor an Auth element, no tokens file is read, so the nonexistent directory is
// never touched.
TEST(ServerSecurity, WithoutTlsOrAuthTheServerStaysPlainAndOpen) {
  std::istringstream xml("<gRPCServer port=\"50051\"/>");
  const XmlNode root(xml);
  const auto security = ServerSecurity::load(root, "/nonexistent");
  EXPECT_FALSE(security->tls());
  EXPECT_FALSE(security->auth());
  tovak::api::HlcService::Service service;
  int port = 0;
  grpc::ServerBuilder builder;
  builder.AddListeningPort("127.0.0.1:0", security->credentials(), &port);
  builder.RegisterService(&service);
  auto server = builder.BuildAndStart();
  ASSERT_TRUE(server);
  auto stub = tovak::api::HlcService::NewStub(
      grpc::CreateChannel("127.0.0.1:" + std::to_string(port), grpc::InsecureChannelCredentials()));
  grpc::ClientContext c;
  tovak::api::Touch_Request req;
  tovak::api::Touch_Response resp;
  // The call carries no token over a plaintext channel and still reaches the handler.
  EXPECT_EQ(stub->touch(&c, req, &resp).error_code(), grpc::StatusCode::UNIMPLEMENTED);
  server->Shutdown();
}

}  // namespace

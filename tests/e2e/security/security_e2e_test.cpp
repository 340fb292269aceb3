// Secure remote access through the real binary: plain text, TLS and mutual
// TLS servers with bearer tokens, against clients with and without the right
// certificates and tokens; start-up refusals for bad files; tovakctl's
// failure lines and exit statuses.

#include <sys/stat.h>
#include <sys/wait.h>

#include <gtest/gtest.h>
#include <grpcpp/grpcpp.h>
#include <grpcpp/impl/codegen/client_unary_call.h>
#include <grpcpp/support/byte_buffer.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <functional>
#include <thread>
#include <cstdlib>
#include <map>
#include <string>
#include <vector>

#include "tests/support/rpc.h"
#include "tests/support/server_process.h"
#include "tovak/api/biohead_service.grpc.pb.h"
#include "tovak/api/speaker_service.grpc.pb.h"
#include "tovak/api/system_service.grpc.pb.h"

namespace {

using grpc::StatusCode;
using tovak::test::ServerProcess;
using tovak::test::TestConfig;

// Runs the real server binary with plain-text, TLS and mutual-TLS gRPCServer settings, each with
// or without a bearer-token file. Every kind of client is then checked against each, and the
// expected gRPC status is compared per call through a table of letters. Pki builds all
// certificates and token files once with the openssl command line and shares them through pki().
// serverChildren and configWith turn a Server kind into the XML the process starts with, and
// channelFor and prepare turn a Client and Token into a channel and call metadata. Later tests
// reuse these helpers for start-up refusals, SIGHUP reloads and tovakctl's exit statuses.
const std::string kObserveToken = "obs-7f3a9c-token-5d20e8b14a";
// Both tokens are 27 characters, above the 24-character minimum the server enforces. Each test
// also checks that neither token appears in the server's standard error.
const std::string kControlToken = "ctl-e41b02-token-9c61f03a7e";

// std::system returns a wait status, so a normal exit yields its exit code. Anything else, such as
// a signal ending the shell, gives -1, which no expected status in this file uses.
int sh(const std::string& command) {
  const int rc = std::system(command.c_str());
  return WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
}

// A CA for the server, a separate CA for clients, their certificates, and
// the files the start-up cases need; made once per test program.
class Pki {
 public:
  // Every openssl call appends its standard error to openssl.log, and ok_ is AND-ed with each
  // result. One failed step leaves ok() false for the whole run, and tests then print that log.
  Pki() {
    dir_ = tovak::test::makeTempDir("tovak_pki_");
    // Fresh P-256 keys written without a passphrase (-nodes), so the server and tovakctl can load
    // them unattended.
    const std::string ec = "-newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes";
    const std::string q = " 2>>'" + dir_ + "/openssl.log'";
    // A self-signed root valid for two days, its key and certificate named after the CA.
    auto ca = [&](const std::string& name) {
      ok_ &= sh("openssl req -x509 " + ec + " -days 2 -subj /CN=" + name + " -keyout '" + path(name + ".key") +
                "' -out '" + path(name + ".crt") + "'" + q) == 0;
    };
    // Makes a key and CSR, then signs it with the named CA. -CAcreateserial creates the CA's
    // serial file on first use. A non-empty ext adds that file's extensions, here the
    // subjectAltName.
    auto leaf = [&](const std::string& name, const std::string& ca_name, const std::string& ext) {
      ok_ &= sh("openssl req " + ec + " -subj /CN=" + name + " -keyout '" + path(name + ".key") + "' -out '" +
                path(name + ".csr") + "'" + q) == 0;
      ok_ &= sh("openssl x509 -req -days 2 -in '" + path(name + ".csr") + "' -CA '" + path(ca_name + ".crt") +
                "' -CAkey '" + path(ca_name + ".key") + "' -CAcreateserial -out '" + path(name + ".crt") + "'" +
                (ext.empty() ? "" : " -extfile '" + path(ext) + "'") + q) == 0;
    };
    // The names here decide which server names pass the check: tlsOptions asks for robot.local,
    // tovakctl connects to localhost, and elsewhere.local is rejected.
    tovak::test::writeFile(path("server.ext"), "subjectAltName=DNS:localhost,DNS:robot.local,IP:127.0.0.1\n");
    ca("robot-ca");
    ca("clients-ca");
    leaf("server", "robot-ca", "server.ext");
    leaf("operator", "clients-ca", "");
    leaf("stranger", "robot-ca", "");  // a valid certificate, but not from the clients' CA
    // A renewed server certificate from another CA: SIGHUP puts it in place.
    ca("robot-ca2");
    // Carries the same names as server, so only the issuing CA differs when the SIGHUP test swaps
    // it in.
    leaf("server2", "robot-ca2", "server.ext");
    // The comment line and blank line are part of the fixture, so the parser must skip both.
    // Written 0600, since a file open to group or others ends start-up.
    writePrivate("tokens.txt",
                 "# name role token\nviewer observe " + kObserveToken + "\n\noperator control " + kControlToken + "\n");
  }
  // Runs once at program exit, because the only instance is the function-local static in pki(); it
  // removes the certificates and the logs folder with it.
  ~Pki() { tovak::test::removeTree(dir_); }

  bool ok() const { return ok_; }
  std::string path(const std::string& name) const { return dir_ + "/" + name; }
  // The same file as seen from a server's config folder (<tmp>/<server>/config).
  std::string fromConfig(const std::string& name) const {
    // Keeps only the temporary folder's last component and climbs two levels. For example, dir_
    // "/tmp/tovak_pki_x1" and "server.crt" give "../../tovak_pki_x1/server.crt". This holds only
    // while the server's config folder sits two levels below the same temporary root.
    return "../../" + dir_.substr(dir_.rfind('/') + 1) + "/" + name;
  }
  std::string read(const std::string& name) const { return tovak::test::readFile(path(name)); }
  // The mode is applied after writing, so a rewrite through this function also resets the mode.
  // The bad-file test uses 0644 to provoke the group-or-others refusal.
  void writePrivate(const std::string& name, const std::string& text, mode_t mode = 0600) const {
    tovak::test::writeFile(path(name), text);
    chmod(path(name).c_str(), mode);
  }

 private:
  std::string dir_;
  bool ok_ = true;
};

// Built on first call and shared by every test in the program, so openssl runs once per run.
Pki& pki() {
  static Pki p;
  return p;
}

enum class Server { PlainAuth, TlsAuth, MutualAuth, TlsOpen };
enum class Client { Plain, Tls, Mutual, Stranger };
// The numeric value of a Token indexes the strings in prepare, so the two orders must stay the
// same.
enum class Token { None, Unknown, Observe, Control };

// Certificate and tokens are given relative to the server's config folder, while the key stays
// absolute, so both path forms are exercised. TlsOpen has no Auth child and so admits calls
// without any token.
std::string serverChildren(Server s) {
  const Pki& p = pki();
  // Left unclosed so MutualAuth can add clientCA before "/>" ends the element.
  const std::string tls = "<TLS cert=\"" + p.fromConfig("server.crt") + "\" key=\"" + p.path("server.key") + "\"";
  const std::string auth = "<Auth tokens=\"" + p.fromConfig("tokens.txt") + "\"/>";
  switch (s) {
    case Server::PlainAuth:
      return auth;
    case Server::TlsAuth:
      return tls + "/>" + auth;
    case Server::MutualAuth:
      return tls + " clientCA=\"" + p.fromConfig("clients-ca.crt") + "\"/>" + auth;
    case Server::TlsOpen:
      return tls + "/>";
  }
  // Reached only for a value outside the enum; an empty string leaves the server without security
  // settings.
  return "";
}

// The default test configuration, with children under gRPCServer.
TestConfig configWith(const std::string& children) {
  // The log folder sits inside the Pki folder and is removed with it.
  TestConfig cfg;
  cfg.port = tovak::test::pickFreePort();
  cfg.log_dir = pki().path("logs");
  std::string xml = cfg.xml();
  const std::string plain = "<gRPCServer port=\"" + std::to_string(cfg.port) + "\"/>";
  // The default XML holds a self-closing gRPCServer element with the port. It is rewritten as an
  // open and close pair around the children. If that exact text is absent, the XML is used
  // unchanged and the server starts with no security.
  const size_t at = xml.find(plain);
  if (at != std::string::npos) {
    xml.replace(at, plain.size(),
                "<gRPCServer port=\"" + std::to_string(cfg.port) + "\">" + children + "</gRPCServer>");
  }
  cfg.xml_override = xml;
  return cfg;
}

// TLS that trusts only `ca`, names the server as its certificate does, and
// presents `who`'s certificate (none when empty).
tovak::client::ChannelOptions tlsOptions(const std::string& address, const std::string& ca,
                                         const std::string& who = "") {
  tovak::client::ChannelOptions options;
  options.address = address;
  options.tls = true;
  // The CA's PEM text, not its path, goes into the options.
  options.ca_pem = pki().read(ca);
  if (!who.empty()) {
    options.cert_pem = pki().read(who + ".crt");
    options.key_pem = pki().read(who + ".key");
  }
  // The name checked against the certificate's subjectAltName rather than the address's host, so a
  // loopback address still matches robot.local.
  options.server_name = "robot.local";
  return options;
}

// Plain has no TLS at all. Tls trusts robot-ca but shows no certificate. Mutual shows operator's
// certificate from clients-ca. Stranger shows one from robot-ca, which a MutualAuth server's
// clientCA does not cover, so its handshake fails (X in the matrix).
std::shared_ptr<grpc::Channel> channelFor(Client c, const std::string& address) {
  if (c == Client::Plain) {
    tovak::client::ChannelOptions plain;
    plain.address = address;
    return tovak::client::makeChannel(plain);
  }
  const std::string who = c == Client::Mutual ? "operator" : c == Client::Stranger ? "stranger" : "";
  return tovak::client::makeChannel(tlsOptions(address, "robot-ca.crt", who));
}

void prepare(grpc::ClientContext& c, Token t) {
  // The None token is the empty string; "not-a-known-token" is in no tokens file and stands for
  // the Unknown case.
  const std::string tokens[] = {"", "not-a-known-token", kObserveToken, kControlToken};
  tovak::client::prepareUnary(c, tokens[static_cast<int>(t)], 10);
}

// The five kinds of call, each answering its gRPC status.
enum Call { kRead, kControl, kEmergencyStop, kHealth, kReflection, kCalls };
const char* kCallNames[] = {"read", "control", "emergency stop", "health", "reflection"};

// Calls a method by its path with untyped bytes, so no generated stub for the health service is
// needed. The response is discarded and only the status code is returned.
StatusCode rawUnary(grpc::Channel* ch, const char* path, Token t) {
  grpc::ClientContext c;
  prepare(c, t);
  grpc::Slice empty;  // an empty HealthCheckRequest: the server's overall health
  // One empty slice makes a zero-byte message.
  grpc::ByteBuffer request(&empty, 1), response;
  grpc::internal::RpcMethod method(path, grpc::internal::RpcMethod::NORMAL_RPC);
  return grpc::internal::BlockingUnaryCall<grpc::ByteBuffer, grpc::ByteBuffer>(ch, method, &c, request, &response)
      .error_code();
}

// Each call gets a fresh ClientContext, so the token travels with that call alone. kCalls is a
// count, not a call; it returns UNKNOWN, which no letter maps to.
StatusCode call(const std::shared_ptr<grpc::Channel>& ch, Call which, Token t) {
  grpc::ClientContext c;
  prepare(c, t);
  switch (which) {
    case kRead: {
      tovak::api::GetSystemInfoCommand_Request req;
      tovak::api::GetSystemInfoCommand_Feedback resp;
      return tovak::api::SystemService::NewStub(ch)->GetSystemInfo(&c, req, &resp).error_code();
    }
    case kControl: {
      // Volume 40 on the device with id "speaker" is a write, so it needs the control role.
      auto req = tovak::test::request<tovak::api::SetSpeakerVolumeCommand_Request>("speaker");
      req.set_volume(40);
      tovak::api::SetSpeakerVolumeCommand_Feedback resp;
      return tovak::api::SpeakerService::NewStub(ch)->SetVolume(&c, req, &resp).error_code();
    }
    case kEmergencyStop: {
      auto req = tovak::test::request<tovak::api::EmergencyStop_Request>("head");
      tovak::api::EmergencyStop_Feedback resp;
      return tovak::api::BioHeadService::NewStub(ch)->EmergencyStop(&c, req, &resp).error_code();
    }
    case kHealth:
      return rawUnary(ch.get(), "/grpc.health.v1.Health/Check", t);
    case kReflection: {
      // Reflection is bidirectional, so a generic ReaderWriter is used instead of a unary call.
      grpc::internal::RpcMethod method("/grpc.reflection.v1alpha.ServerReflection/ServerReflectionInfo",
                                       grpc::internal::RpcMethod::BIDI_STREAMING);
      std::unique_ptr<grpc::ClientReaderWriter<grpc::ByteBuffer, grpc::ByteBuffer>> stream(
          grpc::internal::ClientReaderWriterFactory<grpc::ByteBuffer, grpc::ByteBuffer>::Create(ch.get(), method, &c));
      const char list_services[] = {0x3A, 0x00};  // ServerReflectionRequest { list_services = "" }
      grpc::Slice slice(list_services, sizeof list_services);
      grpc::ByteBuffer request(&slice, 1), response;
      // If the first write already fails, as when the transport or the server refused the call,
      // Finish still reports why.
      if (stream->Write(request)) {
        stream->WritesDone();
        // Responses are drained because Finish can only return the status after every message has
        // been read.
        while (stream->Read(&response)) {
        }
      }
      return stream->Finish().error_code();
    }
    case kCalls:
      break;
  }
  return StatusCode::UNKNOWN;
}

// Expected statuses of the five calls, in Call order: O ok, U unauthenticated,
// P permission denied, X the transport refused the connection (unavailable).
struct Row {
  Server server;
  Client client;
  Token token;
  // Exactly kCalls letters, read in Call order by the test.
  const char* expected;
};

// Read a row letter by letter. For example, "OPOOO" for an observe token means read, emergency
// stop, health and reflection succeed but control is PERMISSION_DENIED. "UUUOU" shows health
// answering even without a valid token.
const Row kMatrix[] = {
    {Server::PlainAuth, Client::Plain, Token::None, "UUUOU"},
    {Server::PlainAuth, Client::Plain, Token::Unknown, "UUUOU"},
    {Server::PlainAuth, Client::Plain, Token::Observe, "OPOOO"},
    {Server::PlainAuth, Client::Plain, Token::Control, "OOOOO"},
    {Server::PlainAuth, Client::Tls, Token::Control, "XXXXX"},

    {Server::TlsAuth, Client::Plain, Token::Control, "XXXXX"},
    {Server::TlsAuth, Client::Tls, Token::None, "UUUOU"},
    {Server::TlsAuth, Client::Tls, Token::Unknown, "UUUOU"},
    {Server::TlsAuth, Client::Tls, Token::Observe, "OPOOO"},
    {Server::TlsAuth, Client::Tls, Token::Control, "OOOOO"},
    {Server::TlsAuth, Client::Mutual, Token::Observe, "OPOOO"},  // a certificate nobody asked for is harmless

    {Server::MutualAuth, Client::Plain, Token::Control, "XXXXX"},
    {Server::MutualAuth, Client::Tls, Token::Control, "XXXXX"},
    {Server::MutualAuth, Client::Stranger, Token::Control, "XXXXX"},
    {Server::MutualAuth, Client::Mutual, Token::None, "UUUOU"},
    {Server::MutualAuth, Client::Mutual, Token::Unknown, "UUUOU"},
    {Server::MutualAuth, Client::Mutual, Token::Observe, "OPOOO"},
    {Server::MutualAuth, Client::Mutual, Token::Control, "OOOOO"},

    // TLS alone encrypts but admits everyone.
    {Server::TlsOpen, Client::Tls, Token::None, "OOOOO"},
    {Server::TlsOpen, Client::Plain, Token::None, "XXXXX"},
};

// Any letter other than O, U or P, in practice X, means UNAVAILABLE.
StatusCode fromLetter(char c) {
  switch (c) {
    case 'O':
      return StatusCode::OK;
    case 'U':
      return StatusCode::UNAUTHENTICATED;
    case 'P':
      return StatusCode::PERMISSION_DENIED;
    default:
      return StatusCode::UNAVAILABLE;
  }
}

class SecurityMatrix : public ::testing::TestWithParam<Server> {};

// One server process per parameter serves every row for that server kind, each row on its own
// channel.
TEST_P(SecurityMatrix, EveryClientGetsTheExpectedStatusForEveryKindOfCall) {
  ASSERT_TRUE(pki().ok()) << pki().read("openssl.log");
  ServerProcess server(configWith(serverChildren(GetParam())));
  ASSERT_TRUE(server.waitListening()) << server.err();
  int rows = 0;
  for (const Row& row : kMatrix) {
    if (row.server != GetParam()) continue;
    ++rows;
    auto ch = channelFor(row.client, server.address());
    for (int k = 0; k < kCalls; ++k) {
      // The trace's row number is the index into the whole kMatrix, not within this server's rows.
      SCOPED_TRACE("row " + std::to_string(&row - kMatrix) + ", " + kCallNames[k]);
      EXPECT_EQ(call(ch, static_cast<Call>(k), row.token), fromLetter(row.expected[k]));
    }
  }
  // Guards against a server kind with no rows, which would otherwise pass without checking
  // anything.
  EXPECT_GT(rows, 0);
  if (HasFailure()) std::cerr << "server's standard error:\n" << server.err();
  const std::string err = server.err();
  // The unknown token is checked too, since it was sent in calls and could be echoed in a refusal
  // line.
  for (const std::string& secret : {kObserveToken, kControlToken, std::string("not-a-known-token")}) {
    EXPECT_EQ(err.find(secret), std::string::npos) << "a token reached the log";
  }
  // TlsOpen has no Auth, and its only failing row is refused by the transport, so no refusal line
  // is expected from it.
  if (GetParam() != Server::TlsOpen) {
    EXPECT_NE(err.find("[ServerSecurity] refused"), std::string::npos) << err;
  }
}

// Lets gtest print a Server parameter as its enum number.
void PrintTo(Server s, std::ostream* os) { *os << static_cast<int>(s); }

std::string serverName(const ::testing::TestParamInfo<Server>& info) {
  // Indexed by the enum's value, so this must follow the Server declaration order.
  static const char* const names[] = {"PlainAuth", "TlsAuth", "MutualAuth", "TlsOpen"};
  return names[static_cast<int>(info.param)];
}

INSTANTIATE_TEST_SUITE_P(Servers, SecurityMatrix,
                         ::testing::Values(Server::PlainAuth, Server::TlsAuth, Server::MutualAuth, Server::TlsOpen),
                         serverName);

// The refusal happens before the handler: the device never sees the call.
// Refusals are logged with the peer, at most once per second per peer.
TEST(SecurityTest, RefusedCallNeverReachesTheDeviceAndRefusalsAreRateLimited) {
  ASSERT_TRUE(pki().ok());
  ServerProcess server(configWith(serverChildren(Server::MutualAuth)));
  ASSERT_TRUE(server.waitListening()) << server.err();
  auto ch = channelFor(Client::Mutual, server.address());
  auto stub = tovak::api::SpeakerService::NewStub(ch);
  // Reading uses only the observe token, which the matrix shows is enough for reads.
  auto volume = [&] {
    grpc::ClientContext c;
    prepare(c, Token::Observe);
    auto req = tovak::test::request<tovak::api::GetSpeakerVolumeCommand_Request>("speaker");
    tovak::api::GetSpeakerVolumeCommand_Feedback resp;
    EXPECT_TRUE(stub->GetVolume(&c, req, &resp).ok());
    return resp.volume();
  };
  auto setVolume = [&](Token t, int v) {
    grpc::ClientContext c;
    prepare(c, t);
    auto req = tovak::test::request<tovak::api::SetSpeakerVolumeCommand_Request>("speaker");
    req.set_volume(v);
    tovak::api::SetSpeakerVolumeCommand_Feedback resp;
    return stub->SetVolume(&c, req, &resp);
  };
  const int before = volume();
  // Makes the target differ from the current value, so an unchanged volume proves no refused call
  // reached the device. For example, before 37 gives 38, and anything else gives 37.
  const int wanted = before == 37 ? 38 : 37;

  const auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < 20; ++i) {
    const grpc::Status st = setVolume(Token::Observe, wanted);
    ASSERT_EQ(st.error_code(), StatusCode::PERMISSION_DENIED) << st.error_message() << "\n" << server.err();
    // The message names the method, the required role and the token's owner, never the token
    // itself.
    EXPECT_EQ(st.error_message(),
              "SpeakerService/SetVolume needs the control role; the token of 'viewer' has the role observe");
  }
  const auto elapsed = std::chrono::steady_clock::now() - start;
  EXPECT_EQ(volume(), before);
  // A control token then sets the same value, showing the device accepts it when the role allows.
  ASSERT_TRUE(setVolume(Token::Control, wanted).ok());
  EXPECT_EQ(volume(), wanted);

  // Standard error is collected from the child asynchronously, so the test waits for the first
  // refusal line before counting.
  ASSERT_TRUE(server.waitStderr("[ServerSecurity] refused"));
  const std::string err = server.err();
  size_t lines = 0;
  for (size_t at = err.find("[ServerSecurity] refused"); at != std::string::npos;
       at = err.find("[ServerSecurity] refused", at + 1)) {
    ++lines;
  }
  // Truncated to whole seconds. For example, 20 refusals in 0.4 s give 0, so at most one refusal
  // line may appear; in 1.3 s, at most two.
  const auto whole_seconds = std::chrono::duration_cast<std::chrono::seconds>(elapsed).count();
  EXPECT_LE(lines, static_cast<size_t>(whole_seconds + 1)) << err;
  // The refusal line shows the client certificate's CN and the token's owner, plus the status.
  EXPECT_NE(err.find("refused /tovak.api.SpeakerService/SetVolume from TLS client CN=operator ('viewer'): "
                     "PERMISSION_DENIED"),
            std::string::npos)
      << err;
}

struct BadFileCase {
  const char* name;
  std::string children;  // of gRPCServer
  std::string expected;  // on standard error
};

void PrintTo(const BadFileCase& c, std::ostream* os) { *os << c.name; }

class SecurityStartupFailure : public ::testing::TestWithParam<BadFileCase> {};

TEST_P(SecurityStartupFailure, EndsStartUpWithOneLineNamingTheFile) {
  ASSERT_TRUE(pki().ok());
  Pki& p = pki();
  // Rewritten for every parameter, so each case finds its file whatever order the cases run in.
  p.writePrivate("tokens-644.txt", "viewer observe " + kObserveToken + "\n", 0644);
  p.writePrivate("tokens-bad-line.txt", "viewer observe " + kObserveToken + "\noperator superuser abc\n");
  // Only a comment line, so the file lists no client.
  p.writePrivate("tokens-empty.txt", "# nobody yet\n");
  ServerProcess server(configWith(GetParam().children));
  // A refused start-up ends with exit status 1, and stdout must lack the listening line, so the
  // server never began serving.
  EXPECT_EQ(server.waitExit(), 1) << server.out() << server.err();
  const std::string err = server.err();
  EXPECT_NE(err.find(GetParam().expected), std::string::npos) << err;
  EXPECT_EQ(server.out().find("Server listening on"), std::string::npos);
  // The 0644 and bad-line files both hold the observe token, so a refusal that quoted the file
  // would show it here.
  EXPECT_EQ(err.find(kObserveToken), std::string::npos) << "a token reached the log";
}

// Absolute paths make each expected line exact, except the last case. There the relative
// "tokens.txt" resolves inside the temporary server folder, so only the suffix is checked.
// CertificateIsNotPem passes the tokens file as a certificate.
INSTANTIATE_TEST_SUITE_P(
    BadFiles, SecurityStartupFailure,
    ::testing::Values(
        BadFileCase{"MissingCertificate",
                    "<TLS cert=\"" + pki().path("nope.crt") + "\" key=\"" + pki().path("server.key") + "\"/>",
                    "TLS certificate file '" + pki().path("nope.crt") + "' cannot be read"},
        BadFileCase{"KeyOfAnotherCertificate",
                    "<TLS cert=\"" + pki().path("server.crt") + "\" key=\"" + pki().path("operator.key") + "\"/>",
                    "TLS key file '" + pki().path("operator.key") + "' does not match the certificate"},
        BadFileCase{"CertificateIsNotPem",
                    "<TLS cert=\"" + pki().path("tokens.txt") + "\" key=\"" + pki().path("server.key") + "\"/>",
                    "TLS certificate file '" + pki().path("tokens.txt") + "' holds no PEM certificate"},
        BadFileCase{"MissingClientCA",
                    "<TLS cert=\"" + pki().path("server.crt") + "\" key=\"" + pki().path("server.key") +
                        "\" clientCA=\"" + pki().path("nope-ca.crt") + "\"/>",
                    "TLS client CA file '" + pki().path("nope-ca.crt") + "' cannot be read"},
        BadFileCase{"TokensReadableByOthers", "<Auth tokens=\"" + pki().path("tokens-644.txt") + "\"/>",
                    "tokens file '" + pki().path("tokens-644.txt") + "' is open to group or others (mode 0644)"},
        BadFileCase{"TokensMalformedLine", "<Auth tokens=\"" + pki().path("tokens-bad-line.txt") + "\"/>",
                    "tokens file '" + pki().path("tokens-bad-line.txt") +
                        "' line 2: role 'superuser' is neither observe nor control"},
        BadFileCase{"TokensEmpty", "<Auth tokens=\"" + pki().path("tokens-empty.txt") + "\"/>",
                    "tokens file '" + pki().path("tokens-empty.txt") + "' lists no client"},
        BadFileCase{"TokensRelativeAndMissing", "<Auth tokens=\"tokens.txt\"/>", "/config/tokens.txt' cannot be read"}),
    [](const auto& info) { return std::string(info.param.name); });

// --- SIGHUP --------------------------------------------------------------------

// A channel that trusts only `ca` and opens a connection of its own (so it
// sees the certificate the server presents now).
std::shared_ptr<grpc::Channel> channelTrusting(const std::string& ca, const std::string& address) {
  // A single counter for the whole program, so no two calls get the same connection value, even
  // across tests.
  static std::atomic<int> n{0};
  tovak::client::ChannelOptions options = tlsOptions(address, ca);
  options.connection = n++;
  return tovak::client::makeChannel(options);
}

// Waits until `ok` holds, trying every 100 ms for `limit`.
bool eventually(const std::function<bool()>& ok, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
  // Checks once more after the time runs out, so a success on the last attempt still counts.
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (ok()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return ok();
}

TEST(SecurityTest, SighupReloadsTheTokensAtOnceAndKeepsThemWhenTheNewFileIsBad) {
  ASSERT_TRUE(pki().ok());
  Pki& p = pki();
  p.writePrivate("tokens-rotating.txt", "viewer observe " + kObserveToken + "\n");
  ServerProcess server(configWith("<Auth tokens=\"" + p.path("tokens-rotating.txt") + "\"/>"));
  ASSERT_TRUE(server.waitListening()) << server.err();
  auto ch = channelFor(Client::Plain, server.address());
  EXPECT_EQ(call(ch, kRead, Token::Observe), StatusCode::OK);
  // The control token is not in the first file, so it is UNAUTHENTICATED, not PERMISSION_DENIED.
  EXPECT_EQ(call(ch, kControl, Token::Control), StatusCode::UNAUTHENTICATED);

  // Rotation: the viewer's token goes, the operator's comes.
  p.writePrivate("tokens-rotating.txt",
                 "operator control " + kControlToken + "\nspare observe " + std::string(32, 'z') + "\n");
  ASSERT_TRUE(server.signal(SIGHUP));
  ASSERT_TRUE(server.waitStderr("[ServerSecurity]: tokens reloaded: 2 tokens")) << server.err();
  // The channel from before the reload is reused, so new tokens apply without reconnecting.
  EXPECT_EQ(call(ch, kControl, Token::Control), StatusCode::OK) << "the new token works on the open connection";
  EXPECT_EQ(call(ch, kRead, Token::Observe), StatusCode::UNAUTHENTICATED) << "the old one is gone";

  // A bad file: ERROR naming the file, the line and the reason; the table stays.
  p.writePrivate("tokens-rotating.txt",
                 "operator control " + kControlToken + "\nviewer superuser " + kObserveToken + "\n");
  ASSERT_TRUE(server.signal(SIGHUP));
  const std::string refused = "tokens file '" + p.path("tokens-rotating.txt") +
                              "' line 2: role 'superuser' is neither observe nor control; the 2 tokens in use stay";
  ASSERT_TRUE(server.waitStderr(refused)) << server.err();
  {
    const std::string err = server.err();
    // Log lines start with their severity letter and have "] [ServerSecurity]: " before the
    // message. The character after the preceding newline, or the first character when this is the
    // first line, must be 'E'.
    const size_t at = err.find("] [ServerSecurity]: " + refused);
    ASSERT_NE(at, std::string::npos) << err;
    const size_t line = err.rfind('\n', at);
    EXPECT_EQ(err[line == std::string::npos ? 0 : line + 1], 'E') << "logged as an ERROR";
  }
  EXPECT_EQ(call(ch, kControl, Token::Control), StatusCode::OK);
  EXPECT_EQ(call(ch, kRead, Token::Observe), StatusCode::UNAUTHENTICATED);

  // A token shorter than 24 characters is a bad file too.
  p.writePrivate("tokens-rotating.txt", "operator control " + kControlToken + "\nviewer observe guessable\n");
  ASSERT_TRUE(server.signal(SIGHUP));
  ASSERT_TRUE(server.waitStderr("line 2: the token of 'viewer' has 9 characters; tokens need at least 24"))
      << server.err();

  // SIGHUP never ended the process; SIGTERM still ends it cleanly.
  EXPECT_EQ(call(ch, kEmergencyStop, Token::Control), StatusCode::OK);
  server.stop();
  EXPECT_EQ(server.waitExit(), 0);
  const std::string err = server.err();
  for (const std::string& secret : {kObserveToken, kControlToken}) {
    EXPECT_EQ(err.find(secret), std::string::npos) << "a token reached the log";
  }
}

TEST(SecurityTest, SighupPutsARenewedCertificateInPlaceForNewConnections) {
  ASSERT_TRUE(pki().ok()) << pki().read("openssl.log");
  Pki& p = pki();
  // The server's certificate and key as an operator keeps them: files it renews.
  p.writePrivate("live.crt", p.read("server.crt"), 0644);
  p.writePrivate("live.key", p.read("server.key"));
  ServerProcess server(configWith("<TLS cert=\"" + p.path("live.crt") + "\" key=\"" + p.path("live.key") + "\"/>"));
  ASSERT_TRUE(server.waitListening()) << server.err();
  // Each call opens a new channel, so it sees the certificate served now. A client trusting the
  // wrong CA fails its handshake and gets UNAVAILABLE.
  const auto old_ca = [&] { return call(channelTrusting("robot-ca.crt", server.address()), kRead, Token::None); };
  const auto new_ca = [&] { return call(channelTrusting("robot-ca2.crt", server.address()), kRead, Token::None); };
  EXPECT_EQ(old_ca(), StatusCode::OK);
  EXPECT_EQ(new_ca(), StatusCode::UNAVAILABLE);
  // Opened before any reload, to show that connections already open outlive the swap.
  auto kept = channelTrusting("robot-ca.crt", server.address());
  ASSERT_EQ(call(kept, kRead, Token::None), StatusCode::OK);

  // Half-renewed (the new certificate, the old key): refused, the pair in use stays.
  p.writePrivate("live.crt", p.read("server2.crt"), 0644);
  ASSERT_TRUE(server.signal(SIGHUP));
  ASSERT_TRUE(server.waitStderr("TLS key file '" + p.path("live.key") + "' does not match the certificate in '" +
                                p.path("live.crt") + "'; the TLS certificate and key in use stay"))
      << server.err();
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));  // past the provider's next look
  EXPECT_EQ(old_ca(), StatusCode::OK);

  // Renewed: new connections get the new certificate within about a second;
  // the connection already open goes on.
  p.writePrivate("live.key", p.read("server2.key"));
  ASSERT_TRUE(server.signal(SIGHUP));
  ASSERT_TRUE(server.waitStderr("[ServerSecurity]: TLS certificate reloaded from '" + p.path("live.crt") + "'"))
      << server.err();
  // Retried for up to ten seconds, since the new pair reaches new connections only after the
  // provider looks again.
  EXPECT_TRUE(eventually([&] { return new_ca() == StatusCode::OK; })) << server.err();
  // Once the new pair is live, a client trusting only robot-ca can no longer connect.
  EXPECT_EQ(old_ca(), StatusCode::UNAVAILABLE);
  EXPECT_EQ(call(kept, kRead, Token::None), StatusCode::OK);
  server.stop();
  EXPECT_EQ(server.waitExit(), 0);
}

TEST(SecurityTest, ATokensFileWithATokenShorterThan24CharactersEndsStartUp) {
  ASSERT_TRUE(pki().ok());
  Pki& p = pki();
  p.writePrivate("tokens-short.txt", "viewer observe " + kObserveToken + "\noperator control hunter2\n");
  ServerProcess server(configWith("<Auth tokens=\"" + p.path("tokens-short.txt") + "\"/>"));
  EXPECT_EQ(server.waitExit(), 1) << server.err();
  EXPECT_NE(server.err().find("tokens file '" + p.path("tokens-short.txt") +
                              "' line 2: the token of 'operator' has 7 characters; tokens need at least 24 (a short "
                              "token can be guessed)"),
            std::string::npos)
      << server.err();
  EXPECT_EQ(server.out().find("Server listening on"), std::string::npos);
}

// tovakctl, run as an operator would: its failure line says who refused.
TEST(SecurityTest, TovakctlSaysWhetherTlsTokenOrRoleRefused) {
  ASSERT_TRUE(pki().ok());
  ServerProcess server(configWith(serverChildren(Server::MutualAuth)));
  ASSERT_TRUE(server.waitListening()) << server.err();
  const Pki& p = pki();
  // TOVAK_BIN_DIR is a build-time macro. Connecting to localhost works because the server
  // certificate names localhost as well.
  const std::string ctl =
      std::string(TOVAK_BIN_DIR) + "/tovakctl --timeout 5 --address localhost:" + std::to_string(server.port());
  const std::string ca = " --tls-ca '" + p.path("robot-ca.crt") + "'";
  const std::string mine =
      ca + " --tls-cert '" + p.path("operator.crt") + "' --tls-key '" + p.path("operator.key") + "'";
  struct Case {
    std::string env, options, call;
    int exit_status;
    std::string expected;  // on standard error ("" for success)
  };
  // Exit statuses in these cases: 0 success, 2 refused by the server (token or role), 3 no
  // connection (transport or TLS), 64 bad options. Two cases show the --token option overriding
  // TOVAK_TOKEN, and an observe token being allowed to run an emergency stop.
  const Case cases[] = {
      {"", mine, "system info", 2, "GetSystemInfo refused by the server (token): missing bearer token; pass --token"},
      {"", mine + " --token wrong", "system info", 2, "GetSystemInfo refused by the server (token): unknown token"},
      {"", mine + " --token " + kObserveToken, "system info", 0, ""},
      {"TOVAK_TOKEN=" + kObserveToken, mine, "speaker set-volume speaker 30", 2,
       "SetVolume refused by the server (role): SpeakerService/SetVolume needs the control role"},
      {"TOVAK_TOKEN=" + kObserveToken, mine, "head estop head", 0, ""},
      {"TOVAK_TOKEN=wrong", mine + " --token " + kControlToken, "speaker set-volume speaker 30", 0, ""},
      {"", ca + " --token " + kControlToken, "system info", 3, "over TLS"},
      {"", " --token " + kControlToken, "system info", 3, "over plain text"},
      {"",
       " --tls-ca '" + p.path("clients-ca.crt") + "' --tls-cert '" + p.path("operator.crt") + "' --tls-key '" +
           p.path("operator.key") + "' --token " + kControlToken,
       "system info", 3, "TLS handshake failed"},
      {"", mine + " --tls-server-name elsewhere.local --token " + kControlToken, "system info", 3,
       "TLS handshake failed"},
      {"", " --tls-cert '" + p.path("operator.crt") + "'", "system info", 64, "--tls-cert and --tls-key go together"},
  };
  // Inside the server's folder, and overwritten by each case.
  const std::string err_file = server.dir() + "/tovakctl.err";
  for (const auto& c : cases) {
    // A refused handshake is retried until the timeout: keep it short there.
    const std::string timeout = c.exit_status == 3 ? " --timeout 0.5" : "";
    const std::string command =
        c.env + " " + ctl + timeout + c.options + " " + c.call + " >/dev/null 2>'" + err_file + "'";
    SCOPED_TRACE(command);
    // env -u clears any TOVAK_TOKEN inherited from the test's environment, before the case's own
    // assignment (if any) sets it for tovakctl.
    EXPECT_EQ(sh("env -u TOVAK_TOKEN " + command), c.exit_status);
    const std::string err = tovak::test::readFile(err_file);
    if (c.expected.empty()) {
      // A success must print nothing at all on standard error.
      EXPECT_EQ(err, "");
    } else {
      EXPECT_NE(err.find(c.expected), std::string::npos) << err;
    }
  }
}

}  // namespace

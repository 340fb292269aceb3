#pragma once

// Optional transport security and caller authorisation of the gRPC server:
// TLS (with client certificates when a client CA is given) and bearer tokens
// with the roles observe and control. Without the TLS and Auth children of
// gRPCServer the server stays plain text and open, as it always was.

#include <grpcpp/security/server_credentials.h>
#include <grpcpp/server_builder.h>
#include <grpcpp/support/status.h>

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/utils/xml_parser/xml_parser.h"

namespace tovak::security {

enum class Role { Observe, Control };

const char* roleName(Role role);

// One client of the tokens file. The token itself is never logged.
struct TokenEntry {
  std::string name;
  Role role;
  std::string token;
};

// Parses the text of a tokens file: one client per line, "NAME ROLE TOKEN",
// '#' starts a comment line, blank lines are skipped. Throws
// std::runtime_error naming `file` and the line at fault (never its text,
// which may hold a token) when a line is malformed, a name or token repeats,
// or the file lists no client at all.
std::vector<TokenEntry> parseTokens(const std::string& text, const std::string& file);

// Reads and parses the tokens file at `path`; also refuses a file that
// group or others may read or write.
std::vector<TokenEntry> loadTokensFile(const std::string& path);

// The verdict on one call.
struct AuthDecision {
  grpc::StatusCode code = grpc::StatusCode::OK;
  std::string message;  // the status text sent back when refused
  std::string client;   // NAME of the token's client, empty when unknown
};

// Decides whether a call may run, from its path and the value of its
// "authorization" metadata (absent: nullopt). Thread-safe: immutable after
// construction.
class CallAuthorizer {
 public:
  explicit CallAuthorizer(std::vector<TokenEntry> tokens);
  AuthDecision decide(std::string_view path, std::optional<std::string_view> authorization) const;

 private:
  const TokenEntry* find_(std::string_view token) const;
  std::vector<TokenEntry> tokens_;
};

}  // namespace tovak::security

class ServerSecurity {
 public:
  // Reads the optional TLS/Auth children of gRPCServer; relative paths resolve against
  // config_dir. Throws std::runtime_error with one line naming the file at fault.
  static std::shared_ptr<ServerSecurity> load(const XmlNode& grpc_server, const std::string& config_dir);

  // Fresh credentials for one listening port: plain text, TLS or mutual TLS,
  // carrying the token check when Auth is configured. The check travels with
  // the credentials, so every port built from them is guarded.
  std::shared_ptr<grpc::ServerCredentials> credentials() const;
  void configure(grpc::ServerBuilder& builder) const;  // auth interceptors/processors

  bool tls() const { return tls_.has_value(); }
  bool mutualTls() const { return tls_ && !tls_->client_ca.empty(); }
  bool auth() const { return authorizer_ != nullptr; }

 private:
  struct Tls {
    std::string cert_chain;  // PEM
    std::string private_key;
    std::string client_ca;  // PEM; empty: no client certificate asked for
  };
  std::optional<Tls> tls_;
  std::shared_ptr<const tovak::security::CallAuthorizer> authorizer_;
};

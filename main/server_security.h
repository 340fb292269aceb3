#pragma once

// Optional transport security and caller authorisation of the gRPC server:
// TLS (with client certificates when a client CA is given) and bearer tokens
// with the roles observe and control. Without the TLS and Auth children of
// gRPCServer the server stays plain text and open, as it always was.

#include <grpcpp/security/server_credentials.h>
#include <grpcpp/server_builder.h>
#include <grpcpp/support/status.h>

#include <cstddef>
#include <memory>
#include <mutex>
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

// Shortest token the tokens file accepts, in bytes: with 24 random characters
// guessing one is hopeless; a short token is the only way it could work.
inline constexpr std::size_t kMinTokenLength = 24;

// Parses the text of a tokens file: one client per line, "NAME ROLE TOKEN",
// '#' starts a comment line, blank lines are skipped. Throws
// std::runtime_error naming `file` and the line at fault (never its text,
// which may hold a token) when a line is malformed, a token is shorter than
// kMinTokenLength, a name or token repeats, or the file lists no client at all.
std::vector<TokenEntry> parseTokens(const std::string& text, const std::string& file);

// Reads and parses the tokens file at `path`; also refuses a file that is not
// a regular file, or that group or others may read or write.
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
  std::size_t size() const { return tokens_.size(); }

 private:
  const TokenEntry* find_(std::string_view token) const;
  std::vector<TokenEntry> tokens_;
};

// The token table in use: every call reads the current one, a reload replaces
// it for the calls that start afterwards. Thread-safe.
class TokenTable {
 public:
  explicit TokenTable(std::vector<TokenEntry> tokens);
  std::shared_ptr<const CallAuthorizer> current() const;
  void replace(std::vector<TokenEntry> tokens);

 private:
  mutable std::mutex mu_;
  std::shared_ptr<const CallAuthorizer> current_;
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

  bool tls() const { return tls_ != nullptr; }
  bool mutualTls() const;
  bool auth() const { return tokens_ != nullptr; }

  // What SIGHUP does: the tokens file is read again and, when it is valid,
  // replaces the table for every call that starts afterwards ("tokens
  // reloaded: N tokens"); a file that is not keeps the table in use and logs
  // an ERROR naming the file, the line and the reason. The TLS certificate,
  // key and client CA are read and checked the same way and, when valid, are
  // used for every new connection from the next second on (connections open
  // keep theirs). Returns false when anything was refused. Never throws.
  bool reload();

  // Internal: the TLS files as gRPC's certificate provider sees them.
  class TlsFiles;

 private:
  std::string tokens_path_;
  std::shared_ptr<tovak::security::TokenTable> tokens_;
  std::shared_ptr<TlsFiles> tls_;
};

#include "main/server_security.h"

#include <grpc/grpc.h>
#include <grpc/grpc_security.h>
#include <grpcpp/security/server_credentials.h>
#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <glog/logging.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <fstream>
#include <map>
#include <mutex>
#include <set>
#include <sstream>
#include <stdexcept>

#include "service/grpc/include/rpc_access.h"
#include "utils/base/include/file_kind.h"

namespace tovak::security {

const char* roleName(Role role) { return role == Role::Control ? "control" : "observe"; }

std::vector<TokenEntry> parseTokens(const std::string& text, const std::string& file) {
  std::vector<TokenEntry> entries;
  std::set<std::string> names;
  std::set<std::string> tokens;
  std::istringstream in(text);
  std::string line;
  for (int number = 1; std::getline(in, line); ++number) {
    std::istringstream fields(line);
    std::string name, role, token, extra;
    if (!(fields >> name) || name[0] == '#') continue;
    // Error texts name the line, never repeat it: it may hold a token.
    const std::string where = "tokens file '" + file + "' line " + std::to_string(number) + ": ";
    if (!(fields >> role >> token) || (fields >> extra)) {
      throw std::runtime_error(where + "expected three fields NAME ROLE TOKEN");
    }
    TokenEntry e{name, Role::Observe, token};
    if (role == "control") {
      e.role = Role::Control;
    } else if (role != "observe") {
      throw std::runtime_error(where + "role '" + role + "' is neither observe nor control");
    }
    if (!names.insert(name).second) throw std::runtime_error(where + "client '" + name + "' is listed twice");
    if (token.size() < kMinTokenLength) {
      throw std::runtime_error(where + "the token of '" + name + "' has " + std::to_string(token.size()) +
                               " characters; tokens need at least " + std::to_string(kMinTokenLength) +
                               " (a short token can be guessed)");
    }
    if (!tokens.insert(token).second)
      throw std::runtime_error(where + "the token of '" + name + "' is already given to another client");
    entries.push_back(std::move(e));
  }
  if (entries.empty()) throw std::runtime_error("tokens file '" + file + "' lists no client");
  return entries;
}

std::vector<TokenEntry> loadTokensFile(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    throw std::runtime_error("tokens file '" + path + "' cannot be read: " + std::strerror(errno));
  }
  if (const char* kind = tovak::specialFileKind(st.st_mode)) {
    throw std::runtime_error("tokens file '" + path + "' is " + kind + ", not a regular file");
  }
  if ((st.st_mode & (S_IRWXG | S_IRWXO)) != 0) {
    char mode[8];
    std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(st.st_mode & 07777));
    throw std::runtime_error("tokens file '" + path + "' is open to group or others (mode " + mode +
                             "); make it private with chmod 600");
  }
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("tokens file '" + path + "' cannot be read: " + std::strerror(errno));
  std::ostringstream text;
  text << in.rdbuf();
  return parseTokens(text.str(), path);
}

namespace {

// Runs in time that depends only on the length of the stored token, so a
// caller cannot find a token byte by byte from response times.
bool sameToken(std::string_view given, std::string_view stored) {
  volatile unsigned char diff = given.size() == stored.size() ? 0 : 1;
  for (size_t i = 0; i < stored.size(); ++i) {
    const unsigned char g = i < given.size() ? static_cast<unsigned char>(given[i]) : 0;
    diff = diff | (g ^ static_cast<unsigned char>(stored[i]));
  }
  return diff == 0;
}

// "/tovak.api.SystemService/StopAll" -> "SystemService/StopAll".
std::string callName(std::string_view path) {
  if (!path.empty() && path[0] == '/') path.remove_prefix(1);
  const size_t slash = path.find('/');
  const size_t dot = path.substr(0, slash).rfind('.');
  if (dot != std::string_view::npos) path.remove_prefix(dot + 1);
  return std::string(path);
}

}  // namespace

CallAuthorizer::CallAuthorizer(std::vector<TokenEntry> tokens) : tokens_(std::move(tokens)) {}

const TokenEntry* CallAuthorizer::find_(std::string_view token) const {
  const TokenEntry* match = nullptr;
  // Every entry is compared, so the time does not tell which one matched.
  for (const auto& e : tokens_) {
    if (sameToken(token, e.token)) match = &e;
  }
  return match;
}

AuthDecision CallAuthorizer::decide(std::string_view path, std::optional<std::string_view> authorization) const {
  using tovak::service::RpcAccess;
  const std::optional<RpcAccess> access = tovak::service::rpcAccess(path);
  if (access == RpcAccess::Open) return {};

  constexpr std::string_view kScheme = "Bearer ";
  std::string_view token;
  if (authorization && authorization->size() > kScheme.size()) {
    std::string scheme(authorization->substr(0, kScheme.size()));
    if (scheme == "Bearer " || scheme == "bearer ") token = authorization->substr(kScheme.size());
  }
  if (token.empty()) return {grpc::StatusCode::UNAUTHENTICATED, "missing bearer token", ""};
  const TokenEntry* entry = find_(token);
  if (!entry) return {grpc::StatusCode::UNAUTHENTICATED, "unknown token", ""};

  // A path the table does not know is treated as control: a new call is
  // never opened to observers by omission.
  const RpcAccess needed = access.value_or(RpcAccess::Control);
  if (needed == RpcAccess::Control && entry->role != Role::Control) {
    return {grpc::StatusCode::PERMISSION_DENIED,
            callName(path) + " needs the control role; the token of '" + entry->name + "' has the role " +
                roleName(entry->role),
            entry->name};
  }
  return {grpc::StatusCode::OK, "", entry->name};
}

TokenTable::TokenTable(std::vector<TokenEntry> tokens)
    : current_(std::make_shared<const CallAuthorizer>(std::move(tokens))) {}

std::shared_ptr<const CallAuthorizer> TokenTable::current() const {
  std::lock_guard<std::mutex> lock(mu_);
  return current_;
}

void TokenTable::replace(std::vector<TokenEntry> tokens) {
  auto next = std::make_shared<const CallAuthorizer>(std::move(tokens));
  std::lock_guard<std::mutex> lock(mu_);
  current_ = std::move(next);
}

}  // namespace tovak::security

namespace {

using tovak::security::AuthDecision;
using tovak::security::CallAuthorizer;
using tovak::security::TokenTable;

std::string readFileOrThrow(const std::string& what, const std::string& path) {
  // Checked before opening: opening a FIFO would wait for a writer forever.
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    throw std::runtime_error(what + " '" + path + "' cannot be read: " + std::strerror(errno));
  }
  if (const char* kind = tovak::specialFileKind(st.st_mode)) {
    throw std::runtime_error(what + " '" + path + "' is " + kind + ", not a regular file");
  }
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error(what + " '" + path + "' cannot be read: " + std::strerror(errno));
  std::ostringstream text;
  text << in.rdbuf();
  if (in.bad()) throw std::runtime_error(what + " '" + path + "' cannot be read");
  return text.str();
}

std::string resolve(const std::string& path, const std::string& dir) {
  if (path.empty() || path[0] == '/' || dir.empty()) return path;
  return dir + "/" + path;
}

using BioPtr = std::unique_ptr<BIO, decltype(&BIO_free)>;
using X509Ptr = std::unique_ptr<X509, decltype(&X509_free)>;
using KeyPtr = std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)>;

X509Ptr firstCertificate(const std::string& pem) {
  BioPtr bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())), &BIO_free);
  return X509Ptr(bio ? PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr) : nullptr, &X509_free);
}

// Checked here rather than left to the first handshake, so that a wrong
// file stops start-up with its name instead of failing every connection.
void checkTlsFiles(const std::string& cert_pem, const std::string& cert_path, const std::string& key_pem,
                   const std::string& key_path) {
  X509Ptr cert = firstCertificate(cert_pem);
  if (!cert) throw std::runtime_error("TLS certificate file '" + cert_path + "' holds no PEM certificate");
  BioPtr bio(BIO_new_mem_buf(key_pem.data(), static_cast<int>(key_pem.size())), &BIO_free);
  KeyPtr key(bio ? PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr) : nullptr, &EVP_PKEY_free);
  if (!key) throw std::runtime_error("TLS key file '" + key_path + "' holds no PEM private key (or it is encrypted)");
  if (X509_check_private_key(cert.get(), key.get()) != 1) {
    throw std::runtime_error("TLS key file '" + key_path + "' does not match the certificate in '" + cert_path + "'");
  }
}

// Refusals are logged, but a client retrying in a loop must not flood the
// log: at most one line per peer and second.
class RefusalLog {
 public:
  void refused(const std::string& peer, const std::string& call, const AuthDecision& d) {
    const auto now = std::chrono::steady_clock::now();
    {
      std::lock_guard<std::mutex> lock(m_);
      auto it = last_.find(peer);
      if (it != last_.end() && now - it->second < std::chrono::seconds(1)) return;
      if (last_.size() > 4096) {
        std::erase_if(last_, [&](const auto& kv) { return now - kv.second >= std::chrono::seconds(1); });
      }
      last_[peer] = now;
    }
    LOG(WARNING) << "[ServerSecurity] refused " << call << " from " << peer << ": "
                 << (d.code == grpc::StatusCode::PERMISSION_DENIED ? "PERMISSION_DENIED " : "UNAUTHENTICATED ")
                 << d.message;
  }

 private:
  std::mutex m_;
  std::map<std::string, std::chrono::steady_clock::time_point> last_;
};

struct ProcessorState {
  std::shared_ptr<const TokenTable> tokens;
  std::shared_ptr<RefusalLog> log;
  // Written once on the thread that builds the server, read on gRPC's
  // transport threads. gRPC orders the two, but inside its own (uninstrumented)
  // code; the release/acquire pair states that order in ours.
  std::atomic<bool> published{false};
};

std::string_view sliceView(const grpc_slice& s) {
  return {reinterpret_cast<const char*>(GRPC_SLICE_START_PTR(s)), GRPC_SLICE_LENGTH(s)};
}

// gRPC's metadata processor sees the connection's security properties but
// not its socket address; the peer is named by what the transport proved.
std::string describePeer(const grpc_auth_context* context) {
  std::string transport = "plaintext";
  std::string common_name;
  grpc_auth_property_iterator it = grpc_auth_context_property_iterator(context);
  while (const grpc_auth_property* p = grpc_auth_property_iterator_next(&it)) {
    const std::string_view name = p->name ? p->name : "";
    const std::string_view value(p->value, p->value_length);
    if (name == GRPC_TRANSPORT_SECURITY_TYPE_PROPERTY_NAME &&
        (value == GRPC_SSL_TRANSPORT_SECURITY_TYPE || value == GRPC_TLS_TRANSPORT_SECURITY_TYPE)) {
      transport = "TLS";
    } else if (name == GRPC_X509_CN_PROPERTY_NAME) {
      common_name = std::string(value);
    }
  }
  return common_name.empty() ? transport + " client" : transport + " client CN=" + common_name;
}

// Runs on a gRPC transport thread for every call, before the call reaches
// any handler: a refused call never touches a device.
void processCall(void* state, grpc_auth_context* context, const grpc_metadata* md, size_t num_md,
                 grpc_process_auth_metadata_done_cb done, void* user_data) {
  const auto* s = static_cast<const ProcessorState*>(state);
  (void)s->published.load(std::memory_order_acquire);
  std::string_view path;
  std::optional<std::string_view> authorization;
  const grpc_metadata* authorization_md = nullptr;
  for (size_t i = 0; i < num_md; ++i) {
    const std::string_view key = sliceView(md[i].key);
    if (key == ":path") {
      path = sliceView(md[i].value);
    } else if (key == "authorization" && !authorization) {
      authorization = sliceView(md[i].value);
      authorization_md = &md[i];
    }
  }
  // The table in use when the call starts: a reload affects later calls.
  const AuthDecision d = s->tokens->current()->decide(path, authorization);
  if (d.code == grpc::StatusCode::OK) {
    // The token is consumed here: handlers never see it.
    done(user_data, authorization_md, authorization_md ? 1 : 0, nullptr, 0, GRPC_STATUS_OK, nullptr);
    return;
  }
  std::string peer = describePeer(context);
  if (!d.client.empty()) peer += " ('" + d.client + "')";
  s->log->refused(peer, std::string(path), d);
  done(user_data, nullptr, 0, nullptr, 0, static_cast<grpc_status_code>(d.code), d.message.c_str());
}

void destroyProcessor(void* state) { delete static_cast<ProcessorState*>(state); }

// Server credentials built from core credentials, optionally carrying the
// token check, for plain text and TLS alike. grpc::InsecureServerCredentials()
// refuses an AuthMetadataProcessor, but the core's insecure credentials run
// the same per-call auth step as TLS does; building the port from core
// credentials puts the check in front of every call on both transports.
class CoreServerCredentials final : public grpc::ServerCredentials {
 public:
  // Takes `creds`; `tokens` may be null (no token check).
  CoreServerCredentials(grpc_server_credentials* creds, std::shared_ptr<const TokenTable> tokens) : creds_(creds) {
    if (!creds_) throw std::runtime_error("gRPC refused the server credentials");
    if (!tokens) return;
    auto* state = new ProcessorState{std::move(tokens), std::make_shared<RefusalLog>()};
    state->published.store(true, std::memory_order_release);
    grpc_server_credentials_set_auth_metadata_processor(creds_, {processCall, destroyProcessor, state});
  }
  ~CoreServerCredentials() override { grpc_server_credentials_release(creds_); }

  // The processor is fixed at construction; another one would bypass the tokens.
  void SetAuthMetadataProcessor(const std::shared_ptr<grpc::AuthMetadataProcessor>&) override {
    LOG(ERROR) << "[ServerSecurity] (SetAuthMetadataProcessor): ignored; the token check stays in place";
  }

 private:
  int AddPortToServer(const std::string& addr, grpc_server* server) override {
    return grpc_server_add_http2_port(server, addr.c_str(), creds_);
  }

  grpc_server_credentials* creds_;
};

// An anonymous in-memory file holding `contents`.
int memoryFile(const char* name, const std::string& contents) {
  const int fd = ::memfd_create(name, MFD_CLOEXEC);
  if (fd < 0) throw std::runtime_error(std::string("cannot hold the TLS files in memory: ") + std::strerror(errno));
  size_t done = 0;
  while (done < contents.size()) {
    const ssize_t n = ::write(fd, contents.data() + done, contents.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      const int err = errno;
      ::close(fd);
      throw std::runtime_error(std::string("cannot hold the TLS files in memory: ") + std::strerror(err));
    }
    done += static_cast<size_t>(n);
  }
  return fd;
}

}  // namespace

// The TLS files as the server uses them. gRPC's file-watcher certificate
// provider hands every new handshake the key, certificate and client CA it
// last read, and reads them again every second; it reads them from in-memory
// copies (/proc/self/fd/N), which change only when a reload has read and
// checked the operator's files. So a certificate renewed on disk is used from
// the SIGHUP that follows (within a second), never half-written, and a pair
// that does not match is never served.
class ServerSecurity::TlsFiles {
 public:
  TlsFiles(std::string cert_path, std::string key_path, std::string ca_path)
      : cert_path_(std::move(cert_path)), key_path_(std::move(key_path)), ca_path_(std::move(ca_path)) {
    const Pems p = read_();
    cert_fd_ = memoryFile("tls-cert", p.cert);
    key_fd_ = memoryFile("tls-key", p.key);
    if (mutual()) ca_fd_ = memoryFile("tls-client-ca", p.ca);
    const std::string key = fdPath(key_fd_), cert = fdPath(cert_fd_), ca = mutual() ? fdPath(ca_fd_) : "";
    provider_ = grpc_tls_certificate_provider_file_watcher_create(key.c_str(), cert.c_str(),
                                                                  mutual() ? ca.c_str() : nullptr, 1);
    if (!provider_) throw std::runtime_error("gRPC refused the TLS certificate provider");
  }

  ~TlsFiles() {
    grpc_tls_certificate_provider_release(provider_);
    for (int fd : {cert_fd_, key_fd_, ca_fd_}) {
      if (fd >= 0) ::close(fd);
    }
  }

  TlsFiles(const TlsFiles&) = delete;
  TlsFiles& operator=(const TlsFiles&) = delete;

  bool mutual() const { return !ca_path_.empty(); }

  // Fresh core credentials for one port; they watch the provider.
  grpc_server_credentials* credentials() const {
    grpc_tls_credentials_options* options = grpc_tls_credentials_options_create();
    grpc_tls_credentials_options_set_certificate_provider(options, provider_);
    grpc_tls_credentials_options_watch_identity_key_cert_pairs(options);
    if (mutual()) {
      grpc_tls_credentials_options_watch_root_certs(options);
      grpc_tls_credentials_options_set_cert_request_type(options,
                                                         GRPC_SSL_REQUEST_AND_REQUIRE_CLIENT_CERTIFICATE_AND_VERIFY);
    } else {
      grpc_tls_credentials_options_set_cert_request_type(options, GRPC_SSL_DONT_REQUEST_CLIENT_CERTIFICATE);
    }
    return grpc_tls_server_credentials_create(options);
  }

  // Reads and checks the operator's files again and, when they are valid,
  // puts them in place for the provider. Throws std::runtime_error naming the
  // file at fault; the files in use then stay.
  void reload() {
    const Pems p = read_();
    const int cert = memoryFile("tls-cert", p.cert);
    const int key = memoryFile("tls-key", p.key);
    const int ca = mutual() ? memoryFile("tls-client-ca", p.ca) : -1;
    // dup2 replaces each descriptor at once; the provider compares the files'
    // modification times around its reads, and reads again when they moved.
    std::lock_guard<std::mutex> lock(mu_);
    ::dup3(key, key_fd_, O_CLOEXEC);
    ::dup3(cert, cert_fd_, O_CLOEXEC);
    if (ca >= 0) ::dup3(ca, ca_fd_, O_CLOEXEC);
    for (int fd : {cert, key, ca}) {
      if (fd >= 0) ::close(fd);
    }
  }

  const std::string& certPath() const { return cert_path_; }

 private:
  struct Pems {
    std::string cert, key, ca;
  };

  static std::string fdPath(int fd) { return "/proc/self/fd/" + std::to_string(fd); }

  Pems read_() const {
    Pems p;
    p.cert = readFileOrThrow("TLS certificate file", cert_path_);
    p.key = readFileOrThrow("TLS key file", key_path_);
    checkTlsFiles(p.cert, cert_path_, p.key, key_path_);
    if (mutual()) {
      p.ca = readFileOrThrow("TLS client CA file", ca_path_);
      if (!firstCertificate(p.ca)) {
        throw std::runtime_error("TLS client CA file '" + ca_path_ + "' holds no PEM certificate");
      }
    }
    return p;
  }

  const std::string cert_path_, key_path_, ca_path_;
  std::mutex mu_;
  int cert_fd_ = -1, key_fd_ = -1, ca_fd_ = -1;
  grpc_tls_certificate_provider* provider_ = nullptr;
};

std::shared_ptr<ServerSecurity> ServerSecurity::load(const XmlNode& grpc_server, const std::string& config_dir) {
  auto security = std::make_shared<ServerSecurity>();
  if (grpc_server.hasChild("TLS")) {
    const XmlNode tls = grpc_server.getChild("TLS");
    const auto attrs = tls.getAllAttrMap();
    for (const char* required : {"cert", "key"}) {
      if (!attrs.count(required) || attrs.at(required).empty()) {
        throw std::runtime_error(std::string("gRPCServer's TLS element has no '") + required + "' attribute");
      }
    }
    const std::string ca = attrs.count("clientCA") ? resolve(attrs.at("clientCA"), config_dir) : "";
    security->tls_ =
        std::make_shared<TlsFiles>(resolve(attrs.at("cert"), config_dir), resolve(attrs.at("key"), config_dir), ca);
  }
  if (grpc_server.hasChild("Auth")) {
    const auto attrs = grpc_server.getChild("Auth").getAllAttrMap();
    if (!attrs.count("tokens") || attrs.at("tokens").empty()) {
      throw std::runtime_error("gRPCServer's Auth element has no 'tokens' attribute");
    }
    security->tokens_path_ = resolve(attrs.at("tokens"), config_dir);
    security->tokens_ =
        std::make_shared<tovak::security::TokenTable>(tovak::security::loadTokensFile(security->tokens_path_));
    if (!security->tls_) {
      LOG(WARNING) << "[ServerSecurity] (load): bearer tokens without TLS travel in plain text";
    }
  }
  return security;
}

bool ServerSecurity::mutualTls() const { return tls_ && tls_->mutual(); }

std::shared_ptr<grpc::ServerCredentials> ServerSecurity::credentials() const {
  if (!tokens_ && !tls_) return grpc::InsecureServerCredentials();
  return std::make_shared<CoreServerCredentials>(tls_ ? tls_->credentials() : grpc_insecure_server_credentials_create(),
                                                 tokens_);
}

bool ServerSecurity::reload() {
  bool ok = true;
  if (tokens_) {
    try {
      std::vector<tovak::security::TokenEntry> entries = tovak::security::loadTokensFile(tokens_path_);
      const size_t n = entries.size();
      tokens_->replace(std::move(entries));
      LOG(INFO) << "[ServerSecurity]: tokens reloaded: " << n << " tokens";
    } catch (const std::exception& e) {
      ok = false;
      const size_t n = tokens_->current()->size();
      LOG(ERROR) << "[ServerSecurity]: " << e.what() << "; the " << n << " tokens in use stay";
    }
  }
  if (tls_) {
    try {
      tls_->reload();
      LOG(INFO) << "[ServerSecurity]: TLS certificate reloaded from '" << tls_->certPath()
                << "'; new connections use it within a second";
    } catch (const std::exception& e) {
      ok = false;
      LOG(ERROR) << "[ServerSecurity]: " << e.what() << "; the TLS certificate and key in use stay";
    }
  }
  if (!tokens_ && !tls_) LOG(INFO) << "[ServerSecurity]: no TLS or Auth element: nothing to reload";
  return ok;
}

// Nothing to add to the builder: the token check is part of the credentials,
// gRPC's per-call auth step, which runs before any interceptor or handler.
// Kept so callers need not change if that ever moves here.
void ServerSecurity::configure(grpc::ServerBuilder& builder) const { (void)builder; }

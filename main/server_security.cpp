#include "main/server_security.h"

#include <grpc/grpc.h>
#include <grpc/grpc_security.h>
#include <grpcpp/security/server_credentials.h>
#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <sys/stat.h>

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

}  // namespace tovak::security

namespace {

using tovak::security::AuthDecision;
using tovak::security::CallAuthorizer;

std::string readFileOrThrow(const std::string& what, const std::string& path) {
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
  std::shared_ptr<const CallAuthorizer> authorizer;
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
    if (name == GRPC_TRANSPORT_SECURITY_TYPE_PROPERTY_NAME && value == GRPC_SSL_TRANSPORT_SECURITY_TYPE) {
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
  const AuthDecision d = s->authorizer->decide(path, authorization);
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

// Server credentials that carry the token check, for plain text and TLS
// alike. grpc::InsecureServerCredentials() refuses an AuthMetadataProcessor,
// but the core's insecure credentials run the same per-call auth step as TLS
// does; building the port from core credentials puts the check in front of
// every call on both transports.
class AuthorizingServerCredentials final : public grpc::ServerCredentials {
 public:
  AuthorizingServerCredentials(grpc_server_credentials* (*make)(const void*), const void* arg,
                               std::shared_ptr<const CallAuthorizer> authorizer)
      : creds_(make(arg)) {
    if (!creds_) throw std::runtime_error("gRPC refused the server credentials");
    auto* state = new ProcessorState{std::move(authorizer), std::make_shared<RefusalLog>()};
    state->published.store(true, std::memory_order_release);
    grpc_server_credentials_set_auth_metadata_processor(creds_, {processCall, destroyProcessor, state});
  }
  ~AuthorizingServerCredentials() override { grpc_server_credentials_release(creds_); }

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

struct TlsArgs {
  const std::string* cert_chain;
  const std::string* private_key;
  const std::string* client_ca;
};

grpc_server_credentials* makeInsecure(const void*) { return grpc_insecure_server_credentials_create(); }

grpc_server_credentials* makeTls(const void* arg) {
  const auto* a = static_cast<const TlsArgs*>(arg);
  grpc_ssl_pem_key_cert_pair pair{a->private_key->c_str(), a->cert_chain->c_str()};
  const bool mutual = !a->client_ca->empty();
  return grpc_ssl_server_credentials_create_ex(
      mutual ? a->client_ca->c_str() : nullptr, &pair, 1,
      mutual ? GRPC_SSL_REQUEST_AND_REQUIRE_CLIENT_CERTIFICATE_AND_VERIFY : GRPC_SSL_DONT_REQUEST_CLIENT_CERTIFICATE,
      nullptr);
}

}  // namespace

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
    const std::string cert_path = resolve(attrs.at("cert"), config_dir);
    const std::string key_path = resolve(attrs.at("key"), config_dir);
    Tls t;
    t.cert_chain = readFileOrThrow("TLS certificate file", cert_path);
    t.private_key = readFileOrThrow("TLS key file", key_path);
    checkTlsFiles(t.cert_chain, cert_path, t.private_key, key_path);
    if (attrs.count("clientCA")) {
      const std::string ca_path = resolve(attrs.at("clientCA"), config_dir);
      t.client_ca = readFileOrThrow("TLS client CA file", ca_path);
      if (!firstCertificate(t.client_ca)) {
        throw std::runtime_error("TLS client CA file '" + ca_path + "' holds no PEM certificate");
      }
    }
    security->tls_ = std::move(t);
  }
  if (grpc_server.hasChild("Auth")) {
    const auto attrs = grpc_server.getChild("Auth").getAllAttrMap();
    if (!attrs.count("tokens") || attrs.at("tokens").empty()) {
      throw std::runtime_error("gRPCServer's Auth element has no 'tokens' attribute");
    }
    security->authorizer_ = std::make_shared<const tovak::security::CallAuthorizer>(
        tovak::security::loadTokensFile(resolve(attrs.at("tokens"), config_dir)));
    if (!security->tls_) {
      LOG(WARNING) << "[ServerSecurity] (load): bearer tokens without TLS travel in plain text";
    }
  }
  return security;
}

std::shared_ptr<grpc::ServerCredentials> ServerSecurity::credentials() const {
  if (!authorizer_) {
    if (!tls_) return grpc::InsecureServerCredentials();
    grpc::SslServerCredentialsOptions options(tls_->client_ca.empty()
                                                  ? GRPC_SSL_DONT_REQUEST_CLIENT_CERTIFICATE
                                                  : GRPC_SSL_REQUEST_AND_REQUIRE_CLIENT_CERTIFICATE_AND_VERIFY);
    options.pem_root_certs = tls_->client_ca;
    options.pem_key_cert_pairs.push_back({tls_->private_key, tls_->cert_chain});
    return grpc::SslServerCredentials(options);
  }
  if (!tls_) return std::make_shared<AuthorizingServerCredentials>(makeInsecure, nullptr, authorizer_);
  const TlsArgs args{&tls_->cert_chain, &tls_->private_key, &tls_->client_ca};
  return std::make_shared<AuthorizingServerCredentials>(makeTls, &args, authorizer_);
}

// Nothing to add to the builder: the token check is part of the credentials
// (a server interceptor in gRPC 1.51 cannot end a synchronous call before its
// handler runs). Kept so callers need not change if that ever moves here.
void ServerSecurity::configure(grpc::ServerBuilder& builder) const { (void)builder; }

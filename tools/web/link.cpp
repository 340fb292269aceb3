#include "link.h"

#include <chrono>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace tovak_web {

namespace {

// Camera images of 1920x1080 exceed gRPC's default 4 MiB receive limit.
constexpr int kMaxReceiveBytes = 256 * 1024 * 1024;

std::string readFile(const std::string& path, const char* what) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error(std::string("cannot read ") + what + " " + path);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

}  // namespace

Link::Link(LinkOptions opts) : opts_(std::move(opts)) {
  grpc::ChannelArguments args;
  args.SetMaxReceiveMessageSize(kMaxReceiveBytes);
  std::shared_ptr<grpc::ChannelCredentials> creds;
  const bool tls =
      !opts_.tls_ca.empty() || !opts_.tls_cert.empty() || !opts_.tls_key.empty() || !opts_.tls_server_name.empty();
  if (tls) {
    if (opts_.tls_cert.empty() != opts_.tls_key.empty())
      throw std::runtime_error("--tls-cert and --tls-key go together");
    grpc::SslCredentialsOptions ssl;
    if (!opts_.tls_ca.empty()) ssl.pem_root_certs = readFile(opts_.tls_ca, "CA file");
    if (!opts_.tls_cert.empty()) {
      ssl.pem_cert_chain = readFile(opts_.tls_cert, "certificate file");
      ssl.pem_private_key = readFile(opts_.tls_key, "key file");
    }
    if (!opts_.tls_server_name.empty()) args.SetSslTargetNameOverride(opts_.tls_server_name);
    creds = grpc::SslCredentials(ssl);
  } else {
    creds = grpc::InsecureChannelCredentials();
  }
  channel_ = grpc::CreateCustomChannel(opts_.address, creds, args);
}

void Link::prepareStream(grpc::ClientContext& c, const std::string& page_token) const {
  const std::string& t = page_token.empty() ? opts_.token : page_token;
  if (!t.empty()) c.AddMetadata("authorization", "Bearer " + t);
}

void Link::prepareUnary(grpc::ClientContext& c, const std::string& page_token) const {
  prepareStream(c, page_token);
  c.set_deadline(std::chrono::system_clock::now() + std::chrono::duration_cast<std::chrono::system_clock::duration>(
                                                        std::chrono::duration<double>(opts_.timeout_s)));
}

}  // namespace tovak_web

#include "common/client/client_core.h"

#include <fstream>
#include <sstream>

namespace tovak::client {

namespace {

std::string readPem(const std::string& path, UnreadableFile::Which which) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw UnreadableFile(which, path);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

}  // namespace

UnreadableFile::UnreadableFile(Which w, std::string p)
    : std::runtime_error("cannot read " + p), which(w), path(std::move(p)) {}

std::string transportName(const ChannelSpec& spec) {
  if (!spec.tls) return "plain text";
  return spec.cert_pem.empty() ? "TLS" : "mutual TLS";
}

grpc::ChannelArguments channelArguments(const ChannelSpec& spec) {
  grpc::ChannelArguments args;
  if (spec.max_receive_bytes != 0) args.SetMaxReceiveMessageSize(spec.max_receive_bytes);
  if (spec.tls && !spec.server_name.empty()) args.SetSslTargetNameOverride(spec.server_name);
  if (spec.connection >= 0) args.SetInt("tovak.connection", spec.connection);
  return args;
}

std::shared_ptr<grpc::ChannelCredentials> credentials(const ChannelSpec& spec) {
  if (!spec.tls) return grpc::InsecureChannelCredentials();
  grpc::SslCredentialsOptions o;
  o.pem_root_certs = spec.ca_pem;
  o.pem_cert_chain = spec.cert_pem;
  o.pem_private_key = spec.key_pem;
  return grpc::SslCredentials(o);
}

std::shared_ptr<grpc::Channel> makeChannel(const ChannelSpec& spec) {
  return grpc::CreateCustomChannel(spec.address, credentials(spec), channelArguments(spec));
}

ChannelSpec loopback(int port, int connection) {
  ChannelSpec spec;
  spec.address = "127.0.0.1:" + std::to_string(port);
  spec.max_receive_bytes = -1;
  spec.connection = connection;
  return spec;
}

ChannelSpec channelSpec(const std::string& address, const TlsFiles& tls, int max_receive_bytes) {
  ChannelSpec spec;
  spec.address = address;
  spec.max_receive_bytes = max_receive_bytes;
  spec.tls = tls.any();
  if (!spec.tls) return spec;
  if (tls.cert.empty() != tls.key.empty()) throw UnpairedCertificate();
  spec.server_name = tls.server_name;
  if (!tls.ca.empty()) spec.ca_pem = readPem(tls.ca, UnreadableFile::kCa);
  if (!tls.cert.empty()) {
    spec.cert_pem = readPem(tls.cert, UnreadableFile::kCert);
    spec.key_pem = readPem(tls.key, UnreadableFile::kKey);
  }
  return spec;
}

void authorize(grpc::ClientContext& c, const std::string& token) {
  if (!token.empty()) c.AddMetadata("authorization", "Bearer " + token);
}

std::chrono::system_clock::time_point deadlineIn(double seconds) {
  return std::chrono::system_clock::now() +
         std::chrono::duration_cast<std::chrono::system_clock::duration>(std::chrono::duration<double>(seconds));
}

void prepareUnary(grpc::ClientContext& c, const std::string& token, double timeout_s) {
  c.set_deadline(deadlineIn(timeout_s));
  authorize(c, token);
}

std::string statusText(const grpc::Status& st) {
  if (!st.error_message().empty()) return st.error_message();
  return "call failed (status " + std::to_string(st.error_code()) + ")";
}

}  // namespace tovak::client

/*
 * Turns a ChannelOptions into a gRPC channel by pairing credentials() with channelArguments().
 * loopback() and channelOptions() build those options, the latter reading the PEM files named in
 * TlsFiles. prepareUnary, authorize and deadlineIn set up each call's ClientContext.
 */
#include "common/client/client_core.h"

#include <fstream>
#include <sstream>

namespace tovak::client {

namespace {

// Reads the whole file as bytes; a failed open throws UnreadableFile saying which of CA, cert or
// key it was.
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

std::string transportName(const ChannelOptions& channel) {
  if (!channel.tls) return "plain text";
  return channel.cert_pem.empty() ? "TLS" : "mutual TLS";
}

// A connection value of zero or more goes in as a distinct channel argument, so loopback(p, 1) and
// loopback(p, 2) get different arguments and do not share one connection.
grpc::ChannelArguments channelArguments(const ChannelOptions& channel) {
  grpc::ChannelArguments args;
  if (channel.max_receive_bytes != 0) args.SetMaxReceiveMessageSize(channel.max_receive_bytes);
  if (channel.tls && !channel.server_name.empty()) args.SetSslTargetNameOverride(channel.server_name);
  if (channel.connection >= 0) args.SetInt("tovak.connection", channel.connection);
  return args;
}

std::shared_ptr<grpc::ChannelCredentials> credentials(const ChannelOptions& channel) {
  // With TLS, an empty ca_pem leaves gRPC's default roots in use, and an empty cert and key give
  // one-way TLS.
  if (!channel.tls) return grpc::InsecureChannelCredentials();
  grpc::SslCredentialsOptions o;
  o.pem_root_certs = channel.ca_pem;
  o.pem_cert_chain = channel.cert_pem;
  o.pem_private_key = channel.key_pem;
  return grpc::SslCredentials(o);
}

std::shared_ptr<grpc::Channel> makeChannel(const ChannelOptions& channel) {
  return grpc::CreateCustomChannel(channel.address, credentials(channel), channelArguments(channel));
}

ChannelOptions loopback(int port, int connection) {
  ChannelOptions channel;
  channel.address = "127.0.0.1:" + std::to_string(port);
  // The value -1 lifts gRPC's receive limit.
  channel.max_receive_bytes = -1;
  channel.connection = connection;
  return channel;
}

ChannelOptions channelOptions(const std::string& address, const TlsFiles& tls, int max_receive_bytes) {
  ChannelOptions channel;
  channel.address = address;
  channel.max_receive_bytes = max_receive_bytes;
  // Any of the four file settings turns TLS on, including cert or key alone, so an unpaired pair
  // always reaches the check below.
  channel.tls = tls.any();
  if (!channel.tls) return channel;
  if (tls.cert.empty() != tls.key.empty()) throw UnpairedCertificate();
  channel.server_name = tls.server_name;
  if (!tls.ca.empty()) channel.ca_pem = readPem(tls.ca, UnreadableFile::kCa);
  if (!tls.cert.empty()) {
    channel.cert_pem = readPem(tls.cert, UnreadableFile::kCert);
    channel.key_pem = readPem(tls.key, UnreadableFile::kKey);
  }
  return channel;
}

void authorize(grpc::ClientContext& c, const std::string& token) {
  if (!token.empty()) c.AddMetadata("authorization", "Bearer " + token);
}

std::chrono::system_clock::time_point deadlineIn(double seconds) {
  // The seconds are converted from a double, so 0.25 becomes a 250 ms deadline.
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

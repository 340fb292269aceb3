#pragma once

// What every client of the server in this tree does the same way: open a
// channel (plain text, TLS or mutual TLS), present a token, address a request
// to a device, find the feedback header of a reply, and put a failed call
// into words. tovakctl, the console, the benchmarks and the tests all use it.

#include <grpcpp/grpcpp.h>

#include <chrono>
#include <memory>
#include <stdexcept>
#include <string>
#include <type_traits>

#include "tovak/api/common.pb.h"

namespace tovak::client {

// Camera images of 1920x1080 and more exceed gRPC's default 4 MiB receive
// limit; the tools take any reply the server can send.
constexpr int kLargeReplies = 256 * 1024 * 1024;

// How a channel reaches the server. TLS takes PEM text; the CA is the
// system's when none is given, and a certificate with its key makes it
// mutual TLS.
struct ChannelOptions {
  std::string address;
  bool tls = false;
  std::string ca_pem;
  std::string cert_pem;
  std::string key_pem;
  std::string server_name;    // name to expect in the server's certificate; empty: the address's host
  int max_receive_bytes = 0;  // 0: gRPC's default; -1: any size
  // >= 0: a connection of its own. gRPC shares one connection among channels
  // of equal settings, which a load client or a test of one connection's
  // lifetime must not.
  int connection = -1;
};

// "plain text", "TLS" or "mutual TLS": how failure texts name the transport.
std::string transportName(const ChannelOptions& channel);

grpc::ChannelArguments channelArguments(const ChannelOptions& channel);
std::shared_ptr<grpc::ChannelCredentials> credentials(const ChannelOptions& channel);
// Not yet connected: gRPC connects on the first call (or WaitForConnected).
std::shared_ptr<grpc::Channel> makeChannel(const ChannelOptions& channel);

// A channel to 127.0.0.1:port in plain text that takes replies of any size.
ChannelOptions loopback(int port, int connection = -1);

// The TLS settings as the command lines of tovakctl and the console give
// them: paths of PEM files. Any of them switches the channel to TLS.
struct TlsFiles {
  std::string ca;
  std::string cert;
  std::string key;
  std::string server_name;
  bool any() const { return !ca.empty() || !cert.empty() || !key.empty() || !server_name.empty(); }
};

// A PEM file that could not be read; each program words it its own way.
struct UnreadableFile : std::runtime_error {
  enum Which { kCa, kCert, kKey };
  UnreadableFile(Which w, std::string p);
  Which which;
  std::string path;
};

// A certificate without its key, or a key without its certificate.
struct UnpairedCertificate : std::invalid_argument {
  UnpairedCertificate() : std::invalid_argument("--tls-cert and --tls-key go together") {}
};

// The options for `address` with the files read; throws UnreadableFile or
// UnpairedCertificate.
ChannelOptions channelOptions(const std::string& address, const TlsFiles& tls, int max_receive_bytes = kLargeReplies);

// "authorization: Bearer <token>" on the call; nothing for an empty token.
void authorize(grpc::ClientContext& c, const std::string& token);
// `seconds` from now, for ClientContext::set_deadline.
std::chrono::system_clock::time_point deadlineIn(double seconds);
// A unary call: its deadline and the token. Streams live until cancelled and
// take authorize() only.
void prepareUnary(grpc::ClientContext& c, const std::string& token, double timeout_s);

// A request of type `Req` for the device `id`. The robot's torque calls take
// the bare header as their request, and a few requests (the liveness probe,
// the system-wide calls) name no device; every other request has a `header`.
template <class Req>
Req request(const std::string& id) {
  Req r;
  if constexpr (requires { r.mutable_header()->set_device_id(id); }) {
    r.mutable_header()->set_device_id(id);
  } else if constexpr (requires { r.set_device_id(id); }) {
    r.set_device_id(id);
  }
  return r;
}

// The feedback header of a reply: the reply itself for the robot's torque
// calls, its `header` for the others, nullptr for a reply without one.
template <class Resp>
const tovak::api::CommandHeader_Feedback* feedbackOf(const Resp& response) {
  if constexpr (std::is_same_v<Resp, tovak::api::CommandHeader_Feedback>) {
    return &response;
  } else if constexpr (requires {
                         { response.header() } -> std::convertible_to<const tovak::api::CommandHeader_Feedback&>;
                       }) {
    return &response.header();
  } else {
    return nullptr;
  }
}

// The same for replies that always carry one.
template <class Resp>
const tovak::api::CommandHeader_Feedback& header(const Resp& response) {
  if constexpr (std::is_same_v<Resp, tovak::api::CommandHeader_Feedback>) {
    return response;
  } else {
    return response.header();
  }
}

// The server's text of a failed call, or "call failed (status N)" when it
// gave none.
std::string statusText(const grpc::Status& st);

}  // namespace tovak::client

#pragma once

// The console's connection to the robot: one channel (plain or TLS) shared by
// every page, and the bearer token every call carries.

#include <grpcpp/grpcpp.h>

#include <memory>
#include <string>

namespace tovak_web {

struct LinkOptions {
  std::string address = "localhost:50051";
  std::string token;     // sent as "authorization: Bearer <token>" when set
  std::string tls_ca;    // PEM file; any TLS option switches the channel to TLS
  std::string tls_cert;  // client certificate (PEM), with tls_key
  std::string tls_key;
  std::string tls_server_name;  // name checked against the server's certificate
  double timeout_s = 5.0;       // bound of every unary call
};

class Link {
 public:
  // Throws std::runtime_error when a TLS file cannot be read.
  explicit Link(LinkOptions opts);

  const std::shared_ptr<grpc::Channel>& channel() const { return channel_; }
  // A unary call: metadata and deadline.
  void prepareUnary(grpc::ClientContext& c) const;
  // A stream lives until it is cancelled: metadata only.
  void prepareStream(grpc::ClientContext& c) const;
  const LinkOptions& options() const { return opts_; }

 private:
  LinkOptions opts_;
  std::shared_ptr<grpc::Channel> channel_;
};

}  // namespace tovak_web

#pragma once

// The console's connection to the robot: one channel (plain or TLS) shared by
// every page. Each call carries the token of the page it is made for; the
// console's own token (--token, loopback consoles only) stands in for a page
// that presents none.

#include <grpcpp/grpcpp.h>

#include <memory>
#include <string>

#include "common/client/client_core.h"

namespace tovak_web {

namespace client = tovak::client;

struct LinkOptions {
  std::string address = "localhost:50051";
  std::string token;     // the console's own: "authorization: Bearer <token>" for pages without one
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
  // A unary call: the token (the page's, else the console's) and deadline.
  void prepareUnary(grpc::ClientContext& c, const std::string& page_token = "") const;
  // A stream lives until it is cancelled: the token only.
  void prepareStream(grpc::ClientContext& c, const std::string& page_token = "") const;
  const LinkOptions& options() const { return opts_; }

 private:
  LinkOptions opts_;
  std::shared_ptr<grpc::Channel> channel_;
};

}  // namespace tovak_web

/*
 * Builds the console's single gRPC channel and stamps each call's context with a token: the page's
 * when it is non-empty, else the console's own. Unary calls also get the configured deadline.
 */
#include "link.h"

#include <stdexcept>

namespace tovak_web {

namespace {

// A PEM file that cannot be read, in the console's words.
client::ChannelOptions channelOptions(const LinkOptions& o) {
  try {
    return client::channelOptions(o.address, {o.tls_ca, o.tls_cert, o.tls_key, o.tls_server_name});
  } catch (const client::UnreadableFile& e) {
    // Indexed by the exception's which, in the same order as the files passed above.
    static const char* const kWhat[] = {"CA file", "certificate file", "key file"};
    throw std::runtime_error(std::string("cannot read ") + kWhat[e.which] + " " + e.path);
  }
}

}  // namespace

Link::Link(LinkOptions opts) : opts_(std::move(opts)), channel_(client::makeChannel(channelOptions(opts_))) {}

void Link::prepareStream(grpc::ClientContext& c, const std::string& page_token) const {
  client::authorize(c, page_token.empty() ? opts_.token : page_token);
}

void Link::prepareUnary(grpc::ClientContext& c, const std::string& page_token) const {
  client::prepareUnary(c, page_token.empty() ? opts_.token : page_token, opts_.timeout_s);
}

}  // namespace tovak_web

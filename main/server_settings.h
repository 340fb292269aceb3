#pragma once

#include <string>

#include "common/utils/xml_parser/xml_parser.h"

// How the RPC server listens and how hard it may be pushed, read from the
// gRPCServer element. Everything is checked here, before any device exists,
// so a typo in this element never reaches the hardware.
struct ServerSettings {
  std::string address = "0.0.0.0";  // interface to bind (IPv4 or IPv6 literal)
  std::string port = "50051";       // decimal text, 1-65535
  int keepalive_s = 60;             // ping a quiet connection after this long; 0: never
  int keepalive_timeout_s = 20;     // drop it when the ping is not answered in time
  int max_idle_s = 300;             // close a connection without calls after this long; 0: never
  int max_threads = 256;            // cap on the server's threads; excess calls get RESOURCE_EXHAUSTED
  // Cap on the streams open at once (any service); a stream past it gets
  // RESOURCE_EXHAUSTED. Default: half of max_threads. Always at most
  // max_threads - kThreadsKeptForCalls, so streams never take the last threads.
  int max_streams = 128;
  // A stream whose client has sent nothing this long after its start is ended.
  int first_request_timeout_s = 5;

  // Smallest thread cap the synchronous server can start with: its polling
  // threads plus room for a call.
  static constexpr int kMinThreads = 4;
  // Threads streams can never take: the server's polling threads (2) and room
  // for unary calls.
  static constexpr int kThreadsKeptForCalls = 3;

  // Reads and checks the element's attributes. Throws std::runtime_error with
  // one line naming the attribute and its value.
  static ServerSettings fromXml(const XmlNode& grpc_server);

  // "0.0.0.0:50051", "[::1]:50051": what gRPC binds and what the operator sees.
  std::string listenAddress() const;
};

// Binds a plain TCP socket to the settings' address and port and lets it go
// again, so a port that is taken is reported before any device is touched.
// Returns the system's error text, or "" when the bind succeeded.
std::string probeBind(const ServerSettings& settings);

#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <thread>

#include <grpcpp/support/server_interceptor.h>

// Bounds the streams of the synchronous server, whatever service they belong
// to (camera, hand and face streams, health Watch, server reflection).
//
// The synchronous server gives every call a thread for as long as it runs, and
// a stream runs until it ends: without a bound, streams that never end (or
// never even send their first request) take every thread, and from then on
// every unary call, the stops included, is refused with RESOURCE_EXHAUSTED
// "Server Threadpool Exhausted". The guard keeps streams to `max_streams` at
// once, below the server's thread cap, so the threads left always serve unary
// calls:
//  - a stream past the cap is ended at once with RESOURCE_EXHAUSTED and a text
//    naming the cap, before its handler does anything;
//  - a stream whose client must send first (client and bidirectional streams)
//    and sends nothing within `first_request_timeout` is ended with
//    DEADLINE_EXCEEDED and a text saying so.
// Both run in front of the handlers, as a server interceptor, so they cover
// gRPC's own services too. A stream is counted from its start until the call
// is destroyed; refusals and timeouts are logged at most once a second each.
class StreamGuard {
 public:
  struct Limits {
    int max_streams = 128;
    std::chrono::milliseconds first_request_timeout{5000};
  };

  explicit StreamGuard(Limits limits);
  ~StreamGuard();
  StreamGuard(const StreamGuard&) = delete;
  StreamGuard& operator=(const StreamGuard&) = delete;

  // A factory for one ServerBuilder (the builder owns it); every server built
  // with one shares this guard's count.
  std::unique_ptr<grpc::experimental::ServerInterceptorFactoryInterface> interceptorFactory();

  // Streams counted now.
  int open() const;

  // The status texts clients get.
  std::string refusalText() const;
  std::string timeoutText() const;

  // Shared with the interceptors of the calls it counts, which may outlive
  // a server (not the process).
  struct State;

 private:
  std::shared_ptr<State> state_;
  std::thread watchdog_;
};

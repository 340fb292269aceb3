#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <grpcpp/grpcpp.h>

#include "main/health_service.h"
#include "main/server_settings.h"
#include "main/stream_guard.h"

// SIGINT and SIGTERM end the server cleanly instead of killing it mid-recording;
// SIGHUP reloads the security settings and never ends it. The constructor
// blocks the three signals in the calling thread, so it must run before any
// other thread exists: every thread started later inherits the mask and only
// the watcher thread receives them. The first SIGINT or SIGTERM releases
// wait(); a second one, or a shutdown that outlives the grace period, ends
// the process at once.
class ShutdownSignals {
 public:
  static constexpr std::chrono::seconds kGrace{5};

  ShutdownSignals();
  ~ShutdownSignals();
  ShutdownSignals(const ShutdownSignals&) = delete;
  ShutdownSignals& operator=(const ShutdownSignals&) = delete;

  // Blocks until the first SIGINT or SIGTERM.
  void wait();
  bool requested() const;

  // What SIGHUP does from now on; it runs on the watcher thread. Until it is
  // set, and once a shutdown began, SIGHUP is logged and ignored.
  void onReload(std::function<void()> reload);

 private:
  void watch_();
  void reload_();

  mutable std::mutex mu_;
  std::condition_variable cv_;
  bool requested_ = false;
  bool finished_ = false;
  std::function<void()> reload_fn_;
  std::thread thread_;
};

// Blocks SIGHUP in the calling thread (and the threads it starts later): the
// first thing main() does, so that a SIGHUP while the configuration is read
// waits for ShutdownSignals instead of ending the process.
void holdReloadSignal();

// What secures the listening port. Credentials come from this one place; the
// optional hook adds whatever else the security set-up needs on the builder
// (authentication processors, interceptors).
struct ListenSecurity {
  // Called for every (re)build: credentials carry per-port state in gRPC core.
  std::function<std::shared_ptr<grpc::ServerCredentials>()> credentials;
  std::function<void(grpc::ServerBuilder&)> configure;
};

// Owns the grpc::Server that serves the given (stateless) service objects,
// and keeps it reachable: gRPC stops accepting for good after one accept()
// failure (descriptor exhaustion), so a watchdog rebuilds the server in
// process when that happens, once descriptors are available again.
class ServerRunner {
 public:
  ServerRunner(ServerSettings settings, std::vector<grpc::Service*> services, ListenSecurity security);
  ~ServerRunner();
  ServerRunner(const ServerRunner&) = delete;
  ServerRunner& operator=(const ServerRunner&) = delete;

  // Builds and starts the server and its watchdog; false when it cannot
  // listen (nothing is left running then).
  bool start();
  // Health NOT_SERVING, no new calls, calls in flight get `grace` to finish
  // and are cancelled after it (streams end), watchdog stopped. Idempotent.
  void shutdown(std::chrono::milliseconds grace = std::chrono::seconds(1));

 private:
  // The one place the builder is configured: start-up and rebuilds alike.
  std::unique_ptr<grpc::Server> build_() const;
  void watch_();
  void rebuild_();

  const ServerSettings settings_;
  const std::vector<grpc::Service*> services_;
  const ListenSecurity security_;
  // Registered on every (re)build; it outlives each grpc::Server.
  mutable HealthService health_;
  // Counts the streams of every server built; outlives each grpc::Server.
  mutable StreamGuard streams_;

  std::mutex mu_;
  std::condition_variable cv_;
  bool stopping_ = false;
  std::unique_ptr<grpc::Server> server_;
  std::thread watchdog_;
};

// Routes gRPC's own log lines through glog (so they reach the log files) and
// notices the accept() failure after which gRPC no longer accepts
// connections. Installed for the lifetime of the object.
class GrpcLogBridge {
 public:
  GrpcLogBridge();
  ~GrpcLogBridge();
  GrpcLogBridge(const GrpcLogBridge&) = delete;
  GrpcLogBridge& operator=(const GrpcLogBridge&) = delete;

  // True once since the last call if gRPC reported a failed accept().
  static bool takeAcceptFailure();
};

// Raises the soft open-file limit to the hard one: every client connection is
// a descriptor, and the usual soft limit of 1024 is far below what the robot
// allows. Returns the new soft limit.
long raiseOpenFileLimit();

#pragma once

#include <condition_variable>
#include <mutex>

#include "tovak/health/health.grpc.pb.h"

// The standard health service (grpc.health.v1.Health: Check and Watch) as a
// service of the synchronous server. gRPC's built-in one runs on the callback
// API, whose completion queue polls the same connections as the synchronous
// server's; with it enabled every unary call paid for a hand-over between the
// two pollers' threads (docs/performance.md has what scripts/bench measured).
//
// The server's overall health is the empty service name; any other name is
// unknown (Check: NOT_FOUND, Watch: SERVICE_UNKNOWN), as in gRPC's own.
class HealthService final : public grpc::health::v1::Health::Service {
 public:
  void setServing(bool serving);
  // NOT_SERVING for good: every watcher is sent it and its stream ends, so a
  // shutting-down server is not kept waiting for its health watchers.
  void shutDown();

  grpc::Status Check(grpc::ServerContext* context, const grpc::health::v1::HealthCheckRequest* request,
                     grpc::health::v1::HealthCheckResponse* response) override;
  grpc::Status Watch(grpc::ServerContext* context, const grpc::health::v1::HealthCheckRequest* request,
                     grpc::ServerWriter<grpc::health::v1::HealthCheckResponse>* writer) override;

 private:
  using Status = grpc::health::v1::HealthCheckResponse::ServingStatus;

  std::mutex mu_;
  std::condition_variable changed_;
  Status status_ = grpc::health::v1::HealthCheckResponse::NOT_SERVING;
  bool shut_down_ = false;
};

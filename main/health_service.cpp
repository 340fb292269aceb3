/*
 * Serves the standard health check from one status guarded by mu_: setServing and shutDown change
 * it under the lock, then wake every waiting Watch through changed_. Check answers once; Watch
 * writes the status whenever it differs from the last one sent, and ends after shut_down_ is set
 * and that status has been written.
 */
#include "main/health_service.h"

#include "service/grpc/include/server_stream.h"

using grpc::health::v1::HealthCheckRequest;
using grpc::health::v1::HealthCheckResponse;

void HealthService::setServing(bool serving) {
  {
    std::lock_guard<std::mutex> lock(mu_);
    // Once shut down, the status stays NOT_SERVING; a later setServing(true) is ignored.
    if (shut_down_) return;
    status_ = serving ? HealthCheckResponse::SERVING : HealthCheckResponse::NOT_SERVING;
  }
  changed_.notify_all();
}

void HealthService::shutDown() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    shut_down_ = true;
    status_ = HealthCheckResponse::NOT_SERVING;
  }
  changed_.notify_all();
}

grpc::Status HealthService::Check(grpc::ServerContext*, const HealthCheckRequest* request,
                                  HealthCheckResponse* response) {
  if (!request->service().empty()) return grpc::Status(grpc::StatusCode::NOT_FOUND, "service name unknown");
  std::lock_guard<std::mutex> lock(mu_);
  response->set_status(status_);
  return grpc::Status::OK;
}

grpc::Status HealthService::Watch(grpc::ServerContext* context, const HealthCheckRequest* request,
                                  grpc::ServerWriter<HealthCheckResponse>* writer) {
  if (tovak::service::refusedByStreamGuard(*context)) return grpc::Status::OK;
  // A non-empty name is not an error here: the stream stays open and reports SERVICE_UNKNOWN.
  const bool known = request->service().empty();
  std::unique_lock<std::mutex> lock(mu_);
  bool sent_any = false;
  Status sent = HealthCheckResponse::UNKNOWN;
  for (;;) {
    const Status now = known ? status_ : HealthCheckResponse::SERVICE_UNKNOWN;
    const bool last = shut_down_;
    if (!sent_any || now != sent) {
      // Unlocked during Write so a slow client does not block setServing, shutDown or other
      // watchers.
      lock.unlock();
      HealthCheckResponse response;
      response.set_status(now);
      if (!writer->Write(response)) return grpc::Status::OK;  // the client went away
      lock.lock();
      sent_any = true;
      sent = now;
      continue;  // the status may have changed while the write ran
    }
    // Reached only after the final status has been written, so every watcher receives NOT_SERVING
    // before its stream ends.
    if (last) return grpc::Status::OK;
    if (context->IsCancelled()) return grpc::Status(grpc::StatusCode::CANCELLED, "health watch cancelled");
    // No cancellation callback in the synchronous API: look between slices.
    changed_.wait_for(lock, tovak::service::kCancelCheckInterval);
  }
}

#pragma once

#include <grpcpp/server_context.h>

namespace tovak::service {

// The server's stream guard (main/stream_guard.h) ends a stream past the cap
// before its handler runs, and marks the call with this key among the
// client's metadata: the handler then returns at once, writing and logging
// nothing (the client already has its RESOURCE_EXHAUSTED).
inline constexpr const char* kStreamRefusedKey = "tovak-stream-refused";

inline bool refusedByStreamGuard(const grpc::ServerContext& context) {
  return context.client_metadata().count(kStreamRefusedKey) > 0;
}

}  // namespace tovak::service

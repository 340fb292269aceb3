#include "main/stream_guard.h"

#include <condition_variable>
#include <cstdint>
#include <map>
#include <mutex>
#include <vector>

#include <glog/logging.h>
#include <grpc/grpc.h>
#include <grpcpp/server_context.h>

#include "service/grpc/include/stream_refusal.h"

namespace {

using grpc::experimental::InterceptionHookPoints;
using grpc::experimental::Interceptor;
using grpc::experimental::InterceptorBatchMethods;
using grpc::experimental::ServerRpcInfo;
using Clock = std::chrono::steady_clock;

std::string seconds(std::chrono::milliseconds d) {
  const auto ms = d.count();
  if (ms % 1000 == 0) return std::to_string(ms / 1000) + " s";
  return std::to_string(ms) + " ms";
}

}  // namespace

struct StreamGuard::State {
  explicit State(Limits l) : limits(l) {}

  std::string refusalText() const {
    return "too many streams: this server serves at most " + std::to_string(limits.max_streams) +
           " streams at once (gRPCServer maxStreams); try again when one has ended";
  }
  std::string timeoutText() const {
    return "stream ended: no request within " + seconds(limits.first_request_timeout) +
           " of its start (gRPCServer firstRequestTimeout)";
  }

  // A stream's start: its id, or 0 when it is refused (the call is then
  // cancelled with the refusal status). `waits`: the client sends first.
  uint64_t enter(grpc_call* call, bool waits) {
    std::unique_lock<std::mutex> lock(mu);
    if (static_cast<int>(streams.size()) >= limits.max_streams) {
      ++refused_unlogged;
      const auto now = Clock::now();
      if (now - refused_logged >= std::chrono::seconds(1)) {
        LOG(WARNING) << "[StreamGuard]: refused " << refused_unlogged
                     << " stream(s) with RESOURCE_EXHAUSTED: " << streams.size() << " open, the cap (maxStreams) is "
                     << limits.max_streams;
        refused_unlogged = 0;
        refused_logged = now;
      }
      lock.unlock();
      const std::string text = refusalText();
      grpc_call_cancel_with_status(call, GRPC_STATUS_RESOURCE_EXHAUSTED, text.c_str(), nullptr);
      return 0;
    }
    const uint64_t id = next_id++;
    Entry& e = streams[id];
    e.call = call;
    e.waiting = waits;
    e.deadline = Clock::now() + limits.first_request_timeout;
    lock.unlock();
    if (waits) cv.notify_all();
    return id;
  }

  void firstMessage(uint64_t id) {
    std::lock_guard<std::mutex> lock(mu);
    const auto it = streams.find(id);
    if (it != streams.end()) it->second.waiting = false;
  }

  void leave(uint64_t id) {
    std::lock_guard<std::mutex> lock(mu);
    streams.erase(id);
  }

  int open() const {
    std::lock_guard<std::mutex> lock(mu);
    return static_cast<int>(streams.size());
  }

  // Ends the streams still waiting for their first message past their
  // deadline. Each call is taken (a reference of its own) under the lock, where
  // it is known to be alive, and cancelled outside it: nothing gRPC does while
  // cancelling can then wait for this lock.
  void watch() {
    std::unique_lock<std::mutex> lock(mu);
    while (!quit) {
      const auto now = Clock::now();
      auto next = Clock::time_point::max();
      std::vector<grpc_call*> expired;
      for (auto& [id, e] : streams) {
        if (!e.waiting) continue;
        if (e.deadline <= now) {
          e.waiting = false;
          grpc_call_ref(e.call);
          expired.push_back(e.call);
        } else if (e.deadline < next) {
          next = e.deadline;
        }
      }
      if (!expired.empty()) {
        lock.unlock();
        const std::string text = timeoutText();
        for (grpc_call* call : expired) {
          grpc_call_cancel_with_status(call, GRPC_STATUS_DEADLINE_EXCEEDED, text.c_str(), nullptr);
          grpc_call_unref(call);
        }
        lock.lock();
        timed_out_unlogged += static_cast<long>(expired.size());
        if (now - timed_out_logged >= std::chrono::seconds(1)) {
          LOG(WARNING) << "[StreamGuard]: ended " << timed_out_unlogged << " stream(s) that sent no request within "
                       << seconds(limits.first_request_timeout) << " (firstRequestTimeout)";
          timed_out_unlogged = 0;
          timed_out_logged = now;
        }
        continue;  // the table may have changed meanwhile
      }
      if (next == Clock::time_point::max()) {
        cv.wait(lock);
      } else {
        cv.wait_until(lock, next);
      }
    }
  }

  void stop() {
    {
      std::lock_guard<std::mutex> lock(mu);
      quit = true;
    }
    cv.notify_all();
  }

  const Limits limits;
  mutable std::mutex mu;
  std::condition_variable cv;
  bool quit = false;
  struct Entry {
    grpc_call* call = nullptr;
    bool waiting = false;  // no first message yet
    Clock::time_point deadline{};
  };
  std::map<uint64_t, Entry> streams;
  uint64_t next_id = 1;
  long refused_unlogged = 0;
  long timed_out_unlogged = 0;
  Clock::time_point refused_logged{};
  Clock::time_point timed_out_logged{};
};

namespace {

// One per streaming call: counts it from its start (initial metadata) until
// the call is destroyed, and notes its first message.
class StreamInterceptor final : public Interceptor {
 public:
  StreamInterceptor(std::shared_ptr<StreamGuard::State> state, ServerRpcInfo* info)
      : state_(std::move(state)), info_(info) {}

  ~StreamInterceptor() override {
    if (id_ != 0) state_->leave(id_);
    if (call_ != nullptr) grpc_call_unref(call_);
  }

  void Intercept(InterceptorBatchMethods* methods) override {
    if (methods->QueryInterceptionHookPoint(InterceptionHookPoints::POST_RECV_INITIAL_METADATA) && !started_) {
      started_ = true;
      call_ = info_->server_context()->c_call();
      // Held until the interceptor goes, so the watchdog never cancels a call
      // that is already released.
      if (call_ != nullptr) {
        grpc_call_ref(call_);
        const auto type = info_->type();
        const bool waits = type == ServerRpcInfo::Type::BIDI_STREAMING || type == ServerRpcInfo::Type::CLIENT_STREAMING;
        id_ = state_->enter(call_, waits);
        // Refused: the handler sees the mark and returns at once.
        if (id_ == 0) {
          if (auto* md = methods->GetRecvInitialMetadata()) md->emplace(tovak::service::kStreamRefusedKey, "1");
        }
      }
    }
    if (id_ != 0 && !got_message_ && methods->QueryInterceptionHookPoint(InterceptionHookPoints::POST_RECV_MESSAGE)) {
      got_message_ = true;
      state_->firstMessage(id_);
    }
    methods->Proceed();
  }

 private:
  std::shared_ptr<StreamGuard::State> state_;
  ServerRpcInfo* info_;
  grpc_call* call_ = nullptr;
  uint64_t id_ = 0;
  bool started_ = false;
  bool got_message_ = false;
};

class StreamInterceptorFactory final : public grpc::experimental::ServerInterceptorFactoryInterface {
 public:
  explicit StreamInterceptorFactory(std::shared_ptr<StreamGuard::State> state) : state_(std::move(state)) {}

  Interceptor* CreateServerInterceptor(ServerRpcInfo* info) override {
    // Unary calls end on their own: no interceptor, no cost.
    if (info->type() == ServerRpcInfo::Type::UNARY) return nullptr;
    return new StreamInterceptor(state_, info);
  }

 private:
  std::shared_ptr<StreamGuard::State> state_;
};

}  // namespace

StreamGuard::StreamGuard(Limits limits) : state_(std::make_shared<State>(limits)) {
  watchdog_ = std::thread([state = state_] { state->watch(); });
}

StreamGuard::~StreamGuard() {
  state_->stop();
  watchdog_.join();
}

std::unique_ptr<grpc::experimental::ServerInterceptorFactoryInterface> StreamGuard::interceptorFactory() {
  return std::make_unique<StreamInterceptorFactory>(state_);
}

int StreamGuard::open() const { return state_->open(); }

std::string StreamGuard::refusalText() const { return state_->refusalText(); }

std::string StreamGuard::timeoutText() const { return state_->timeoutText(); }

#include "main/server_runner.h"

#include <dirent.h>
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstring>
#include <ctime>

#include <glog/logging.h>
#include <grpc/support/log.h>
#include <grpcpp/resource_quota.h>

namespace {

std::atomic<bool> g_accept_failed{false};

const char* signalName(int signo) { return signo == SIGINT ? "SIGINT" : signo == SIGTERM ? "SIGTERM" : "signal"; }

sigset_t shutdownSignals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGHUP);
  return set;
}

void forwardGrpcLog(gpr_log_func_args* args) {
  const char* message = args->message ? args->message : "";
  if (std::strncmp(message, "Failed accept4", 14) == 0) g_accept_failed.store(true);
  const char* file = args->file ? std::strrchr(args->file, '/') : nullptr;
  file = file ? file + 1 : (args->file ? args->file : "");
  if (args->severity == GPR_LOG_SEVERITY_ERROR) {
    LOG(ERROR) << "[gRPC] " << file << ":" << args->line << ": " << message;
  } else {
    LOG(INFO) << "[gRPC] " << file << ":" << args->line << ": " << message;
  }
}

// Descriptors still available below the soft limit; 0 when even listing our
// own descriptors needs one we do not have.
long freeDescriptors() {
  rlimit lim{};
  if (getrlimit(RLIMIT_NOFILE, &lim) != 0) return 0;
  DIR* dir = opendir("/proc/self/fd");
  if (!dir) return 0;
  long used = 0;
  while (readdir(dir)) ++used;
  closedir(dir);
  used -= 2;  // "." and ".."
  return static_cast<long>(lim.rlim_cur) - used;
}

}  // namespace

// ---------------------------------------------------------------------------

ShutdownSignals::ShutdownSignals() {
  const sigset_t set = shutdownSignals();
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  thread_ = std::thread([this] { watch_(); });
}

ShutdownSignals::~ShutdownSignals() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    finished_ = true;
  }
  thread_.join();
}

void ShutdownSignals::wait() {
  std::unique_lock<std::mutex> lock(mu_);
  cv_.wait(lock, [this] { return requested_; });
}

bool ShutdownSignals::requested() const {
  std::lock_guard<std::mutex> lock(mu_);
  return requested_;
}

void ShutdownSignals::watch_() {
  const sigset_t set = shutdownSignals();
  std::chrono::steady_clock::time_point first{};
  bool seen = false;
  while (true) {
    {
      std::lock_guard<std::mutex> lock(mu_);
      if (finished_) return;
    }
    if (seen && std::chrono::steady_clock::now() - first > kGrace) {
      LOG(ERROR) << "[ShutdownSignals]: shutdown did not finish within " << kGrace.count() << " s; exiting now";
      google::FlushLogFiles(google::GLOG_INFO);
      _exit(1);
    }
    // Short waits so the end of the run and the grace period are noticed.
    const timespec timeout{0, 100 * 1000 * 1000};
    const int signo = sigtimedwait(&set, nullptr, &timeout);
    if (signo < 0) continue;
    if (signo == SIGHUP) {
      if (seen) {
        LOG(INFO) << "[ShutdownSignals]: SIGHUP received while shutting down; ignored";
      } else {
        reload_();
      }
      continue;
    }
    if (seen) {
      LOG(WARNING) << "[ShutdownSignals]: second " << signalName(signo) << "; exiting now";
      google::FlushLogFiles(google::GLOG_INFO);
      _exit(128 + signo);
    }
    seen = true;
    first = std::chrono::steady_clock::now();
    LOG(INFO) << "[ShutdownSignals]: " << signalName(signo) << " received; shutting down";
    {
      std::lock_guard<std::mutex> lock(mu_);
      requested_ = true;
    }
    cv_.notify_all();
  }
}

void ShutdownSignals::onReload(std::function<void()> reload) {
  std::lock_guard<std::mutex> lock(mu_);
  reload_fn_ = std::move(reload);
}

void ShutdownSignals::reload_() {
  std::function<void()> reload;
  {
    std::lock_guard<std::mutex> lock(mu_);
    reload = reload_fn_;
  }
  if (!reload) {
    LOG(INFO) << "[ShutdownSignals]: SIGHUP received before the security settings were first read; ignored";
    return;
  }
  LOG(INFO) << "[ShutdownSignals]: SIGHUP received; reloading the security settings";
  try {
    reload();
  } catch (const std::exception& e) {
    LOG(ERROR) << "[ShutdownSignals]: reload failed: " << e.what();
  }
}

void holdReloadSignal() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGHUP);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

// ---------------------------------------------------------------------------

GrpcLogBridge::GrpcLogBridge() { gpr_set_log_function(&forwardGrpcLog); }

GrpcLogBridge::~GrpcLogBridge() { gpr_set_log_function(nullptr); }

bool GrpcLogBridge::takeAcceptFailure() { return g_accept_failed.exchange(false); }

long raiseOpenFileLimit() {
  rlimit lim{};
  if (getrlimit(RLIMIT_NOFILE, &lim) != 0) return -1;
  if (lim.rlim_cur < lim.rlim_max) {
    const rlim_t before = lim.rlim_cur;
    lim.rlim_cur = lim.rlim_max;
    if (setrlimit(RLIMIT_NOFILE, &lim) == 0) {
      LOG(INFO) << "[ServerRunner]: open-file limit raised from " << before << " to " << lim.rlim_cur;
    } else {
      LOG(WARNING) << "[ServerRunner]: open-file limit stays at " << before << ": " << std::strerror(errno);
      lim.rlim_cur = before;
    }
  }
  return static_cast<long>(lim.rlim_cur);
}

// ---------------------------------------------------------------------------

ServerRunner::ServerRunner(ServerSettings settings, std::vector<grpc::Service*> services, ListenSecurity security)
    : settings_(std::move(settings)),
      services_(std::move(services)),
      security_(std::move(security)),
      streams_(StreamGuard::Limits{settings_.max_streams, std::chrono::seconds(settings_.first_request_timeout_s)}) {}

ServerRunner::~ServerRunner() { shutdown(std::chrono::milliseconds(0)); }

std::unique_ptr<grpc::Server> ServerRunner::build_() const {
  grpc::ServerBuilder builder;
  builder.AddListeningPort(settings_.listenAddress(), security_.credentials());
  if (security_.configure) security_.configure(builder);

  // Two servers on one port would split the clients of one robot between
  // two processes; gRPC allows that by default.
  builder.AddChannelArgument(GRPC_ARG_ALLOW_REUSEPORT, 0);
  // Dead peers and idle connections give their descriptors back.
  if (settings_.keepalive_s > 0) {
    builder.AddChannelArgument(GRPC_ARG_KEEPALIVE_TIME_MS, settings_.keepalive_s * 1000);
    builder.AddChannelArgument(GRPC_ARG_KEEPALIVE_TIMEOUT_MS, settings_.keepalive_timeout_s * 1000);
    builder.AddChannelArgument(GRPC_ARG_KEEPALIVE_PERMIT_WITHOUT_CALLS, 1);
    builder.AddChannelArgument(GRPC_ARG_HTTP2_MAX_PINGS_WITHOUT_DATA, 0);
  }
  if (settings_.max_idle_s > 0) {
    builder.AddChannelArgument(GRPC_ARG_MAX_CONNECTION_IDLE_MS, settings_.max_idle_s * 1000);
  }
  // Each call of the synchronous server holds a thread; past the cap, calls
  // are refused with RESOURCE_EXHAUSTED instead of exhausting the process.
  // One completion queue keeps the polling threads (counted in the cap) few
  // and known.
  grpc::ResourceQuota quota("tovak_es");
  quota.SetMaxThreads(settings_.max_threads);
  builder.SetResourceQuota(quota);
  builder.SetSyncServerOption(grpc::ServerBuilder::SyncServerOption::NUM_CQS, 1);
  builder.SetSyncServerOption(grpc::ServerBuilder::SyncServerOption::MIN_POLLERS, 1);
  builder.SetSyncServerOption(grpc::ServerBuilder::SyncServerOption::MAX_POLLERS, 2);
  // Streams are held below the thread cap (maxStreams), so the threads left
  // always serve unary calls, the stops among them.
  std::vector<std::unique_ptr<grpc::experimental::ServerInterceptorFactoryInterface>> interceptors;
  interceptors.push_back(streams_.interceptorFactory());
  builder.experimental().SetInterceptorCreators(std::move(interceptors));

  for (grpc::Service* service : services_) builder.RegisterService(service);
  builder.RegisterService(&health_);

  std::unique_ptr<grpc::Server> server = builder.BuildAndStart();
  if (server) health_.setServing(true);
  return server;
}

bool ServerRunner::start() {
  std::unique_ptr<grpc::Server> server = build_();
  if (!server) return false;
  std::lock_guard<std::mutex> lock(mu_);
  server_ = std::move(server);
  watchdog_ = std::thread([this] { watch_(); });
  return true;
}

void ServerRunner::shutdown(std::chrono::milliseconds grace) {
  {
    std::lock_guard<std::mutex> lock(mu_);
    stopping_ = true;
  }
  cv_.notify_all();
  if (watchdog_.joinable()) watchdog_.join();
  std::unique_ptr<grpc::Server> server;
  {
    std::lock_guard<std::mutex> lock(mu_);
    server.swap(server_);
  }
  if (!server) return;
  health_.shutDown();
  server->Shutdown(std::chrono::system_clock::now() + grace);
  server->Wait();
}

void ServerRunner::watch_() {
  using namespace std::chrono_literals;
  // Descriptors kept free before a rebuild: the new listener, its epoll and
  // wake-up descriptors, and a few first clients.
  constexpr long kSpare = 16;
  // Past this, rebuild anyway: shutting the old server down closes its
  // connections and so frees the descriptors it holds.
  constexpr auto kMaxWait = 10s;
  bool lost = false;
  std::chrono::steady_clock::time_point lost_at{};
  std::unique_lock<std::mutex> lock(mu_);
  while (!stopping_) {
    cv_.wait_for(lock, 250ms, [this] { return stopping_; });
    if (stopping_) break;
    if (GrpcLogBridge::takeAcceptFailure() && !lost) {
      lost = true;
      lost_at = std::chrono::steady_clock::now();
      LOG(WARNING) << "[ServerRunner] (watchdog): the server stopped accepting connections on "
                   << settings_.listenAddress() << "; it is rebuilt once descriptors are free";
    }
    if (!lost) continue;
    if (freeDescriptors() < kSpare && std::chrono::steady_clock::now() - lost_at < kMaxWait) continue;
    lock.unlock();
    rebuild_();
    lock.lock();
    // A rebuild that could not listen is tried again on the next round.
    lost = server_ == nullptr && !stopping_;
    lost_at = std::chrono::steady_clock::now();
  }
}

void ServerRunner::rebuild_() {
  std::unique_ptr<grpc::Server> old;
  {
    std::lock_guard<std::mutex> lock(mu_);
    old.swap(server_);
  }
  if (old) {
    // The dead listener still holds the port; it must go before the new one
    // binds. Calls in flight are cancelled and their handlers return.
    old->Shutdown(std::chrono::system_clock::now() + std::chrono::seconds(1));
    old->Wait();
    old.reset();
  }
  std::unique_ptr<grpc::Server> fresh = build_();
  if (!fresh) {
    LOG(ERROR) << "[ServerRunner] (watchdog): cannot listen on " << settings_.listenAddress() << " yet; retrying";
    return;
  }
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (!stopping_) {
      server_ = std::move(fresh);
      LOG(INFO) << "[ServerRunner] (watchdog): listening again on " << settings_.listenAddress();
      return;
    }
  }
  fresh->Shutdown(std::chrono::system_clock::now());
  fresh->Wait();
}

/*
 * Builds the gRPC endpoints the tests use: a client channel to a loopback port and a server inside
 * the test process on a port the system picks. Both carry the same WireOrdering interceptor, which
 * turns each send into a ThreadSanitizer release and each receive into an acquire on the one
 * shared address g_wire. A write made before sending is therefore ordered before any read made
 * after the peer receives, on whichever side.
 */
#include "tests/support/grpc_test_utils.h"

#include <grpcpp/create_channel.h>
#include <grpcpp/support/client_interceptor.h>
#include <grpcpp/support/server_interceptor.h>

#include <stdexcept>

#include "common/client/client_core.h"

#if defined(__SANITIZE_THREAD__)
#include <sanitizer/tsan_interface.h>
#endif

namespace tovak::test {

namespace {

// Test processes read what a fake device recorded on a server thread after
// the call returned. The ordering comes from the message crossing the wire,
// inside gRPC, which ThreadSanitizer cannot see (Debian's gRPC is not
// instrumented). These interceptors state that ordering to TSan: whatever a
// side did before sending happens before whatever the other side does after
// receiving. Without TSan they do nothing.
#if defined(__SANITIZE_THREAD__)
char g_wire;
#endif

// Releases g_wire: this thread's earlier writes become visible to any thread that later acquires
// the same address.
void sent() {
#if defined(__SANITIZE_THREAD__)
  __tsan_release(&g_wire);
#endif
}

// Acquires g_wire, which pairs with every earlier release, so everything sent before this receive
// counts as having happened first.
void received() {
#if defined(__SANITIZE_THREAD__)
  __tsan_acquire(&g_wire);
#endif
}

using grpc::experimental::InterceptionHookPoints;

class WireOrdering : public grpc::experimental::Interceptor {
 public:
  // One batch can hold both send and receive hook points. The release is taken first, so a batch
  // that sends and then receives still orders its own earlier writes.
  void Intercept(grpc::experimental::InterceptorBatchMethods* methods) override {
    if (methods->QueryInterceptionHookPoint(InterceptionHookPoints::PRE_SEND_INITIAL_METADATA) ||
        methods->QueryInterceptionHookPoint(InterceptionHookPoints::PRE_SEND_MESSAGE) ||
        methods->QueryInterceptionHookPoint(InterceptionHookPoints::PRE_SEND_CLOSE) ||
        methods->QueryInterceptionHookPoint(InterceptionHookPoints::PRE_SEND_STATUS)) {
      sent();
    }
    if (methods->QueryInterceptionHookPoint(InterceptionHookPoints::POST_RECV_INITIAL_METADATA) ||
        methods->QueryInterceptionHookPoint(InterceptionHookPoints::POST_RECV_MESSAGE) ||
        methods->QueryInterceptionHookPoint(InterceptionHookPoints::POST_RECV_STATUS) ||
        methods->QueryInterceptionHookPoint(InterceptionHookPoints::POST_RECV_CLOSE)) {
      received();
    }
    // Every hook must end in Proceed, or the batch does not continue and the call stalls.
    methods->Proceed();
  }
};

class ClientWireOrdering : public grpc::experimental::ClientInterceptorFactoryInterface {
 public:
  // Each client call gets its own interceptor object; the call's info is not needed, because every
  // call is treated the same.
  grpc::experimental::Interceptor* CreateClientInterceptor(grpc::experimental::ClientRpcInfo*) override {
    return new WireOrdering;
  }
};

class ServerWireOrdering : public grpc::experimental::ServerInterceptorFactoryInterface {
 public:
  // The server side does the same per incoming call, so both directions of every RPC carry the
  // ordering.
  grpc::experimental::Interceptor* CreateServerInterceptor(grpc::experimental::ServerRpcInfo*) override {
    return new WireOrdering;
  }
};

}  // namespace

// Uses the client library's loopback options, so tests connect the way the real client does. It
// raises the receive limit to 64 MiB (67,108,864 bytes) and adds the ordering interceptor.
std::shared_ptr<grpc::Channel> makeChannel(int port) {
  tovak::client::ChannelOptions options = tovak::client::loopback(port);
  options.max_receive_bytes = 64 * 1024 * 1024;
  std::vector<std::unique_ptr<grpc::experimental::ClientInterceptorFactoryInterface>> interceptors;
  interceptors.push_back(std::make_unique<ClientWireOrdering>());
  return grpc::experimental::CreateCustomChannelWithInterceptors(options.address, tovak::client::credentials(options),
                                                                 tovak::client::channelArguments(options),
                                                                 std::move(interceptors));
}

InProcessServer::InProcessServer(const std::vector<grpc::Service*>& services) {
  grpc::ServerBuilder builder;
  // Port 0 lets the system choose; BuildAndStart writes the chosen port into port_.
  builder.AddListeningPort("127.0.0.1:0", grpc::InsecureServerCredentials(), &port_);
  for (auto* s : services) builder.RegisterService(s);
  std::vector<std::unique_ptr<grpc::experimental::ServerInterceptorFactoryInterface>> interceptors;
  interceptors.push_back(std::make_unique<ServerWireOrdering>());
  builder.experimental().SetInterceptorCreators(std::move(interceptors));
  server_ = builder.BuildAndStart();
  // A null server, or a port still 0, means binding or starting failed.
  if (!server_ || port_ == 0) throw std::runtime_error("in-process test server did not start");
}

InProcessServer::~InProcessServer() {
  // The two-second deadline bounds the teardown: calls still running after it are cancelled rather
  // than waited for.
  if (server_) server_->Shutdown(std::chrono::system_clock::now() + std::chrono::seconds(2));
}

}  // namespace tovak::test

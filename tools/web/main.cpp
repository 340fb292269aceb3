// tovak_web: the browser console of the robot. A client of the public gRPC
// API like tovakctl; it serves the page from files beside the binary and
// relays device streams to each page over one WebSocket.

#include <civetweb.h>
#include <limits.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <memory>
#include <string>
#include <vector>

#include "link.h"
#include "session.h"

namespace {

const char* kUsage =
    "usage: tovak_web [options]\n"
    "  --address HOST:PORT     the robot's server (default localhost:50051)\n"
    "  --listen HOST:PORT      where the console serves the page (default 127.0.0.1:8080)\n"
    "  --www DIR               the page's files (default: web/ beside the binary)\n"
    "  --timeout S             bound of every unary call (default 5)\n"
    "  --token TOKEN           bearer token sent with every call (default: $TOVAK_TOKEN)\n"
    "  --tls-ca FILE           connect with TLS, trusting this CA (PEM)\n"
    "  --tls-cert FILE         client certificate (PEM), with --tls-key\n"
    "  --tls-key FILE          client private key (PEM)\n"
    "  --tls-server-name NAME  name to check in the server's certificate\n";

std::string exeDir() {
  char buf[PATH_MAX];
  const ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n <= 0) return ".";
  std::string p(buf, static_cast<size_t>(n));
  return p.substr(0, p.find_last_of('/'));
}

struct Server {
  tovak_web::Link* link;
};

int onConnect(const mg_connection*, void*) { return 0; }

void onReady(mg_connection* conn, void* cbdata) {
  auto* server = static_cast<Server*>(cbdata);
  auto* session = new tovak_web::Session(*server->link, [conn](bool binary, const char* data, size_t size) {
    return mg_websocket_write(conn, binary ? MG_WEBSOCKET_OPCODE_BINARY : MG_WEBSOCKET_OPCODE_TEXT, data, size) > 0;
  });
  mg_set_user_connection_data(conn, session);
  std::cerr << "tovak_web: page connected" << std::endl;
}

int onData(mg_connection* conn, int bits, char* data, size_t size, void*) {
  auto* session = static_cast<tovak_web::Session*>(mg_get_user_connection_data(conn));
  const int opcode = bits & 0xf;
  if (opcode == MG_WEBSOCKET_OPCODE_CONNECTION_CLOSE) return 0;
  if (session && opcode == MG_WEBSOCKET_OPCODE_TEXT) session->onMessage(std::string(data, size));
  return 1;
}

// The connection stays valid until this returns, so every thread that may
// still write to it is joined here.
void onClose(const mg_connection* conn, void*) {
  auto* session = static_cast<tovak_web::Session*>(mg_get_user_connection_data(conn));
  if (!session) return;
  const size_t streams = session->openStreams();
  session->close();
  delete session;
  std::cerr << "tovak_web: page closed, " << streams << " device stream(s) ended" << std::endl;
}

}  // namespace

int main(int argc, char** argv) {
  tovak_web::LinkOptions opts;
  std::string listen = "127.0.0.1:8080";
  std::string www = exeDir() + "/web";
  if (const char* t = std::getenv("TOVAK_TOKEN")) opts.token = t;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--help" || a == "-h") {
      std::cout << kUsage;
      return 0;
    }
    std::string* target = nullptr;
    std::string timeout;
    if (a == "--address")
      target = &opts.address;
    else if (a == "--listen")
      target = &listen;
    else if (a == "--www")
      target = &www;
    else if (a == "--timeout")
      target = &timeout;
    else if (a == "--token")
      target = &opts.token;
    else if (a == "--tls-ca")
      target = &opts.tls_ca;
    else if (a == "--tls-cert")
      target = &opts.tls_cert;
    else if (a == "--tls-key")
      target = &opts.tls_key;
    else if (a == "--tls-server-name")
      target = &opts.tls_server_name;
    if (!target || i + 1 >= argc) {
      std::cerr << "tovak_web: " << (target ? "missing value for " : "unknown option ") << a << "\n" << kUsage;
      return 2;
    }
    *target = argv[++i];
    if (target == &timeout) {
      char* end = nullptr;
      opts.timeout_s = std::strtod(timeout.c_str(), &end);
      if (!end || *end || opts.timeout_s <= 0) {
        std::cerr << "tovak_web: --timeout needs a positive number of seconds, not '" << timeout << "'\n";
        return 2;
      }
    }
  }
  if (access((www + "/index.html").c_str(), R_OK) != 0) {
    std::cerr << "tovak_web: no index.html in " << www << " (use --www)\n";
    return 2;
  }

  std::unique_ptr<tovak_web::Link> link;
  try {
    link = std::make_unique<tovak_web::Link>(opts);
  } catch (const std::exception& e) {
    std::cerr << "tovak_web: " << e.what() << "\n";
    return 2;
  }

  // Block the stop signals in every thread; main waits for them below.
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGINT);
  sigaddset(&stop, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stop, nullptr);
  signal(SIGPIPE, SIG_IGN);

  mg_init_library(MG_FEATURES_WEBSOCKET);
  const char* options[] = {"listening_ports", listen.c_str(), "document_root", www.c_str(), "num_threads", "64",
                           "enable_directory_listing", "no",
                           // A page only ever sends; an idle minute is not a dead page.
                           "websocket_timeout_ms", "3600000", nullptr};
  mg_callbacks callbacks{};
  Server server{link.get()};
  mg_context* ctx = mg_start(&callbacks, &server, options);
  if (!ctx) {
    std::cerr << "tovak_web: cannot listen on " << listen << "\n";
    return 1;
  }
  mg_set_websocket_handler(ctx, "/ws", onConnect, onReady, onData, onClose, &server);
  std::cout << "tovak_web: console on http://" << listen << "/ (robot at " << opts.address << ")" << std::endl;

  int sig = 0;
  sigwait(&stop, &sig);
  mg_stop(ctx);
  mg_exit_library();
  return 0;
}

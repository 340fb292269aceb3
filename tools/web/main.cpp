// tovak_web: the browser console of the robot. A client of the public gRPC
// API like tovakctl; it serves the page from files beside the binary and
// relays device streams to each page over one WebSocket.

#include <limits.h>
#include <netdb.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <memory>
#include <string>
#include <vector>

#include "link.h"
#include "server.h"
#include "session.h"

namespace {

const char* kUsage =
    "usage: tovak_web [options]\n"
    "  --address HOST:PORT     the robot's server (default localhost:50051)\n"
    "  --listen HOST:PORT      where the console serves the page (default 127.0.0.1:8080);\n"
    "                          any address but a loopback one needs --https-cert and --https-key\n"
    "  --https-cert FILE       serve the page and its socket over HTTPS with this certificate (PEM)\n"
    "  --https-key FILE        ... and this private key (PEM, unencrypted)\n"
    "  --allow-host NAME       a name or address the console is reached by, besides the listen\n"
    "                          address and the loopback names (repeatable)\n"
    "  --www DIR               the page's files (default: web/ beside the binary)\n"
    "  --timeout S             bound of every unary call (default 5)\n"
    "  --token-file FILE       the console's own token, for a console on the robot itself\n"
    "                          (loopback --listen only; the file must be mode 600)\n"
    "  --token TOKEN           the same on the command line (default: $TOVAK_TOKEN)\n"
    "  --tls-ca FILE           connect to the robot with TLS, trusting this CA (PEM)\n"
    "  --tls-cert FILE         client certificate (PEM), with --tls-key\n"
    "  --tls-key FILE          client private key (PEM)\n"
    "  --tls-server-name NAME  name to check in the server's certificate\n"
    "Pages present their user's own token (a login form when the robot asks for one); every\n"
    "call made for a page carries that page's token.\n";

std::string exeDir() {
  char buf[PATH_MAX];
  // readlink adds no terminator, so one byte is held back and the length n is used instead; on
  // failure the current directory stands in. /opt/x/bin/tovak_web yields /opt/x/bin.
  const ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n <= 0) return ".";
  std::string p(buf, static_cast<size_t>(n));
  return p.substr(0, p.find_last_of('/'));
}

// True when every address the host of HOST:PORT names is a loopback one.
bool loopbackListen(const std::string& listen) {
  // The last colon marks the port, so IPv6 literals survive: "[::1]:8080" gives host "::1" once
  // the brackets are stripped. An empty host, as in ":8080", counts as not loopback.
  const size_t colon = listen.rfind(':');
  if (colon == std::string::npos) return false;
  std::string host = listen.substr(0, colon);
  if (host.size() > 1 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  if (host.empty()) return false;
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* res = nullptr;
  // A name that does not resolve, or resolves to no address, is not loopback.
  if (getaddrinfo(host.c_str(), nullptr, &hints, &res) != 0) return false;
  bool all = res != nullptr;
  for (addrinfo* a = res; a; a = a->ai_next) {
    if (a->ai_family == AF_INET) {
      const auto* in = reinterpret_cast<const sockaddr_in*>(a->ai_addr);
      all &= (ntohl(in->sin_addr.s_addr) >> 24) == 127;
    } else if (a->ai_family == AF_INET6) {
      const auto* in6 = reinterpret_cast<const sockaddr_in6*>(a->ai_addr);
      // IPv6 accepts ::1, and IPv4-mapped addresses whose embedded IPv4 address starts with 127;
      // byte 12 is that address's first octet.
      all &= IN6_IS_ADDR_LOOPBACK(&in6->sin6_addr) ||
             (IN6_IS_ADDR_V4MAPPED(&in6->sin6_addr) && in6->sin6_addr.s6_addr[12] == 127);
    } else {
      all = false;
    }
  }
  freeaddrinfo(res);
  return all;
}

}  // namespace

int main(int argc, char** argv) {
  tovak_web::LinkOptions opts;
  tovak_web::ServerOptions server_opts;
  server_opts.www = exeDir() + "/web";
  std::string token_source;
  // An empty $TOVAK_TOKEN is ignored. --token replaces it, and --token-file, read after all
  // options, replaces both.
  if (const char* t = std::getenv("TOVAK_TOKEN"); t && *t) {
    opts.token = t;
    token_source = "$TOVAK_TOKEN";
  }
  std::string token_file;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--help" || a == "-h") {
      std::cout << kUsage;
      return 0;
    }
    std::string* target = nullptr;
    // Scratch targets for options whose value is checked after it is read; they are fresh each
    // round.
    std::string timeout, allow;
    if (a == "--address")
      target = &opts.address;
    else if (a == "--listen")
      target = &server_opts.listen;
    else if (a == "--www")
      target = &server_opts.www;
    else if (a == "--timeout")
      target = &timeout;
    else if (a == "--token")
      target = &opts.token;
    else if (a == "--token-file")
      target = &token_file;
    else if (a == "--https-cert")
      target = &server_opts.cert;
    else if (a == "--https-key")
      target = &server_opts.key;
    else if (a == "--allow-host")
      target = &allow;
    else if (a == "--tls-ca")
      target = &opts.tls_ca;
    else if (a == "--tls-cert")
      target = &opts.tls_cert;
    else if (a == "--tls-key")
      target = &opts.tls_key;
    else if (a == "--tls-server-name")
      target = &opts.tls_server_name;
    // An unknown option, or a known one given last with no value, ends the program with status 2.
    if (!target || i + 1 >= argc) {
      std::cerr << "tovak_web: " << (target ? "missing value for " : "unknown option ") << a << "\n" << kUsage;
      return 2;
    }
    *target = argv[++i];
    if (target == &opts.token) {
      token_source = "--token";
      // Out of ps's sight from here on (--token-file keeps it off the command line entirely).
      std::memset(argv[i], 0, std::strlen(argv[i]));
    } else if (target == &allow) {
      // Rejects values carrying a port, path or user part, such as "console.local:8080", unless
      // the value is a bracketed IPv6 literal like "[fe80::1]".
      if (allow.empty() || allow.find_first_of(" /:@") != std::string::npos) {
        if (!(allow.size() > 2 && allow.front() == '[' && allow.back() == ']')) {
          std::cerr << "tovak_web: --allow-host takes a host name or address without a port, not '" << allow << "'\n";
          return 2;
        }
      }
      server_opts.allow_hosts.push_back(allow);
    } else if (target == &timeout) {
      char* end = nullptr;
      opts.timeout_s = std::strtod(timeout.c_str(), &end);
      // The whole text must be a number with 0 < S <= 3600. "abc" leaves end at the start, and
      // "nan" fails the range test.
      if (!end || *end || !(opts.timeout_s > 0 && opts.timeout_s <= 3600)) {
        std::cerr << "tovak_web: --timeout needs a number of seconds from 0 to 3600, not '" << timeout << "'\n";
        return 2;
      }
    }
  }
  if (!token_file.empty()) {
    struct stat st;
    std::ifstream f(token_file);
    if (!f || stat(token_file.c_str(), &st) != 0) {
      std::cerr << "tovak_web: cannot read --token-file " << token_file << ": " << std::strerror(errno) << "\n";
      return 2;
    }
    // Any group or other permission bit is refused, so 644 fails while 600 and 400 pass.
    if (st.st_mode & 077) {
      std::cerr << "tovak_web: --token-file " << token_file << " is open to group or others: chmod 600 it\n";
      return 2;
    }
    std::getline(f, opts.token);
    while (!opts.token.empty() && (opts.token.back() == '\r' || opts.token.back() == ' ')) opts.token.pop_back();
    if (opts.token.empty()) {
      std::cerr << "tovak_web: --token-file " << token_file << " holds no token on its first line\n";
      return 2;
    }
    token_source = "--token-file";
  }

  // What the console may do depends on who can reach it.
  const bool loopback = loopbackListen(server_opts.listen);
  const bool https = !server_opts.cert.empty() || !server_opts.key.empty();
  // A console token goes to every page, so it is allowed only when every listen address is
  // loopback.
  if (!opts.token.empty() && !loopback) {
    std::cerr << "tovak_web: " << token_source << " gives every page the token's role, so it is only for a console "
              << "on the robot itself (--listen on a loopback address such as 127.0.0.1:8080); a console on the "
                 "network leaves the token out: each user logs in with their own\n";
    return 2;
  }
  // A listener reachable from the network must serve HTTPS.
  if (!loopback && !https) {
    std::cerr << "tovak_web: --listen " << server_opts.listen
              << " is reachable from the network: add --https-cert FILE --https-key FILE (docs/console.md), "
                 "or listen on 127.0.0.1 and reach the console through an SSH tunnel\n";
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
  // The mask is set before the server starts any threads, so they inherit it and the signals stay
  // pending for sigwait in main.
  pthread_sigmask(SIG_BLOCK, &stop, nullptr);
  // Writing to a socket the browser has closed then returns an error instead of ending the
  // process.
  signal(SIGPIPE, SIG_IGN);

  std::unique_ptr<tovak_web::WebServer> server;
  try {
    // Each page gets its own Session around the shared Link. link is captured by reference and
    // outlives the server, which is stopped before main returns.
    server = std::make_unique<tovak_web::WebServer>(server_opts, [&link](tovak_web::Page::Sender send) {
      return std::make_unique<tovak_web::Session>(*link, std::move(send));
    });
  } catch (const std::exception& e) {
    std::cerr << "tovak_web: " << e.what() << "\n";
    // A failed server start exits with status 2 when HTTPS was requested and 1 otherwise.
    return https ? 2 : 1;
  }
  std::cout << "tovak_web: console on " << (server->tls() ? "https" : "http") << "://" << server_opts.listen
            << "/ (robot at " << opts.address << ")" << std::endl;
  // Warns a network console that has no --allow-host, since it accepts only the loopback names and
  // the listen address as the page's host.
  if (!loopback && server_opts.allow_hosts.empty())
    std::cerr << "tovak_web: only the loopback names and the listen address are accepted as the page's host: "
                 "add --allow-host NAME for each name or address the robot is reached by"
              << std::endl;

  int sig = 0;
  // Blocks until SIGINT or SIGTERM arrives, then stops the server and exits 0.
  sigwait(&stop, &sig);
  server->stop();
  return 0;
}

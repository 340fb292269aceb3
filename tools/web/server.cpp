/*
 * Serves a fixed set of page files and one WebSocket endpoint over plain TCP or TLS, with one
 * detached thread per accepted connection. The constructor does four things before the accept
 * thread starts: it loads the page files into memory, collects the Host names it will accept, sets
 * up an optional TLS context and binds the listening socket. acceptLoop counts each new socket in
 * fds_ and connections_ under m_, then starts a small-stack thread running serve, which wraps the
 * descriptor in a Conn and calls serveRequest. serveRequest reads one request under a single
 * deadline and checks Host and Origin. It then either answers with a file or an error and closes,
 * or upgrades to a WebSocket and passes text messages to a Page from the factory in runWebSocket.
 * stop sets stopping_, shuts down every counted socket, wakes the accept loop through the wake_
 * pipe and waits on cv_ until connections_ reaches zero.
 */
#include "server.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/x509.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <pthread.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <fstream>
#include <iostream>
#include <sstream>
#include <stdexcept>

#include "websocket.h"

namespace tovak_web {

namespace {

using Clock = std::chrono::steady_clock;

// Limit on the request head, meaning the request line and headers up to the blank line;
// readRequest answers 431 beyond it.
constexpr size_t kMaxRequestBytes = 8192;
// A request with more header lines than this is answered with 431.
constexpr size_t kMaxHeaders = 64;
// Files larger than this are skipped when the folder is loaded, so they answer 404.
constexpr size_t kMaxFileBytes = 16 * 1024 * 1024;
// Connection threads parse at most one request or one bounded message at a
// time; this is plenty and keeps 512 idle sockets' stacks small.
constexpr size_t kThreadStack = 512 * 1024;

// Sent with every response: the page runs only its own files, talks only to
// its own origin, is never framed, and leaks no address in a Referer.
const char* const kSecurityHeaders =
    "Content-Security-Policy: default-src 'self'; connect-src 'self'; frame-ancestors 'none'; base-uri 'none'; "
    "form-action 'none'; object-src 'none'\r\n"
    "X-Frame-Options: DENY\r\n"
    "X-Content-Type-Options: nosniff\r\n"
    "Referrer-Policy: no-referrer\r\n"
    "Cache-Control: no-store\r\n";

// One line to standard error, whole: connection threads log at the same time.
void logLine(const std::string& line) {
  // A function-local static is initialised once, even with threads racing. The lock also covers
  // the flush from endl.
  static std::mutex m;
  std::lock_guard<std::mutex> l(m);
  std::cerr << line << std::endl;
}

// Rounds up, so a deadline 0.3 ms away gives 1 ms rather than a 0 ms spin. A passed deadline gives
// 0, so poll returns at once and never waits without limit.
int remainingMs(Clock::time_point deadline) {
  const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
  if (left <= 0) return 0;
  return left > INT_MAX ? INT_MAX : static_cast<int>(left);
}

std::string lower(std::string s) {
  // The cast to unsigned char is needed because tolower on a negative char is undefined.
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// Strips only spaces and tabs; an all-blank string gives "".
std::string trim(const std::string& s) {
  const size_t b = s.find_first_not_of(" \t");
  if (b == std::string::npos) return "";
  return s.substr(b, s.find_last_not_of(" \t") - b + 1);
}

// A client's text in a log line: quoted by the caller, escaped, bounded.
std::string printable(const std::string& s) {
  std::string out;
  // Keeps at most 200 bytes; a 500-byte value ends with "... (500 bytes)".
  for (size_t i = 0; i < s.size() && i < 200; ++i) {
    const auto c = static_cast<unsigned char>(s[i]);
    // Quotes and backslashes are escaped too, so a value cannot break out of the quotes the caller
    // puts around it. For example, a'b becomes a\x27b.
    if (c >= 0x20 && c < 0x7f && c != '\'' && c != '\\') {
      out.push_back(static_cast<char>(c));
    } else {
      // Five bytes hold "\x", two hex digits and the terminating NUL.
      char b[5];
      std::snprintf(b, sizeof b, "\\x%02x", c);
      out += b;
    }
  }
  if (s.size() > 200) out += "... (" + std::to_string(s.size()) + " bytes)";
  return out;
}

// True when a comma-separated header value holds the token (any case).
bool hasToken(const std::string& value, const std::string& token) {
  // Example: "keep-alive, Upgrade" holds "upgrade". Only the parts are lowered, so token must
  // already be lower case.
  std::stringstream ss(value);
  std::string part;
  while (std::getline(ss, part, ','))
    if (lower(trim(part)) == token) return true;
  return false;
}

std::string sslError() {
  // Takes the earliest queued error off this thread's OpenSSL error queue.
  const unsigned long e = ERR_get_error();
  if (!e) return "unknown TLS error";
  char buf[256];
  ERR_error_string_n(e, buf, sizeof buf);
  return buf;
}

// The extension is lowered, so "LOGO.PNG" matches. A name with no dot, or an unlisted extension,
// gives nullptr, and the constructor skips such files.
const char* contentType(const std::string& name) {
  const size_t dot = name.rfind('.');
  const std::string ext = dot == std::string::npos ? "" : lower(name.substr(dot + 1));
  if (ext == "html") return "text/html; charset=utf-8";
  if (ext == "js") return "text/javascript; charset=utf-8";
  if (ext == "css") return "text/css; charset=utf-8";
  if (ext == "png") return "image/png";
  if (ext == "svg") return "image/svg+xml";
  if (ext == "ico") return "image/x-icon";
  if (ext == "json") return "application/json";
  if (ext == "txt") return "text/plain; charset=utf-8";
  return nullptr;
}

// Statuses not listed get the reason "Error".
const char* reasonOf(int status) {
  switch (status) {
    case 200:
      return "OK";
    case 400:
      return "Bad Request";
    case 403:
      return "Forbidden";
    case 404:
      return "Not Found";
    case 405:
      return "Method Not Allowed";
    case 426:
      return "Upgrade Required";
    case 431:
      return "Request Header Fields Too Large";
    default:
      return "Error";
  }
}

// Splits "name:port" / "[v6]:port" / "name"; false when malformed.
bool splitHost(const std::string& host, std::string& name, std::string& port) {
  std::string rest;
  if (!host.empty() && host[0] == '[') {
    const size_t close = host.find(']');
    if (close == std::string::npos) return false;
    name = host.substr(0, close + 1);
    rest = host.substr(close + 1);
  } else {
    const size_t colon = host.find(':');
    name = host.substr(0, colon);
    rest = colon == std::string::npos ? "" : host.substr(colon);
  }
  if (name.empty()) return false;
  port.clear();
  if (rest.empty()) return true;
  if (rest[0] != ':' || rest.size() == 1 || rest.size() > 6) return false;
  port = rest.substr(1);
  return std::all_of(port.begin(), port.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// "host[:port]" in lower case without the scheme's default port.
std::string normalAuthority(const std::string& authority, const std::string& scheme) {
  std::string name, port;
  if (!splitHost(lower(authority), name, port)) return "";
  if (port.empty() || (scheme == "http" && port == "80") || (scheme == "https" && port == "443")) return name;
  return name + ":" + port;
}

}  // namespace

// One accepted socket: plain or TLS, non-blocking, every wait bounded.
struct WebServer::Conn {
  int fd;
  // Stays null on plain connections; every branch below tests it to pick recv/send or SSL calls.
  SSL* ssl = nullptr;
  std::mutex ssl_m;    // every call on ssl (reads and writes come from different threads)
  // Held across a whole message, waits included, so frames from different senders never
  // interleave.
  std::mutex write_m;  // one message at a time
  // Set once the socket loop ends; the page's send callback then refuses to write.
  std::atomic<bool> closing{false};
  // Set by breakOff; later writes fail at once and runWebSocket's loop stops.
  std::atomic<bool> broken{false};
  std::chrono::milliseconds write_timeout;

  // kEof is 0 and the others are negative, so callers treat "n <= 0" as "no bytes".
  static constexpr int kEof = 0, kError = -1, kTimeout = -2;

  Conn(int f, std::chrono::milliseconds wt) : fd(f), write_timeout(wt) {}
  // The SSL object is freed before the descriptor it was bound to is closed.
  ~Conn() {
    if (ssl) SSL_free(ssl);
    ::close(fd);
  }

  // On EINTR the wait is retried with the time left to the deadline. timedOut is set only on a
  // real timeout, so callers can tell it from a poll error. Any revents counts as ready, and the
  // next read or write then reports the error.
  static bool waitFor(int fd, short events, Clock::time_point deadline, bool& timedOut) {
    for (;;) {
      pollfd p{fd, events, 0};
      const int r = ::poll(&p, 1, remainingMs(deadline));
      if (r > 0) return true;
      if (r == 0) {
        timedOut = true;
        return false;
      }
      if (errno != EINTR) return false;
    }
  }

  // The socket is non-blocking, so SSL_accept keeps asking to wait for read or write; each wait
  // uses the shared request deadline. On failure ssl stays set and the destructor frees it.
  bool handshake(SSL_CTX* ctx, Clock::time_point deadline) {
    ssl = SSL_new(ctx);
    if (!ssl || SSL_set_fd(ssl, fd) != 1) return false;
    for (;;) {
      // Clearing the queue first means SSL_get_error sees only this call's failure.
      ERR_clear_error();
      const int r = SSL_accept(ssl);
      if (r == 1) return true;
      const int err = SSL_get_error(ssl, r);
      bool timedOut = false;
      if (err == SSL_ERROR_WANT_READ) {
        if (!waitFor(fd, POLLIN, deadline, timedOut)) return false;
      } else if (err == SSL_ERROR_WANT_WRITE) {
        if (!waitFor(fd, POLLOUT, deadline, timedOut)) return false;
      } else {
        return false;
      }
    }
  }

  // > 0 bytes read, kEof, kError or kTimeout (deadline passed, nothing read).
  int read(char* buf, size_t n, Clock::time_point deadline) {
    for (;;) {
      short wait;
      if (!ssl) {
        const ssize_t r = ::recv(fd, buf, n, 0);
        if (r > 0) return static_cast<int>(r);
        if (r == 0) return kEof;
        if (errno == EINTR) continue;
        if (errno != EAGAIN && errno != EWOULDBLOCK) return kError;
        wait = POLLIN;
      } else {
        int r, err;
        {
          // The lock covers only the call, not the poll, so a writer can use the session while
          // this reader waits.
          std::lock_guard<std::mutex> l(ssl_m);
          ERR_clear_error();
          // SSL_read takes an int length, so n is clamped.
          r = SSL_read(ssl, buf, static_cast<int>(std::min<size_t>(n, INT_MAX)));
          err = r > 0 ? SSL_ERROR_NONE : SSL_get_error(ssl, r);
        }
        if (r > 0) return r;
        if (err == SSL_ERROR_ZERO_RETURN) return kEof;
        if (err == SSL_ERROR_WANT_READ) {
          wait = POLLIN;
        } else if (err == SSL_ERROR_WANT_WRITE) {
          // A TLS read can need to send first, so it waits for the socket to be writable.
          wait = POLLOUT;
        } else {
          return kError;
        }
      }
      bool timedOut = false;
      if (!waitFor(fd, wait, deadline, timedOut)) return timedOut ? kTimeout : kError;
    }
  }

  // Writes all of it within write_timeout, or marks the connection broken
  // (a page that reads nothing must not hold the threads that send to it).
  bool write(const char* p, size_t n) {
    // The deadline below covers the whole message, not each chunk. A second sender blocks on this
    // lock for up to write_timeout.
    std::lock_guard<std::mutex> wl(write_m);
    if (broken.load()) return false;
    const auto deadline = Clock::now() + write_timeout;
    size_t off = 0;
    while (off < n) {
      short wait;
      if (!ssl) {
        // MSG_NOSIGNAL turns a closed peer into an EPIPE error instead of a SIGPIPE.
        const ssize_t r = ::send(fd, p + off, n - off, MSG_NOSIGNAL);
        if (r > 0) {
          off += static_cast<size_t>(r);
          continue;
        }
        if (r < 0 && errno == EINTR) continue;
        if (r < 0 && errno != EAGAIN && errno != EWOULDBLOCK) return breakOff();
        wait = POLLOUT;
      } else {
        int r, err;
        {
          std::lock_guard<std::mutex> l(ssl_m);
          ERR_clear_error();
          r = SSL_write(ssl, p + off, static_cast<int>(std::min<size_t>(n - off, INT_MAX)));
          err = r > 0 ? SSL_ERROR_NONE : SSL_get_error(ssl, r);
        }
        if (r > 0) {
          off += static_cast<size_t>(r);
          continue;
        }
        if (err == SSL_ERROR_WANT_WRITE) {
          wait = POLLOUT;
        } else if (err == SSL_ERROR_WANT_READ) {
          // A TLS write can need to receive first, so it waits for the socket to be readable.
          wait = POLLIN;
        } else {
          return breakOff();
        }
      }
      bool timedOut = false;
      if (!waitFor(fd, wait, deadline, timedOut)) return breakOff();
    }
    return true;
  }
  bool write(const std::string& s) { return write(s.data(), s.size()); }

  // Shutting down both directions makes a reader blocked in read see EOF or an error, which ends
  // runWebSocket's loop.
  bool breakOff() {
    broken = true;
    ::shutdown(fd, SHUT_RDWR);  // wakes the reader
    return false;
  }

  // After the last response: tell the peer, then read what it still sends
  // for a moment so the response is not lost to a reset.
  void finish() {
    // SSL_shutdown is skipped once the connection is broken, because the socket is already shut
    // down.
    if (ssl && !broken.load()) {
      std::lock_guard<std::mutex> l(ssl_m);
      ERR_clear_error();
      SSL_shutdown(ssl);
    }
    ::shutdown(fd, SHUT_WR);
    const auto deadline = Clock::now() + std::chrono::milliseconds(500);
    char buf[4096];
    for (;;) {
      const ssize_t r = ::recv(fd, buf, sizeof buf, 0);
      if (r > 0) continue;
      if (r == 0) return;
      if (errno == EINTR) continue;
      if (errno != EAGAIN && errno != EWOULDBLOCK) return;
      bool timedOut = false;
      if (!waitFor(fd, POLLIN, deadline, timedOut)) return;
    }
  }
};

struct WebServer::Request {
  std::string method, target, version;
  std::vector<std::pair<std::string, std::string>> headers;  // names in lower case

  // Returns the first match, or "" when absent, so an absent header and an empty one look alike.
  std::string header(const std::string& name) const {
    for (const auto& [k, v] : headers)
      if (k == name) return v;
    return "";
  }
  // Used to demand exactly one Host header.
  size_t count(const std::string& name) const {
    return static_cast<size_t>(std::count_if(headers.begin(), headers.end(), [&](const auto& h) { return h.first == name; }));
  }
};

namespace {

// 1: a request; Conn::kEof/kError/kTimeout: nothing to answer; else the
// HTTP status to answer with.
template <class C, class R>
int readRequest(C& c, Clock::time_point deadline, R& req, std::string& early) {
  std::string buf;
  char chunk[2048];
  size_t end;
  for (;;) {
    end = buf.find("\r\n\r\n");
    if (end != std::string::npos) break;
    if (buf.size() > kMaxRequestBytes) return 431;
    const int n = c.read(chunk, sizeof chunk, deadline);
    // A negative n is already kError or kTimeout and is passed through; 0 maps to kEof.
    if (n <= 0) return n == 0 ? C::kEof : n;
    buf.append(chunk, static_cast<size_t>(n));
  }
  if (end > kMaxRequestBytes) return 431;
  // Bytes after the blank line are kept in early; for a WebSocket they can already hold the first
  // frames.
  early = buf.substr(end + 4);
  // The cut keeps the CRLF of the last header line, so every line read below must end in '\r'; a
  // bare LF line gives 400.
  std::istringstream in(buf.substr(0, end + 2));
  std::string line;
  if (!std::getline(in, line) || line.empty() || line.back() != '\r') return 400;
  line.pop_back();
  // The target lies between the first and the last space. A line with only one space makes s1
  // equal s2 and gives 400.
  const size_t s1 = line.find(' '), s2 = line.rfind(' ');
  if (s1 == std::string::npos || s2 == s1) return 400;
  req.method = line.substr(0, s1);
  req.target = line.substr(s1 + 1, s2 - s1 - 1);
  req.version = line.substr(s2 + 1);
  if ((req.version != "HTTP/1.1" && req.version != "HTTP/1.0") || req.target.empty() || req.target[0] != '/')
    return 400;
  while (std::getline(in, line)) {
    if (line.empty() || line.back() != '\r') return 400;
    line.pop_back();
    if (line.empty()) break;
    if (line[0] == ' ' || line[0] == '\t') return 400;  // obsolete line folding
    const size_t colon = line.find(':');
    if (colon == std::string::npos || colon == 0) return 400;
    std::string name = lower(line.substr(0, colon));
    if (name.find_first_of(" \t") != std::string::npos) return 400;
    if (req.headers.size() >= kMaxHeaders) return 431;
    req.headers.emplace_back(std::move(name), trim(line.substr(colon + 1)));
  }
  // A missing or repeated Host header gives 400.
  if (req.count("host") != 1) return 400;
  return 1;
}

}  // namespace

WebServer::WebServer(ServerOptions opts, PageFactory factory) : opts_(std::move(opts)), factory_(std::move(factory)) {
  // The page's files, read once: nothing on disk is looked up per request.
  DIR* dir = ::opendir(opts_.www.c_str());
  if (!dir) throw std::runtime_error("cannot read the page's folder " + opts_.www + ": " + std::strerror(errno));
  while (dirent* e = ::readdir(dir)) {
    const std::string name = e->d_name;
    if (name.empty() || name[0] == '.' || !contentType(name)) continue;
    const std::string path = opts_.www + "/" + name;
    struct stat st;
    if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || static_cast<size_t>(st.st_size) > kMaxFileBytes)
      continue;
    std::ifstream f(path, std::ios::binary);
    std::ostringstream ss;
    ss << f.rdbuf();
    files_[name] = File{contentType(name), ss.str()};
  }
  ::closedir(dir);
  // "/" is served as index.html, so the folder must have one.
  if (!files_.count("index.html")) throw std::runtime_error("no index.html in " + opts_.www + " (use --www)");

  // Names the Host header may carry: the loopback ones, the listen address
  // unless it is a wildcard, and --allow-host.
  std::string lhost, lport;
  {
    const std::string& l = opts_.listen;
    // rfind splits at the last colon, so "[::1]:8080" gives host "[::1]" and port "8080".
    const size_t colon = l.rfind(':');
    if (colon == std::string::npos) throw std::runtime_error("--listen needs HOST:PORT, not '" + l + "'");
    lhost = l.substr(0, colon);
    lport = l.substr(colon + 1);
  }
  for (const char* n : {"localhost", "127.0.0.1", "[::1]"}) names_.insert(n);
  const std::string bare = lhost.size() > 1 && lhost.front() == '[' ? lhost.substr(1, lhost.size() - 2) : lhost;
  if (!bare.empty() && bare != "0.0.0.0" && bare != "::") names_.insert(lower(lhost));
  for (const auto& h : opts_.allow_hosts) names_.insert(lower(h));

  if (!opts_.cert.empty() || !opts_.key.empty()) {
    if (opts_.cert.empty() || opts_.key.empty()) throw std::runtime_error("--https-cert and --https-key go together");
    // Opening each path first turns a missing or unreadable file into an errno message before
    // OpenSSL is asked.
    for (const auto& [flag, path] : {std::pair{"--https-cert", opts_.cert}, std::pair{"--https-key", opts_.key}}) {
      std::ifstream f(path);
      if (!f) throw std::runtime_error(std::string("cannot read ") + flag + " " + path + ": " + std::strerror(errno));
    }
    ctx_ = SSL_CTX_new(TLS_server_method());
    if (!ctx_) throw std::runtime_error("cannot set up TLS: " + sslError());
    SSL_CTX_set_min_proto_version(ctx_, TLS1_2_VERSION);
    SSL_CTX_set_options(ctx_, SSL_OP_NO_RENEGOTIATION | SSL_OP_NO_COMPRESSION);
    // Partial writes let SSL_write return after part of the data, as the loop in Conn::write
    // expects. The moving buffer mode allows a retried call to pass another address for the same
    // bytes.
    SSL_CTX_set_mode(ctx_, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
    ERR_clear_error();
    if (SSL_CTX_use_certificate_chain_file(ctx_, opts_.cert.c_str()) != 1) {
      const std::string e = sslError();
      SSL_CTX_free(ctx_);
      throw std::runtime_error("--https-cert " + opts_.cert + " is not a PEM certificate (" + e + ")");
    }
    if (SSL_CTX_use_PrivateKey_file(ctx_, opts_.key.c_str(), SSL_FILETYPE_PEM) != 1) {
      // The reason is peeked before sslError removes an error from the queue.
      const bool mismatch = ERR_GET_REASON(ERR_peek_last_error()) == X509_R_KEY_VALUES_MISMATCH;
      const std::string e = sslError();
      SSL_CTX_free(ctx_);
      if (mismatch)
        throw std::runtime_error("--https-key " + opts_.key + " does not belong to the certificate in " + opts_.cert);
      throw std::runtime_error("--https-key " + opts_.key + " is not an unencrypted PEM private key (" + e + ")");
    }
    if (SSL_CTX_check_private_key(ctx_) != 1) {
      SSL_CTX_free(ctx_);
      throw std::runtime_error("--https-key " + opts_.key + " does not belong to the certificate in " + opts_.cert);
    }
  }

  // The listening socket.
  std::string host = lhost;
  // getaddrinfo takes an IPv6 literal without brackets. An empty host becomes nullptr, which with
  // AI_PASSIVE means the wildcard addresses.
  if (host.size() > 1 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_PASSIVE | AI_NUMERICSERV;
  addrinfo* res = nullptr;
  const int gai = ::getaddrinfo(host.empty() ? nullptr : host.c_str(), lport.c_str(), &hints, &res);
  if (gai != 0) {
    if (ctx_) SSL_CTX_free(ctx_);
    throw std::runtime_error("cannot listen on " + opts_.listen + ": " + gai_strerror(gai));
  }
  std::string err = "no address";
  // The first address that both binds and listens is used; err keeps the text of the last failure
  // for the message below.
  for (addrinfo* a = res; a; a = a->ai_next) {
    const int fd = ::socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK, a->ai_protocol);
    if (fd < 0) continue;
    const int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    if (::bind(fd, a->ai_addr, a->ai_addrlen) == 0 && ::listen(fd, 128) == 0) {
      listen_fd_ = fd;
      break;
    }
    err = std::strerror(errno);
    ::close(fd);
  }
  ::freeaddrinfo(res);
  if (listen_fd_ < 0) {
    if (ctx_) SSL_CTX_free(ctx_);
    throw std::runtime_error("cannot listen on " + opts_.listen + ": " + err);
  }
  // Reads back the bound port, so a listen port of 0 yields the port the kernel chose.
  sockaddr_storage ss{};
  socklen_t sl = sizeof ss;
  ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&ss), &sl);
  port_ = ntohs(ss.ss_family == AF_INET6 ? reinterpret_cast<sockaddr_in6*>(&ss)->sin6_port
                                         : reinterpret_cast<sockaddr_in*>(&ss)->sin_port);
  // stop writes one byte to wake_[1]; acceptLoop polls wake_[0] and ends on any event there.
  if (::pipe2(wake_, O_CLOEXEC) != 0) throw std::runtime_error("cannot make a pipe");
  // The thread starts last, after every member it reads has been set.
  accept_thread_ = std::thread([this] { acceptLoop(); });
}

WebServer::~WebServer() {
  // stop runs first, so no thread still uses listen_fd_, wake_ or ctx_ when they are released.
  stop();
  if (listen_fd_ >= 0) ::close(listen_fd_);
  for (int fd : wake_)
    if (fd >= 0) ::close(fd);
  if (ctx_) SSL_CTX_free(ctx_);
}

void WebServer::stop() {
  {
    std::lock_guard<std::mutex> l(m_);
    // A second call returns at once.
    if (stopping_) return;
    stopping_ = true;
    // Sockets are shut down, not closed, so blocked reads and polls return while each Conn still
    // owns its descriptor.
    for (int fd : fds_) ::shutdown(fd, SHUT_RDWR);
  }
  if (::write(wake_[1], "x", 1) < 0) {
    // The accept loop also sees stopping_ on its next wake-up.
  }
  // The accept thread is joined; connection threads are detached, so they are waited for through
  // connections_ and cv_.
  if (accept_thread_.joinable()) accept_thread_.join();
  std::unique_lock<std::mutex> l(m_);
  cv_.wait(l, [&] { return connections_.load() == 0; });
}

namespace {
// pthread_create takes a plain function pointer, so the server, descriptor and member to call
// travel in this heap object, which the new thread frees.
struct ThreadArg {
  WebServer* server;
  int fd;
  void (WebServer::*serve)(int);
};
}  // namespace

void WebServer::acceptLoop() {
  for (;;) {
    pollfd p[2] = {{listen_fd_, POLLIN, 0}, {wake_[0], POLLIN, 0}};
    // Waits without limit; only a new connection or the wake pipe ends the wait.
    if (::poll(p, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if (p[1].revents) return;
    // Accepted sockets are non-blocking, which every wait in Conn relies on.
    const int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd < 0) {
      // Out of descriptors: let the open connections finish first.
      if (errno == EMFILE || errno == ENFILE) std::this_thread::sleep_for(std::chrono::milliseconds(20));
      continue;
    }
    if (connections_.load() >= opts_.max_connections) {
      ::close(fd);
      warn("refused a connection: " + std::to_string(opts_.max_connections) + " connections are open");
      continue;
    }
    {
      std::lock_guard<std::mutex> l(m_);
      // stopping_ is tested under the same lock that adds to fds_. Either stop's shutdown loop
      // sees this socket, or this code sees stopping_.
      if (stopping_) {
        ::close(fd);
        return;
      }
      fds_.insert(fd);
      ++connections_;
    }
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    // Threads get a 512 KiB stack and are detached, so nothing joins them.
    pthread_attr_setstacksize(&attr, kThreadStack);
    pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
    auto* arg = new ThreadArg{this, fd, &WebServer::serve};
    pthread_t t;
    const int rc = pthread_create(
        &t, &attr,
        [](void* a) -> void* {
          std::unique_ptr<ThreadArg> arg(static_cast<ThreadArg*>(a));
          ((arg->server)->*(arg->serve))(arg->fd);
          return nullptr;
        },
        arg);
    pthread_attr_destroy(&attr);
    // Undoes the count and notifies, so stop does not wait for a thread that never started.
    if (rc != 0) {
      delete arg;
      std::lock_guard<std::mutex> l(m_);
      fds_.erase(fd);
      ::close(fd);
      --connections_;
      cv_.notify_all();
    }
  }
}

void WebServer::serve(int fd) {
  {
    // The lock below is released before c is destroyed. The descriptor is therefore taken out of
    // fds_ first, then closed, and only then is connections_ lowered, so stop waits until every
    // descriptor is closed.
    auto c = std::make_unique<Conn>(fd, opts_.write_timeout);
    try {
      serveRequest(*c);
    } catch (const std::exception& e) {
      warn(std::string("a connection failed: ") + e.what());
    }
    std::lock_guard<std::mutex> l(m_);
    fds_.erase(fd);  // before the descriptor is closed and its number reused
  }
  std::lock_guard<std::mutex> l(m_);
  --connections_;
  cv_.notify_all();
}

namespace {

// Every response closes the connection. For HEAD, Content-Length still gives the body's size
// although the body is left out. extra must be whole header lines ending in "\r\n".
std::string response(int status, const std::string& type, const std::string& body, const std::string& extra = "",
                     bool head = false) {
  std::string r = "HTTP/1.1 " + std::to_string(status) + " " + reasonOf(status) + "\r\n";
  r += "Content-Type: " + type + "\r\n";
  r += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  r += "Connection: close\r\n";
  r += kSecurityHeaders;
  r += extra;
  r += "\r\n";
  if (!head) r += body;
  return r;
}

// Example: errorResponse(404, "no such file") has the body "404 Not Found: no such file\n".
std::string errorResponse(int status, const std::string& text, const std::string& extra = "") {
  return response(status, "text/plain; charset=utf-8", std::to_string(status) + " " + reasonOf(status) + ": " + text + "\n",
                  extra);
}

}  // namespace

void WebServer::refuse(Conn& c, int status, const std::string& what) {
  // The log gets the detailed reason; the client gets only the fixed text below.
  warn("WARNING: refused " + what);
  c.write(errorResponse(status, "not the console's own origin or name"));
  c.finish();
}

// Prints at most one line per second and counts the others. With lines at 0, 0.2, 0.5 and 1.3 s,
// the first is printed, two are counted, and the last is printed with "(and 2 more ...)".
// last_warn_ moves only when a line is printed.
void WebServer::warn(const std::string& line) {
  std::lock_guard<std::mutex> l(warn_m_);
  const auto now = Clock::now();
  if (now - last_warn_ < std::chrono::seconds(1)) {
    ++suppressed_;
    return;
  }
  logLine("tovak_web: " + line +
          (suppressed_ ? " (and " + std::to_string(suppressed_) + " more such lines in the last second(s))" : ""));
  last_warn_ = now;
  suppressed_ = 0;
}

bool WebServer::hostAllowed(const std::string& host) const {
  std::string name, port;
  // Only the name is compared, so "localhost:9999" passes on any listen port.
  return splitHost(lower(host), name, port) && names_.count(name) > 0;
}

bool WebServer::originAllowed(const std::string& origin, const std::string& host) const {
  const size_t sep = origin.find("://");
  if (sep == std::string::npos) return false;
  const std::string scheme = lower(origin.substr(0, sep));
  const std::string authority = origin.substr(sep + 3);
  if (authority.empty() || authority.find_first_of("/?#@") != std::string::npos) return false;
  const std::string own = tls() ? "https" : "http";
  if (scheme == own) {
    const std::string a = normalAuthority(authority, scheme);
    return !a.empty() && a == normalAuthority(host, scheme);
  }
  // Behind a reverse proxy that ends TLS the page's scheme is not ours; the
  // names given with --allow-host are the ones such a proxy passes on.
  if (scheme != "http" && scheme != "https") return false;
  std::string name, port;
  if (!splitHost(lower(host), name, port)) return false;
  bool allowed = false;
  for (const auto& h : opts_.allow_hosts) allowed |= lower(h) == name;
  const std::string a = normalAuthority(authority, scheme);
  return allowed && !a.empty() && a == normalAuthority(host, scheme);
}

void WebServer::serveRequest(Conn& c) {
  // One deadline covers the TLS handshake and reading the whole request head.
  const auto deadline = Clock::now() + opts_.request_timeout;
  if (ctx_ && !c.handshake(ctx_, deadline)) return;
  Request req;
  std::string early;
  const int st = readRequest(c, deadline, req, early);
  // Nothing is answered on EOF, error or timeout; the Conn destructor closes the socket.
  if (st == Conn::kEof || st == Conn::kError || st == Conn::kTimeout) return;
  if (st != 1) {
    c.write(errorResponse(st, "malformed request"));
    c.finish();
    return;
  }
  const std::string host = req.header("host");
  if (!hostAllowed(host)) {
    refuse(c, 403, "a request for host '" + printable(host) + "': not one of the console's names (add --allow-host NAME)");
    return;
  }
  const std::string path = req.target.substr(0, req.target.find('?'));
  const std::string origin = req.header("origin");

  // The checks run in a fixed order: method, upgrade tokens, Origin, version and key. Unlike file
  // requests, a socket must carry an Origin header.
  if (path == "/ws") {
    if (req.method != "GET") {
      c.write(errorResponse(405, "the socket is opened with GET", "Allow: GET\r\n"));
      c.finish();
      return;
    }
    if (!hasToken(req.header("upgrade"), "websocket") || !hasToken(req.header("connection"), "upgrade")) {
      c.write(errorResponse(426, "a WebSocket upgrade is expected here", "Upgrade: websocket\r\n"));
      c.finish();
      return;
    }
    if (origin.empty() || !originAllowed(origin, host)) {
      refuse(c, 403,
             "a WebSocket from origin '" + printable(origin) + "' (host '" + printable(host) +
                 "'): not the page's own origin");
      return;
    }
    if (req.header("sec-websocket-version") != "13") {
      c.write(errorResponse(426, "WebSocket version 13 is required", "Sec-WebSocket-Version: 13\r\n"));
      c.finish();
      return;
    }
    const std::string key = req.header("sec-websocket-key");
    if (!ws::validKey(key)) {
      c.write(errorResponse(400, "bad Sec-WebSocket-Key"));
      c.finish();
      return;
    }
    c.write("HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Accept: " +
            ws::acceptKey(key) + "\r\n\r\n");
    // The page limit is checked after the 101, so the refusal can be a WebSocket close frame the
    // page can show. With max_pages 2, a third page sees 2, is refused, and the count drops back
    // to 2.
    if (pages_.fetch_add(1) >= opts_.max_pages) {
      --pages_;
      const std::string why =
          "the console serves " + std::to_string(opts_.max_pages) + " pages at most: close one and reload";
      warn("refused a page: " + std::to_string(opts_.max_pages) + " pages are open");
      c.write(ws::encodeClose(ws::kTryAgainLater, why));
      c.finish();
      return;
    }
    // pages_ is lowered on every exit path; the exception then goes on to serve's handler.
    try {
      runWebSocket(c, early);
    } catch (...) {
      --pages_;
      throw;
    }
    --pages_;
    return;
  }

  if (req.method != "GET" && req.method != "HEAD") {
    c.write(errorResponse(405, "only GET and HEAD", "Allow: GET, HEAD\r\n"));
    c.finish();
    return;
  }
  // File requests without an Origin header are served.
  if (!origin.empty() && !originAllowed(origin, host)) {
    refuse(c, 403,
           "a request from origin '" + printable(origin) + "' (host '" + printable(host) + "'): not the page's own origin");
    return;
  }
  // "/app.js" looks up "app.js". "/a/b" looks up "a/b", which never matches a loaded name, and
  // gives 404.
  const std::string name = path == "/" ? "index.html" : path.substr(1);
  const auto it = files_.find(name);
  if (it == files_.end()) {
    c.write(errorResponse(404, "no such file"));
  } else {
    c.write(response(200, it->second.type, it->second.body, "", req.method == "HEAD"));
  }
  c.finish();
}

void WebServer::runWebSocket(Conn& c, const std::string& early) {
  const int one = 1;
  ::setsockopt(c.fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  Conn* conn = &c;
  // The page sends through this callback, which writes under Conn's locks. It returns false once
  // closing is set or the connection is broken.
  std::unique_ptr<Page> page = factory_([conn](bool binary, const char* data, size_t size) {
    if (conn->closing.load()) return false;
    return conn->write(ws::encodeFrame(binary ? ws::kBinary : ws::kText, data, size));
  });
  logLine("tovak_web: page connected");

  ws::Decoder dec(opts_.max_message);
  std::vector<ws::Event> events;
  const auto opened = Clock::now();
  auto lastRecv = opened;
  auto messageStart = opened;
  bool pinged = false;
  uint16_t closeCode = 0;
  std::string closeReason;
  bool peerClosed = false;
  uint16_t peerCode = 0;

  // Handles one chunk of bytes; false when the socket is to close.
  auto take = [&](const char* data, size_t n) {
    // messageStart is set in the chunk where a message begins, so message_timeout counts from that
    // chunk's arrival.
    const bool wasMid = dec.midMessage();
    events.clear();
    dec.feed(data, n, events);
    if (dec.midMessage() && !wasMid) messageStart = Clock::now();
    for (auto& e : events) {
      switch (e.kind) {
        case ws::Event::kMessage:
          // Any binary message closes the socket with kUnsupportedData.
          if (e.binary) {
            closeCode = ws::kUnsupportedData;
            closeReason = "binary messages are not understood";
            return false;
          }
          page->onMessage(e.payload);
          break;
        case ws::Event::kPing:
          c.write(ws::encodeFrame(ws::kPong, e.payload.data(), e.payload.size()));
          break;
        case ws::Event::kPong:
          break;
        case ws::Event::kClose:
          // The reply to the peer's close is written after the loop.
          peerClosed = true;
          peerCode = e.code;
          return false;
        case ws::Event::kError:
          closeCode = e.code;
          closeReason = e.payload;
          return false;
      }
    }
    return true;
  };

  // Bytes that came with the upgrade request are decoded before the socket is read.
  bool open = early.empty() || take(early.data(), early.size());
  char buf[16384];
  while (open && !c.broken.load()) {
    // The deadline is the earliest of three times: the ping or close timer since the last received
    // bytes, the login limit while not logged in, and the message limit while mid-message.
    // close_after also counts from lastRecv. With ping_after 20 s and close_after 30 s, silence
    // sends a ping at 20 s and closes at 30 s.
    auto deadline = lastRecv + (pinged ? opts_.close_after : opts_.ping_after);
    if (!page->loggedIn()) deadline = std::min(deadline, opened + opts_.login_timeout);
    if (dec.midMessage()) deadline = std::min(deadline, messageStart + opts_.message_timeout);
    const int n = c.read(buf, sizeof buf, deadline);
    if (n == Conn::kTimeout) {
      const auto now = Clock::now();
      if (!page->loggedIn() && now >= opened + opts_.login_timeout) {
        closeCode = ws::kPolicyViolation;
        closeReason = "no token the robot accepts within " +
                      std::to_string(opts_.login_timeout.count() / 1000) + " s";
        break;
      }
      if (dec.midMessage() && now >= messageStart + opts_.message_timeout) {
        closeCode = ws::kPolicyViolation;
        closeReason = "message not completed within " + std::to_string(opts_.message_timeout.count() / 1000) + " s";
        break;
      }
      if (pinged && now >= lastRecv + opts_.close_after) {
        closeCode = ws::kGoingAway;
        closeReason = "no answer to ping";
        break;
      }
      if (!pinged && now >= lastRecv + opts_.ping_after) {
        c.write(ws::encodeFrame(ws::kPing, "", 0));
        pinged = true;
      }
      // When no limit has passed yet, such as after sending a ping, the loop recomputes the
      // deadline and reads again.
      continue;
    }
    // EOF or a read error ends the loop without a close frame.
    if (n <= 0) break;
    // Any received bytes reset the ping timer, not only a pong.
    lastRecv = Clock::now();
    pinged = false;
    open = take(buf, static_cast<size_t>(n));
  }

  if (closeCode) {
    warn("closing a page's socket (" + std::to_string(closeCode) + "): " + closeReason);
    c.write(ws::encodeClose(closeCode, closeReason));
  } else if (peerClosed) {
    // 1005 is the WebSocket code for a close with no status, and it is answered with kNormal; any
    // other code is echoed.
    c.write(ws::encodeClose(peerCode == 1005 ? uint16_t{ws::kNormal} : peerCode, ""));
  }
  // Set before page->close, so sends the page makes while closing return false instead of
  // following the close frame.
  c.closing = true;
  // Read before close, which may end the streams.
  const size_t streams = page->openStreams();
  page->close();
  page.reset();
  c.finish();
  logLine("tovak_web: page closed, " + std::to_string(streams) + " device stream(s) ended");
}

}  // namespace tovak_web

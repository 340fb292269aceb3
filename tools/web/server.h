#pragma once

// The console's own HTTP/1.1 and WebSocket server, plain or TLS (OpenSSL).
// It serves the page's few files from memory and one WebSocket per page at
// /ws, and it decides before anything acts: the Host must be one of the
// console's names and a WebSocket's Origin the page's own; every socket has
// a deadline for its request, every WebSocket is pinged when silent, and the
// number of pages and connections is bounded.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

typedef struct ssl_ctx_st SSL_CTX;

namespace tovak_web {

// What the server needs of a page (the Session).
class Page {
 public:
  // Sends one WebSocket message (text or binary); false once the page is gone.
  using Sender = std::function<bool(bool binary, const char* data, size_t size)>;
  virtual ~Page() = default;
  virtual void onMessage(const std::string& text) = 0;
  // True once the page presented a token the robot accepted.
  virtual bool loggedIn() const = 0;
  // Ends the page's calls and streams; the sender is not used afterwards.
  virtual void close() = 0;
  virtual size_t openStreams() = 0;
};
using PageFactory = std::function<std::unique_ptr<Page>(Page::Sender)>;

struct ServerOptions {
  std::string listen = "127.0.0.1:8080";  // HOST:PORT, [V6]:PORT
  std::string www;                        // the page's files (read at start)
  std::string cert, key;                  // HTTPS when both are set (PEM)
  std::vector<std::string> allow_hosts;   // names accepted in Host besides the loopback ones
  size_t max_pages = 32;
  size_t max_connections = 512;
  size_t max_message = 64 * 1024;
  std::chrono::milliseconds request_timeout{5000};  // TLS handshake and HTTP request
  std::chrono::milliseconds login_timeout{10000};   // from the WebSocket's opening to a token the robot accepted
  std::chrono::milliseconds ping_after{10000};      // silence before a ping
  std::chrono::milliseconds close_after{30000};     // silence before the socket is closed
  std::chrono::milliseconds message_timeout{10000}; // from a message's first byte to its last
  std::chrono::milliseconds write_timeout{10000};   // a page that reads nothing for this long is dropped
};

class WebServer {
 public:
  // Throws std::runtime_error with a one-line reason (unreadable file, key
  // not matching the certificate, address in use, no index.html).
  WebServer(ServerOptions opts, PageFactory factory);
  ~WebServer();
  WebServer(const WebServer&) = delete;
  WebServer& operator=(const WebServer&) = delete;

  // Closes every connection and waits for their threads.
  void stop();
  bool tls() const { return ctx_ != nullptr; }
  int port() const { return port_; }
  size_t pages() const { return pages_.load(); }
  size_t connections() const { return connections_.load(); }

 private:
  struct File {
    std::string type;
    std::string body;
  };
  struct Conn;
  struct Request;

  void acceptLoop();
  void serve(int fd);
  void serveRequest(Conn& c);
  void runWebSocket(Conn& c, const std::string& early);
  bool hostAllowed(const std::string& host) const;
  bool originAllowed(const std::string& origin, const std::string& host) const;
  void refuse(Conn& c, int status, const std::string& what);
  void warn(const std::string& line);

  ServerOptions opts_;
  PageFactory factory_;
  SSL_CTX* ctx_ = nullptr;
  std::map<std::string, File> files_;
  std::set<std::string> names_;  // lower case, without port
  int listen_fd_ = -1;
  int port_ = 0;
  int wake_[2] = {-1, -1};
  std::thread accept_thread_;

  std::mutex m_;
  std::condition_variable cv_;
  std::set<int> fds_;  // open connections, shut down by stop()
  bool stopping_ = false;
  std::atomic<size_t> connections_{0};
  std::atomic<size_t> pages_{0};

  std::mutex warn_m_;
  std::chrono::steady_clock::time_point last_warn_{};
  size_t suppressed_ = 0;
};

}  // namespace tovak_web

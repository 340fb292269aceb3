#pragma once

// The connection, the response checks and the output helpers every call of
// tovakctl shares.

#include <grpcpp/grpcpp.h>

#include <google/protobuf/message.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <type_traits>
#include <vector>

#include "cli.h"
#include "common/client/client_core.h"
#include "tovak/api/common.pb.h"

namespace tovakctl {

namespace client = tovak::client;

// Settings from the global options, and the channel built from them.
class Context {
 public:
  std::string address = "localhost:50051";
  double timeout_s = 5.0;
  bool json = false;
  std::string command_line;  // as typed, for the files a call writes (recordings)
  // Credentials. TLS is used when any of the tls_ settings is given.
  std::string token;     // sent as "authorization: Bearer <token>"
  std::string tls_ca;    // PEM file of the CA that signed the server's certificate
  std::string tls_cert;  // client certificate and key for mutual TLS
  std::string tls_key;
  std::string tls_server_name;  // name to expect in the server's certificate
  client::TlsFiles tlsFiles() const { return {tls_ca, tls_cert, tls_key, tls_server_name}; }

  // The channel, connected: waits at most the timeout for the connection and
  // throws Unreachable (address and reason) when it does not come up.
  std::shared_ptr<grpc::Channel> channel();
  // Applies the per-call deadline of unary calls, and the token.
  void prepare(grpc::ClientContext& c) const;
  // Adds the token (if any) to a call; streams, which have no deadline, call
  // this instead of prepare.
  void authorize(grpc::ClientContext& c) const;
  std::chrono::system_clock::time_point deadline() const;

 private:
  std::shared_ptr<grpc::Channel> channel_;
  std::string unreachableReason();
};

// Turns a finished call's status into the right error: UNAVAILABLE means the
// server went away (exit 3), anything else not OK is a failed call (exit 2).
// A call the server refused says whether the token or the role was at fault.
void checkStatus(const grpc::Status& st, const std::string& rpc, bool cancelled_by_us = false);

// One line of JSON in protobuf's mapping, field names as in the schema and
// default values included, so a script sees success=false and zeros.
void printJson(const google::protobuf::Message& m);

// Runs one unary call and checks it: a non-OK status or a feedback header
// with success=false throws CallFailed with the server's text; with --json
// the response (also a failed one) is printed as one JSON object. Returns
// true when the caller should print the human form.
template <class Resp, class Fn>
bool unary(Context& ctx, const std::string& rpc, Resp& resp, Fn&& fn) {
  auto ch = ctx.channel();
  (void)ch;
  grpc::ClientContext c;
  ctx.prepare(c);
  const grpc::Status st = fn(&c, &resp);
  checkStatus(st, rpc);
  const tovak::api::CommandHeader_Feedback* h = client::feedbackOf(resp);
  if (ctx.json) printJson(resp);
  if (h && !h->success()) throw CallFailed(rpc + " failed: " + h->error_message());
  return !ctx.json;
}

// The same for `method` of the generated stub `Stub`, called with `req` on a
// stub of its own.
template <class Stub, class Req, class Resp>
bool unary(Context& ctx, const std::string& rpc, Resp& resp,
           grpc::Status (Stub::*method)(grpc::ClientContext*, const Req&, Resp*), const Req& req) {
  Stub stub(ctx.channel());
  return unary(ctx, rpc, resp, [&](grpc::ClientContext* c, Resp* out) { return (stub.*method)(c, req, out); });
}

// Prints "ok" (human form) for calls whose answer is only the header.
void printOk(const Context& ctx, const std::string& what);

// An aligned text table; numeric columns are right-aligned.
class Table {
 public:
  explicit Table(std::vector<std::string> headers, std::vector<bool> right = {});
  void row(std::vector<std::string> cells);
  void print(std::ostream& os) const;

 private:
  std::vector<std::string> headers_;
  std::vector<bool> right_;
  std::vector<std::vector<std::string>> rows_;
};

// printf-style formatting into a std::string.
std::string fmt(const char* f, ...) __attribute__((format(printf, 1, 2)));
std::string humanBytes(double bytes);

// Ctrl-C handling for long-running calls: while an Interrupt is alive the
// first SIGINT sets a flag (a second one kills the process as usual), and
// cancel() is called once, from a watcher thread, when the flag is set or
// the optional deadline passes.
class Interrupt {
 public:
  explicit Interrupt(std::function<void()> cancel,
                     std::chrono::steady_clock::time_point deadline = std::chrono::steady_clock::time_point::max());
  ~Interrupt();
  Interrupt(const Interrupt&) = delete;
  Interrupt& operator=(const Interrupt&) = delete;

  bool interrupted() const;  // Ctrl-C was pressed
  bool expired() const;      // the deadline passed
  // Cancels now (for example after the requested number of frames).
  void cancelNow();
  bool cancelled() const { return cancelled_.load(); }
  // Sleeps until `t`, returning early (false) when cancelled.
  bool sleepUntil(std::chrono::steady_clock::time_point t);

 private:
  void watch();
  std::function<void()> cancel_;
  std::chrono::steady_clock::time_point deadline_;
  std::atomic<bool> cancelled_{false};
  std::atomic<bool> expired_{false};
  bool stop_ = false;
  std::mutex m_;
  std::condition_variable cv_;
  std::thread watcher_;
};

// True when the stream is a terminal (live progress lines, heat maps).
bool isTerminal(int fd);

}  // namespace tovakctl

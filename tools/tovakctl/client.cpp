/*
 * Connects the tool to the HlcService over gRPC and formats what it prints. Context::channel
 * builds the channel once, records the transport and whether a token was given in file-level
 * globals, and waits for a connection. A failed wait becomes Unreachable, with a probed reason.
 * checkStatus later uses those globals to map each call's gRPC status onto Unreachable or
 * CallFailed. Output helpers render JSON, aligned tables and printf-style strings. Interrupt
 * couples a SIGINT flag and a deadline to a watcher thread that runs a cancel callback once, and
 * it also offers an interruptible sleep.
 */
#include "client.h"

#include <google/protobuf/util/json_util.h>
#include <unistd.h>

#include <csignal>
#include <cstdarg>
#include <cstdio>
#include <iostream>

#include "tovak/api/hlc_service.grpc.pb.h"

namespace tovakctl {

namespace {

// How the channel talks to the server, for the failure lines of checkStatus:
// set once by Context::channel() before any call is made.
std::string g_transport = "plain text";
// Lets an UNAUTHENTICATED answer suggest --token only when no token was configured.
bool g_has_token = false;

// The channel's settings with the PEM files read, a file that cannot be read
// named by its option.
client::ChannelOptions channelOptions(const Context& ctx) {
  try {
    return client::channelOptions(ctx.address, ctx.tlsFiles());
  } catch (const client::UnreadableFile& e) {
    // e.which indexes this table, so the order must stay CA, certificate, key.
    static const char* const kOption[] = {"--tls-ca", "--tls-cert", "--tls-key"};
    throw LocalError(std::string("cannot read ") + kOption[e.which] + " file '" + e.path + "'");
  }
}

// Names TLS as the refusing side when the connection failed in the handshake.
std::string explainConnectFailure(const std::string& reason) {
  // "andshake" matches both "handshake" and "Handshake"; any fragment found marks the whole reason
  // as a TLS failure.
  for (const char* tls_text : {"andshake", "SSL", "certificate", "Peer name"}) {
    if (reason.find(tls_text) != std::string::npos) return "TLS handshake failed: " + reason;
  }
  // A TLS server hangs up on a plain-text client, and a server that wants a
  // client certificate hangs up on a client without one.
  if (reason.find("Socket closed") != std::string::npos) {
    // Only the exact transport texts "plain text" and "TLS" get a hint; any other transport keeps
    // the bare reason.
    if (g_transport == "plain text") return reason + " (does the server require TLS? see --tls-ca)";
    if (g_transport == "TLS")
      return reason + " (TLS refused: does the server require a client certificate? see --tls-cert/--tls-key)";
  }
  return reason;
}

std::atomic<bool> g_sigint{false};
// Storing to a lock-free atomic is permitted inside a signal handler, and that store is all
// onSigint does.
static_assert(std::atomic<bool>::is_always_lock_free, "the SIGINT flag must be usable from a signal handler");

// The handler only sets the flag; the watcher thread and sleepUntil turn it into cancellation.
extern "C" void onSigint(int) { g_sigint.store(true); }

const char* stateName(grpc_connectivity_state s) {
  switch (s) {
    case GRPC_CHANNEL_IDLE:
      return "idle";
    case GRPC_CHANNEL_CONNECTING:
      return "still connecting";
    case GRPC_CHANNEL_READY:
      return "ready";
    case GRPC_CHANNEL_TRANSIENT_FAILURE:
      return "connection failed";
    case GRPC_CHANNEL_SHUTDOWN:
      return "shut down";
  }
  // Fallback for a state outside the five listed.
  return "unknown state";
}

}  // namespace

std::chrono::system_clock::time_point Context::deadline() const { return client::deadlineIn(timeout_s); }

void Context::prepare(grpc::ClientContext& c) const { client::prepareUnary(c, token, timeout_s); }

void Context::authorize(grpc::ClientContext& c) const { client::authorize(c, token); }

std::shared_ptr<grpc::Channel> Context::channel() {
  // The channel is created once per Context. channel_ is already set when Unreachable is thrown,
  // so a later call returns it without waiting again.
  if (channel_) return channel_;
  const client::ChannelOptions options = channelOptions(*this);
  // The globals are set before connecting so that the failure line below and every later
  // checkStatus name the right transport.
  g_transport = client::transportName(options);
  g_has_token = !token.empty();
  auto ch = client::makeChannel(options);
  // Stored before the wait because unreachableReason reads channel_.
  channel_ = ch;
  // WaitForConnected blocks until the channel is ready or the deadline passes, so an unreachable
  // server costs the full timeout.
  if (!ch->WaitForConnected(deadline())) {
    throw Unreachable("cannot reach " + address + " over " + g_transport + ": " +
                      explainConnectFailure(unreachableReason()));
  }
  return ch;
}

// gRPC keeps the cause of a failed connection attempt in the status of a call
// that does not wait for the channel: one short probe fetches that text.
std::string Context::unreachableReason() {
  // GetState(false) reads the state without starting a new connection attempt.
  const auto state = channel_->GetState(false);
  // %g keeps whole seconds short: a timeout of 5 gives "no connection within 5 s".
  const std::string waited = fmt("no connection within %g s", timeout_s);
  // Only TRANSIENT_FAILURE carries a cause worth probing; other states just add their name, e.g.
  // "(still connecting)".
  if (state != GRPC_CHANNEL_TRANSIENT_FAILURE) return waited + " (" + stateName(state) + ")";
  tovak::api::HlcService::Stub stub(channel_);
  grpc::ClientContext c;
  // Without wait-for-ready the call fails at once with the channel's last connection error instead
  // of queueing; the 250 ms deadline bounds it in any case.
  c.set_wait_for_ready(false);
  authorize(c);
  c.set_deadline(std::chrono::system_clock::now() + std::chrono::milliseconds(250));
  tovak::api::Touch_Request req;
  tovak::api::Touch_Response resp;
  const grpc::Status st = stub.touch(&c, req, &resp);
  // A probe that succeeds, or fails without text, falls back to the timeout message.
  if (st.ok() || st.error_message().empty()) return waited;
  return st.error_message();
}

void checkStatus(const grpc::Status& st, const std::string& rpc, bool cancelled_by_us) {
  if (st.ok()) return;
  // A call cancelled through Interrupt ends with CANCELLED; when the caller says it cancelled,
  // that counts as a normal end.
  if (cancelled_by_us && st.error_code() == grpc::StatusCode::CANCELLED) return;
  // UNAVAILABLE counts as the server being unreachable. Every other code, deadline and auth
  // failures included, becomes CallFailed.
  switch (st.error_code()) {
    case grpc::StatusCode::UNAVAILABLE:
      throw Unreachable(rpc + ": server unavailable over " + g_transport + ": " + st.error_message());
    case grpc::StatusCode::UNAUTHENTICATED:
      throw CallFailed(rpc + " refused by the server (token): " + st.error_message() +
                       (g_has_token ? "" : "; pass --token or set TOVAK_TOKEN"));
    case grpc::StatusCode::PERMISSION_DENIED:
      throw CallFailed(rpc + " refused by the server (role): " + st.error_message());
    case grpc::StatusCode::DEADLINE_EXCEEDED:
      throw CallFailed(rpc + " failed: no answer within the timeout (" + st.error_message() + ")");
    case grpc::StatusCode::UNIMPLEMENTED:
      throw CallFailed(rpc + " failed: the server does not implement it (" + st.error_message() + ")");
    default:
      throw CallFailed(rpc + " failed: " + st.error_message());
  }
}

void printJson(const google::protobuf::Message& m) {
  google::protobuf::util::JsonPrintOptions o;
  // Fields at default values are printed too, and the .proto field names are kept instead of
  // lowerCamelCase, so scripts always see the same keys.
  o.always_print_primitive_fields = true;
  o.preserve_proto_field_names = true;
  std::string s;
  const auto st = google::protobuf::util::MessageToJsonString(m, &s, o);
  if (!st.ok()) throw LocalError("cannot render JSON: " + std::string(st.message()));
  // Flushed per message, so a reader on a pipe gets each object as soon as it is printed.
  std::cout << s << '\n' << std::flush;
}

void printOk(const Context& ctx, const std::string& what) {
  // Silent in JSON mode, so stdout carries only the JSON output.
  if (!ctx.json) std::cout << what << '\n';
}

Table::Table(std::vector<std::string> headers, std::vector<bool> right)
    : headers_(std::move(headers)), right_(std::move(right)) {
  // Columns missing from right default to left alignment.
  right_.resize(headers_.size(), false);
}

void Table::row(std::vector<std::string> cells) {
  // Short rows get empty cells and long ones are cut, so every row has one cell per header, which
  // print relies on when indexing r[i].
  cells.resize(headers_.size());
  rows_.push_back(std::move(cells));
}

void Table::print(std::ostream& os) const {
  std::vector<size_t> w(headers_.size());
  for (size_t i = 0; i < w.size(); ++i) w[i] = headers_[i].size();
  for (const auto& r : rows_)
    for (size_t i = 0; i < w.size(); ++i) w[i] = std::max(w[i], r[i].size());
  auto line = [&](const std::vector<std::string>& cells) {
    std::string s;
    for (size_t i = 0; i < cells.size(); ++i) {
      const size_t pad = w[i] - cells[i].size();
      // The last column is not padded when left-aligned, so lines carry no trailing spaces. With
      // headers {"id","name"}, right {true,false} and row {"7","ab"}, the widths are 2 and 4,
      // giving "id  name" and " 7  ab".
      const bool last = i + 1 == cells.size();
      if (right_[i])
        s += std::string(pad, ' ') + cells[i];
      else
        s += cells[i] + (last ? "" : std::string(pad, ' '));
      if (!last) s += "  ";
    }
    os << s << '\n';
  };
  line(headers_);
  for (const auto& r : rows_) line(r);
}

std::string fmt(const char* f, ...) {
  va_list ap;
  va_start(ap, f);
  char buf[512];
  // n is the full length needed, even when it did not fit in 512 bytes.
  const int n = std::vsnprintf(buf, sizeof buf, f, ap);
  va_end(ap);
  if (n < 0) return {};
  if (static_cast<size_t>(n) < sizeof buf) return std::string(buf, static_cast<size_t>(n));
  std::string s(static_cast<size_t>(n) + 1, '\0');
  // The first vsnprintf consumed the va_list, so it is restarted before formatting into exactly
  // n+1 bytes; the resize then drops the terminator.
  va_start(ap, f);
  std::vsnprintf(s.data(), s.size(), f, ap);
  va_end(ap);
  s.resize(static_cast<size_t>(n));
  return s;
}

std::string humanBytes(double b) {
  // 1000 gives "1000 B" and 1536 gives "1.5 KiB"; anything from 1 MiB up stays in MiB.
  if (b < 1024) return fmt("%.0f B", b);
  if (b < 1024 * 1024) return fmt("%.1f KiB", b / 1024);
  return fmt("%.1f MiB", b / (1024 * 1024));
}

bool isTerminal(int fd) { return ::isatty(fd) == 1; }

Interrupt::Interrupt(std::function<void()> cancel, std::chrono::steady_clock::time_point deadline)
    : cancel_(std::move(cancel)), deadline_(deadline) {
  // Cleared before the handler is installed, so a Ctrl-C seen by an earlier Interrupt does not
  // cancel this one at once.
  g_sigint.store(false);
  struct sigaction sa {};
  sa.sa_handler = onSigint;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = SA_RESETHAND;  // a second Ctrl-C ends the process the usual way
  sigaction(SIGINT, &sa, nullptr);
  // The watcher starts last, after every member it reads is initialized.
  watcher_ = std::thread([this] { watch(); });
}

Interrupt::~Interrupt() {
  {
    std::lock_guard<std::mutex> l(m_);
    // stop_ is set under the mutex, so a watcher between its check and its wait cannot miss the
    // notification.
    stop_ = true;
  }
  cv_.notify_all();
  // The watcher is joined before SIGINT is reset, so no cancel callback runs once destruction
  // continues.
  watcher_.join();
  signal(SIGINT, SIG_DFL);
}

bool Interrupt::interrupted() const { return g_sigint.load(); }
bool Interrupt::expired() const { return expired_.load(); }

void Interrupt::cancelNow() {
  // exchange makes cancel_ run at most once, even when the watcher and sleepUntil both react to
  // the same Ctrl-C.
  if (!cancelled_.exchange(true)) cancel_();
  cv_.notify_all();
}

// A signal handler cannot wake a condition variable, so the watcher looks at
// the flag every 50 ms; that bounds the reaction time to Ctrl-C.
void Interrupt::watch() {
  std::unique_lock<std::mutex> l(m_);
  while (!stop_) {
    const auto now = std::chrono::steady_clock::now();
    if (g_sigint.load()) {
      // The lock is released around cancelNow so that cancel_ never runs while m_ is held.
      l.unlock();
      cancelNow();
      l.lock();
    } else if (now >= deadline_) {
      expired_.store(true);
      l.unlock();
      cancelNow();
      l.lock();
    }
    if (cancelled_.load()) {
      // Once cancelled there is nothing left to watch; the thread only waits for the destructor's
      // stop_.
      cv_.wait(l, [this] { return stop_; });
      break;
    }
    cv_.wait_for(l, std::chrono::milliseconds(50));
  }
}

// Returns true when t is reached and false once the Interrupt is cancelled or stopping. It wakes
// at least every 50 ms to check the SIGINT flag itself.
bool Interrupt::sleepUntil(std::chrono::steady_clock::time_point t) {
  std::unique_lock<std::mutex> l(m_);
  while (!cancelled_.load() && !stop_) {
    if (std::chrono::steady_clock::now() >= t) return true;
    const auto step = std::min(t, std::chrono::steady_clock::now() + std::chrono::milliseconds(50));
    cv_.wait_until(l, step);
    if (g_sigint.load()) {
      l.unlock();
      cancelNow();
      l.lock();
    }
  }
  return false;
}

}  // namespace tovakctl

#pragma once

// The one loop behind every server stream (camera images, tactile readings,
// face poses), written against any reader-writer with bool Read(Request*) and
// bool Write(const Response&) and any clock with now() and
// sleepUntil(t, cancelled), so that it runs on a gRPC stream and, in tests, on
// an in-memory stream and a clock the test moves.
//
// A stream is a Session (below) driven through passes. A pass starts at the
// stream's next frame time (streams that send at their own pace) or when the
// client's next message arrives (client-paced streams, whose frames are
// admitted at most once per period). Each pass may produce one message; the
// stream ends when the call is cancelled, a read or write fails, the session
// sees a stop, or a device call throws, which the session reports its own way.
//
// Session interface:
//   using Request, Response;
//   static constexpr bool kClientPaced;
//   Clock::duration period() const;           // the stream's frame period
//   void open(Stream&);                       // sending streams: read the request, bind the device
//                                             // client-paced streams: before the first read
//   void bind(const Request&);                // client-paced only: each request, before its pass
//   bool stopRequested();                     // true ends the stream (the session logs why)
//   bool pass(const Request&, Pacer&, Response&);  // false: nothing to send this pass
//   void cancelled();                         // the call was cancelled (log line)
//   void writeFailed();                       // a write failed (log line)
//   void close();                             // normal end
//   void fail(Stream&, const std::string&);   // a throw ended the stream (its text, bounded)

#include <algorithm>
#include <chrono>
#include <exception>
#include <string>
#include <thread>

#include "service/grpc/include/grpc_handler.h"
#include "service/grpc/include/stream_refusal.h"

namespace tovak::service {

// The synchronous gRPC API gives a handler no cancellation callback, only
// ServerContext::IsCancelled(): a pacing wait sleeps in slices this long and
// looks at the call between them, so a cancelled stream ends within a slice
// instead of at its next frame time. Each look costs a wake-up: 2 ms slices
// cost about 1 % of a core per waiting stream, 10 ms about a fifth of that,
// and a client that cancels does not notice 10 ms.
inline constexpr std::chrono::milliseconds kCancelCheckInterval{10};

// Real time for the streams.
struct SteadyStreamClock {
  using time_point = std::chrono::steady_clock::time_point;
  using duration = std::chrono::steady_clock::duration;

  time_point now() const { return std::chrono::steady_clock::now(); }

  // Sleeps until `t`; false as soon as `cancelled()` holds.
  template <class Cancelled>
  bool sleepUntil(time_point t, Cancelled& cancelled) const {
    for (;;) {
      if (cancelled()) return false;
      const time_point now = std::chrono::steady_clock::now();
      if (now >= t) return true;
      std::this_thread::sleep_for(std::min<duration>(t - now, kCancelCheckInterval));
    }
  }
};

// Frame times of one stream, kept as an absolute deadline so that the time a
// pass takes (fetching, encoding, a slow write) never adds to the pause.
template <class Clock>
class StreamPacer {
 public:
  using time_point = typename Clock::time_point;
  using duration = typename Clock::duration;

  StreamPacer(Clock& clock, duration period, time_point first_due) : clock_(clock), period_(period), next_(first_due) {}

  duration period() const { return period_; }
  // A source that changes its rate (a camera's fps) takes effect from the
  // next frame time on; a period that is not positive is ignored.
  void setPeriod(duration period) {
    if (period > duration::zero()) period_ = period;
  }
  time_point nextDue() const { return next_; }

  // Sending streams, after each pass: waits for the next frame time, one
  // period after the last one. A pass that ended past it makes the next one
  // due at once and counts the following periods from there, so a stream
  // that fell behind never sends a burst to catch up. False when the call was
  // cancelled during the wait.
  template <class Cancelled>
  bool waitForNextPass(Cancelled& cancelled) {
    next_ += period_;
    const time_point now = clock_.now();
    if (next_ < now) next_ = now;
    return clock_.sleepUntil(next_, cancelled);
  }

  // Client-paced streams: true when a frame arriving now may be applied, and
  // then the next one is due a full period later (the device needs that much
  // time between frames); frames arriving before that are dropped.
  bool admit() {
    const time_point now = clock_.now();
    if (now < next_) return false;
    next_ = now + period_;
    return true;
  }

 private:
  Clock& clock_;
  duration period_;
  time_point next_;
};

template <class Session, class Stream, class Cancelled, class Clock>
void runServerStream(Session& session, Stream& stream, Cancelled&& cancelled, Clock& clock) {
  using Request = typename Session::Request;
  using Response = typename Session::Response;
  try {
    session.open(stream);
    // A client-paced stream's first frame counts from the start of the call.
    StreamPacer<Clock> pacer(clock, session.period(),
                             Session::kClientPaced ? clock.now() + session.period() : clock.now());
    Request request;
    for (;;) {
      if constexpr (Session::kClientPaced) {
        // A cancelled call ends the stream even while every frame it still
        // delivers would be dropped by the rate limit.
        if (!stream.Read(&request) || cancelled()) break;
        session.bind(request);
      } else if (cancelled()) {
        session.cancelled();
        break;
      }
      if (session.stopRequested()) break;
      Response response;
      if (session.pass(request, pacer, response) && !stream.Write(response)) {
        session.writeFailed();
        break;
      }
      if constexpr (!Session::kClientPaced) {
        // A cancellation during the wait is reported at the top of the loop.
        pacer.waitForNextPass(cancelled);
      }
    }
    session.close();
  } catch (...) {
    session.fail(stream, currentFailure().text);
  }
}

}  // namespace tovak::service

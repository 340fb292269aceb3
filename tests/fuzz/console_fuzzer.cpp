// Drives the web console's handling of what a page sends: WebSocket frames
// through the decoder, the messages they carry through a page's Session,
// against a robot address where nothing listens (every call fails fast, so
// the input decides what is checked, not the network).
//
// Input layout: [mode] [bytes...]
//   mode even: the bytes are what arrives on the socket (frames, masked or
//              not, fragmented, oversized ...); each complete text message
//              goes to the session.
//   mode odd:  the bytes are messages separated by a 0x00 byte, given to
//              the session as they are (the page's own JSON).
// The session is logged in first with an empty token, then closed at the
// end of each input so every lane and stream thread is joined before the
// next one starts.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "link.h"
#include "session.h"
#include "websocket.h"

namespace {

tovak_web::Link& link() {
  static tovak_web::Link* l = [] {
    tovak_web::LinkOptions o;
    // A port nothing listens on: calls fail at once with UNAVAILABLE.
    o.address = "127.0.0.1:1";
    o.timeout_s = 1;
    return new tovak_web::Link(o);
  }();
  return *l;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const bool frames = (data[0] & 1) == 0;
  const char* p = reinterpret_cast<const char*>(data + 1);
  const size_t n = size - 1;

  size_t replies = 0;
  tovak_web::Session session(link(), [&replies](bool, const char*, size_t) {
    ++replies;
    return true;
  });
  session.onMessage(R"({"id":0,"call":"hello","token":""})");
  if (frames) {
    tovak_web::ws::Decoder dec(64 * 1024);
    std::vector<tovak_web::ws::Event> events;
    // Fed in two pieces, as a socket may deliver them.
    const size_t half = n / 2;
    for (auto [from, len] : {std::pair{p, half}, std::pair{p + half, n - half}}) {
      events.clear();
      dec.feed(from, len, events);
      for (const auto& e : events)
        if (e.kind == tovak_web::ws::Event::kMessage && !e.binary) session.onMessage(e.payload);
    }
    // What the console would answer must encode whatever the peer sent.
    for (const auto& e : events) {
      if (e.kind == tovak_web::ws::Event::kError) (void)tovak_web::ws::encodeClose(e.code, e.payload);
      if (e.kind == tovak_web::ws::Event::kPing) (void)tovak_web::ws::encodeFrame(tovak_web::ws::kPong, e.payload.data(), e.payload.size());
    }
  } else {
    size_t start = 0;
    for (size_t i = 0; i <= n; ++i) {
      if (i == n || p[i] == '\0') {
        session.onMessage(std::string(p + start, i - start));
        start = i + 1;
      }
    }
  }
  session.close();
  return 0;
}

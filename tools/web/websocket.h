#pragma once

// The WebSocket framing of RFC 6455 as the console needs it: a decoder for
// what a page sends (checked as the standard requires of a server, bounded
// before any payload is buffered) and the encoder of what the console sends.
// Pure functions over bytes, so the fuzz target drives them without sockets.

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace tovak_web::ws {

// Close codes used by the console (RFC 6455, 7.4.1).
enum CloseCode : uint16_t {
  kNormal = 1000,
  kGoingAway = 1001,
  kProtocolError = 1002,
  kUnsupportedData = 1003,
  kInvalidPayload = 1007,
  kPolicyViolation = 1008,
  kMessageTooBig = 1009,
  kTryAgainLater = 1013,
};

enum Opcode : uint8_t { kContinuation = 0, kText = 1, kBinary = 2, kClose = 8, kPing = 9, kPong = 10 };

struct Event {
  enum Kind { kMessage, kPing, kPong, kClose, kError };
  explicit Event(Kind k) : kind(k) {}
  Kind kind;
  bool binary = false;   // kMessage
  std::string payload;   // message, ping/pong payload, close reason or error text
  uint16_t code = 0;     // kClose: the peer's code (1005 when none); kError: the code to close with
};

// Reassembles client frames into messages. Refuses (one kError event, after
// which it takes no more input): an unmasked frame, reserved bits, an unknown
// opcode, a fragmented or oversized control frame, a continuation with no
// message or a new message inside a fragmented one (1002); a message whose
// frames add up to more than max_message bytes, as soon as a frame header
// says so and before its payload is kept (1009); a text message that is not
// UTF-8 (1007).
class Decoder {
 public:
  explicit Decoder(size_t max_message) : max_message_(max_message) {}

  // Consumes bytes; appends the events they complete. Returns false once an
  // error was reported (the connection is to be closed with its code).
  bool feed(const char* data, size_t size, std::vector<Event>& out);
  // True while a frame or a fragmented message is incomplete.
  bool midMessage() const { return header_.size() > 0 || in_frame_ || fragmented_; }
  bool failed() const { return failed_; }

 private:
  bool fail(std::vector<Event>& out, uint16_t code, std::string text);
  bool frameDone(std::vector<Event>& out);

  size_t max_message_;
  bool failed_ = false;
  // The frame being read.
  std::string header_;  // bytes of the header read so far
  bool in_frame_ = false;
  bool fin_ = false;
  uint8_t opcode_ = 0;
  uint64_t length_ = 0;
  uint8_t mask_[4] = {0, 0, 0, 0};
  std::string frame_;  // payload read so far (unmasked)
  // The fragmented data message being reassembled.
  bool fragmented_ = false;
  bool fragmented_binary_ = false;
  std::string message_;
};

// One unmasked server frame, FIN set.
std::string encodeFrame(Opcode op, const char* data, size_t size);
// A close frame: the code, then the reason (cut to fit a control frame).
std::string encodeClose(uint16_t code, const std::string& reason);

bool validUtf8(const std::string& s);

// The Sec-WebSocket-Accept value for a Sec-WebSocket-Key.
std::string acceptKey(const std::string& key);
// True when the key is 16 bytes in base64 (24 characters, as RFC 6455 asks).
bool validKey(const std::string& key);

}  // namespace tovak_web::ws

/*
 * Implements the server side of WebSocket framing. Decoder::feed collects header bytes one at a
 * time, unmasks payload into frame_, and hands each complete frame to frameDone, which emits ping,
 * pong and close events at once and joins data frames into message_ until FIN. Every refusal goes
 * through fail, which latches failed_, so every later feed returns false without reading. The
 * encoders build the console's unmasked frames, and acceptKey and validKey serve the opening
 * handshake.
 */
#include "websocket.h"

#include <openssl/evp.h>
#include <openssl/sha.h>

#include <algorithm>
#include <cctype>
#include <cstring>

namespace tovak_web::ws {

namespace {

// Accepts 3000 through 4999, and 1000 through 1014 except 1004, 1005 and 1006; any other code in a
// peer's close frame is a protocol error.
bool validCloseCode(uint16_t c) {
  if (c >= 3000 && c <= 4999) return true;
  return c >= 1000 && c <= 1014 && c != 1004 && c != 1005 && c != 1006;
}

}  // namespace

bool Decoder::fail(std::vector<Event>& out, uint16_t code, std::string text) {
  failed_ = true;
  Event e(Event::kError);
  e.code = code;
  e.payload = std::move(text);
  out.push_back(std::move(e));
  return false;
}

bool Decoder::feed(const char* data, size_t size, std::vector<Event>& out) {
  if (failed_) return false;
  size_t i = 0;
  while (i < size) {
    if (!in_frame_) {
      header_.push_back(data[i++]);
      const auto b0 = static_cast<uint8_t>(header_[0]);
      // The first two bytes carry FIN, the opcode, the mask bit and the 7-bit length, so each rule
      // that needs only them is checked once, before any extended length or mask arrives.
      if (header_.size() == 2) {
        const auto b1 = static_cast<uint8_t>(header_[1]);
        fin_ = (b0 & 0x80) != 0;
        opcode_ = b0 & 0x0f;
        if (b0 & 0x70) return fail(out, kProtocolError, "reserved bits set (no extension was agreed)");
        if (opcode_ != kContinuation && opcode_ != kText && opcode_ != kBinary && opcode_ != kClose &&
            opcode_ != kPing && opcode_ != kPong)
          return fail(out, kProtocolError, "unknown opcode " + std::to_string(opcode_));
        if (!(b1 & 0x80)) return fail(out, kProtocolError, "unmasked frame from the client");
        const bool control = opcode_ >= 8;
        if (control && !fin_) return fail(out, kProtocolError, "fragmented control frame");
        if (control && (b1 & 0x7f) > 125) return fail(out, kProtocolError, "control frame over 125 bytes");
        if (opcode_ == kContinuation && !fragmented_) return fail(out, kProtocolError, "continuation of no message");
        if ((opcode_ == kText || opcode_ == kBinary) && fragmented_)
          return fail(out, kProtocolError, "new message inside a fragmented one");
      }
      if (header_.size() < 2) continue;
      const uint8_t len7 = static_cast<uint8_t>(header_[1]) & 0x7f;
      // The header is 2 bytes, then 0, 2 or 8 bytes of extended length, then the 4-byte mask: a
      // 7-bit length of 126 completes it at 8 bytes, 127 at 14.
      const size_t ext = len7 == 126 ? 2 : len7 == 127 ? 8 : 0;
      if (header_.size() < 2 + ext + 4) continue;
      // The whole header is there.
      uint64_t len = len7;
      if (ext) {
        len = 0;
        for (size_t k = 0; k < ext; ++k) len = (len << 8) | static_cast<uint8_t>(header_[2 + k]);
        if (len >> 63) return fail(out, kProtocolError, "frame length with its top bit set");
      }
      std::memcpy(mask_, header_.data() + 2 + ext, 4);
      // Data frames count against the message being reassembled, and min keeps the subtraction
      // from wrapping. With max_message_ 65536 and 60000 bytes already in message_, a continuation
      // announcing 6000 bytes is refused, since only 5536 remain.
      if (opcode_ < 8 && len > max_message_ - std::min<size_t>(message_.size(), max_message_))
        return fail(out, kMessageTooBig, "message over " + std::to_string(max_message_) + " bytes");
      length_ = len;
      header_.clear();
      in_frame_ = true;
      frame_.clear();
      // An empty frame must finish here: the payload branch runs only while input remains, so a
      // zero-length frame at the end of a chunk would otherwise stay open.
      if (length_ == 0 && !frameDone(out)) return false;
      continue;
    }
    // Payload bytes of the current frame, unmasked as they come.
    const size_t take = static_cast<size_t>(std::min<uint64_t>(length_ - frame_.size(), size - i));
    const size_t base = frame_.size();
    frame_.append(data + i, take);
    // The mask index follows the position in the frame, not in this chunk, so a payload split
    // across calls keeps its phase: after 3 bytes in one call, the next byte is unmasked with
    // mask_[3].
    for (size_t k = 0; k < take; ++k) frame_[base + k] = static_cast<char>(frame_[base + k] ^ mask_[(base + k) & 3]);
    i += take;
    if (frame_.size() == length_ && !frameDone(out)) return false;
  }
  return true;
}

bool Decoder::frameDone(std::vector<Event>& out) {
  in_frame_ = false;
  std::string payload;
  payload.swap(frame_);
  // Control frames are handled here without touching message_, so a ping between the fragments of
  // a message leaves the reassembly intact.
  switch (opcode_) {
    case kPing:
    case kPong: {
      Event e(opcode_ == kPing ? Event::kPing : Event::kPong);
      e.payload = std::move(payload);
      out.push_back(std::move(e));
      return true;
    }
    case kClose: {
      Event e(Event::kClose);
      // An empty close body is reported as 1005; a one-byte body cannot hold the two-byte code.
      if (payload.empty()) {
        e.code = 1005;
      } else if (payload.size() == 1) {
        return fail(out, kProtocolError, "close frame of one byte");
      } else {
        e.code = static_cast<uint16_t>((static_cast<uint8_t>(payload[0]) << 8) | static_cast<uint8_t>(payload[1]));
        if (!validCloseCode(e.code)) return fail(out, kProtocolError, "close code " + std::to_string(e.code));
        e.payload = payload.substr(2);
        if (!validUtf8(e.payload)) return fail(out, kInvalidPayload, "close reason is not UTF-8");
      }
      out.push_back(std::move(e));
      return true;
    }
    default:
      break;
  }
  if (opcode_ != kContinuation) {
    fragmented_ = true;
    fragmented_binary_ = opcode_ == kBinary;
    message_.clear();
  }
  message_ += payload;
  if (!fin_) return true;
  fragmented_ = false;
  Event e(Event::kMessage);
  e.binary = fragmented_binary_;
  e.payload.swap(message_);
  // UTF-8 is checked only on the whole message, since a character may be split between fragments.
  if (!e.binary && !validUtf8(e.payload)) return fail(out, kInvalidPayload, "text message is not UTF-8");
  out.push_back(std::move(e));
  return true;
}

std::string encodeFrame(Opcode op, const char* data, size_t size) {
  std::string f;
  f.reserve(size + 10);
  f.push_back(static_cast<char>(0x80 | op));
  // The length takes 7 bits below 126; otherwise it is marker 126 and 16 bits, or marker 127 and
  // 64 bits, high byte first. For example, 200 bytes give 126, 0x00, 0xC8.
  if (size < 126) {
    f.push_back(static_cast<char>(size));
  } else if (size <= 0xffff) {
    f.push_back(126);
    f.push_back(static_cast<char>(size >> 8));
    f.push_back(static_cast<char>(size & 0xff));
  } else {
    f.push_back(127);
    for (int k = 7; k >= 0; --k) f.push_back(static_cast<char>((static_cast<uint64_t>(size) >> (8 * k)) & 0xff));
  }
  f.append(data, size);
  return f;
}

std::string encodeClose(uint16_t code, const std::string& reason) {
  std::string p;
  p.push_back(static_cast<char>(code >> 8));
  p.push_back(static_cast<char>(code & 0xff));
  // A control frame carries at most 125 bytes; cut on a UTF-8 boundary.
  size_t n = std::min<size_t>(reason.size(), 123);
  while (n > 0 && n < reason.size() && (static_cast<uint8_t>(reason[n]) & 0xc0) == 0x80) --n;
  // n stops at 123 to leave room for the two code bytes. It then moves back past continuation
  // bytes, so a character crossing the cut is dropped whole.
  p += reason.substr(0, n);
  return encodeFrame(kClose, p.data(), p.size());
}

bool validUtf8(const std::string& s) {
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  const size_t n = s.size();
  size_t i = 0;
  while (i < n) {
    const unsigned char c = p[i];
    if (c < 0x80) {
      ++i;
      continue;
    }
    size_t len;
    uint32_t cp;
    if ((c & 0xe0) == 0xc0) {
      len = 2;
      cp = c & 0x1f;
    } else if ((c & 0xf0) == 0xe0) {
      len = 3;
      cp = c & 0x0f;
    } else if ((c & 0xf8) == 0xf0) {
      len = 4;
      cp = c & 0x07;
    } else {
      return false;
    }
    if (i + len > n) return false;
    for (size_t k = 1; k < len; ++k) {
      if ((p[i + k] & 0xc0) != 0x80) return false;
      cp = (cp << 6) | (p[i + k] & 0x3f);
    }
    // Overlong forms, surrogates and values past U+10FFFF are not UTF-8.
    if ((len == 2 && cp < 0x80) || (len == 3 && cp < 0x800) || (len == 4 && cp < 0x10000) || cp > 0x10ffff ||
        (cp >= 0xd800 && cp <= 0xdfff))
      return false;
    // C0 80 decodes to 0 in two bytes and ED A0 80 to 0xD800, so both were refused just above.
    i += len;
  }
  return true;
}

std::string acceptKey(const std::string& key) {
  const std::string in = key + "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
  unsigned char sha[SHA_DIGEST_LENGTH];
  SHA1(reinterpret_cast<const unsigned char*>(in.data()), in.size(), sha);
  // Base64 of the 20-byte digest is 4 × 7 = 28 characters. EVP_EncodeBlock also writes a closing
  // NUL, hence the extra byte, and returns 28.
  unsigned char b64[4 * ((SHA_DIGEST_LENGTH + 2) / 3) + 1];
  const int n = EVP_EncodeBlock(b64, sha, SHA_DIGEST_LENGTH);
  return std::string(reinterpret_cast<char*>(b64), static_cast<size_t>(n));
}

bool validKey(const std::string& key) {
  // Sixteen bytes encode to 22 base64 characters plus == padding, so only those 22 are checked
  // against the alphabet.
  if (key.size() != 24 || key.compare(22, 2, "==") != 0) return false;
  for (size_t i = 0; i < 22; ++i) {
    const char c = key[i];
    if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '+' || c == '/')) return false;
  }
  return true;
}

}  // namespace tovak_web::ws

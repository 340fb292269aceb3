/*
 * Renders client bytes for error texts and logs. clientValue returns a short, printable,
 * well-formed value as is; otherwise it quotes the value, escapes it and truncates it. capText
 * only truncates. Both step by characters so a cut never splits one, and utf8Length decides what a
 * well-formed character is.
 */
#include "utils/base/include/client_text.h"

namespace tovak {

namespace {

bool isContinuation(unsigned char c) { return (c & 0xC0) == 0x80; }

// Length of the well-formed UTF-8 character at the start of `s`, or 0 when
// it is not one (overlong forms, surrogates and code points past U+10FFFF
// included, as protobuf refuses them in string fields).
std::size_t utf8Length(std::string_view s) {
  const auto b = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
  const unsigned char c = b(0);
  if (c < 0x80) return 1;
  std::size_t n = 0;
  // lo and hi bound the second byte. After E0 it must be A0 or more, refusing overlongs; after ED
  // at most 9F, refusing surrogates; after F4 at most 8F, capping at U+10FFFF. So E0 80 80 gives
  // 0.
  unsigned char lo = 0x80;
  unsigned char hi = 0xBF;
  if (c >= 0xC2 && c <= 0xDF) {
    n = 2;
  } else if (c >= 0xE0 && c <= 0xEF) {
    n = 3;
    if (c == 0xE0) lo = 0xA0;
    if (c == 0xED) hi = 0x9F;
  } else if (c >= 0xF0 && c <= 0xF4) {
    n = 4;
    if (c == 0xF0) lo = 0x90;
    if (c == 0xF4) hi = 0x8F;
  } else {
    return 0;
  }
  if (s.size() < n || b(1) < lo || b(1) > hi) return 0;
  for (std::size_t i = 2; i < n; ++i) {
    if (!isContinuation(b(i))) return 0;
  }
  return n;
}

bool isControl(unsigned char c) { return c < 0x20 || c == 0x7F; }

bool isPlain(std::string_view value) {
  for (std::size_t i = 0; i < value.size();) {
    const std::size_t n = utf8Length(value.substr(i));
    if (n == 0 || (n == 1 && isControl(static_cast<unsigned char>(value[i])))) return false;
    i += n;
  }
  return true;
}

void appendHex(std::string& out, unsigned char c) {
  static constexpr char kDigits[] = "0123456789abcdef";
  out += "\\x";
  out += kDigits[c >> 4];
  out += kDigits[c & 0x0F];
}

}  // namespace

std::string clientValue(std::string_view value) {
  if (value.size() <= kClientValueMaxBytes && isPlain(value)) return std::string(value);
  std::string out = "\"";
  std::size_t i = 0;
  while (i < value.size()) {
    const std::size_t n = utf8Length(value.substr(i));
    // Input bytes are counted, not output. A 3-byte character at offset 199 would end at 202, past
    // 200, so the value stops at 199 bytes.
    if (n > 1 && i + n > kClientValueMaxBytes) break;  // never half a character
    if (i >= kClientValueMaxBytes) break;
    const auto c = static_cast<unsigned char>(value[i]);
    if (n > 1) {
      out.append(value.substr(i, n));
      i += n;
      continue;
    }
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      default:
        // A byte with n of 0 starts no valid character and is escaped alone, for example 0xFF as
        // \xff. The next byte is then examined afresh.
        if (n == 0 || isControl(c)) {
          appendHex(out, c);
        } else {
          out += static_cast<char>(c);
        }
    }
    ++i;
  }
  out += '"';
  if (i < value.size()) out += "... (" + std::to_string(value.size()) + " bytes)";
  return out;
}

std::string capText(std::string_view text, std::size_t max_bytes) {
  if (text.size() <= max_bytes) return std::string(text);
  // Three bytes are kept for the dots. A max_bytes of 10 cuts at 7, then steps back to the lead
  // byte if byte 7 continues a character.
  std::size_t cut = max_bytes < 3 ? 0 : max_bytes - 3;
  while (cut > 0 && isContinuation(static_cast<unsigned char>(text[cut]))) --cut;
  return std::string(text.substr(0, cut)) + "...";
}

}  // namespace tovak

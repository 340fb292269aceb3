#pragma once

// MCAP's wire vocabulary: the magic, the record opcodes and little-endian
// encoding of the primitive field types. Every record is
// <opcode u8><content length u64><content>; strings and byte arrays carry a
// u32 length (a chunk's records a u64 length), maps and arrays a u32 length in
// bytes of what follows.

#include <cstdint>
#include <cstring>
#include <map>
#include <stdexcept>
#include <string>
#include <string_view>

namespace tovak::mcap {

inline constexpr char kMagic[8] = {'\x89', 'M', 'C', 'A', 'P', '0', '\r', '\n'};

enum Opcode : uint8_t {
  kHeader = 0x01,
  kFooter = 0x02,
  kSchema = 0x03,
  kChannel = 0x04,
  kMessage = 0x05,
  kChunk = 0x06,
  kMessageIndex = 0x07,
  kChunkIndex = 0x08,
  kAttachment = 0x09,
  kAttachmentIndex = 0x0A,
  kStatistics = 0x0B,
  kMetadata = 0x0C,
  kMetadataIndex = 0x0D,
  kSummaryOffset = 0x0E,
  kDataEnd = 0x0F,
};

// The footer record is fixed: opcode, length 20, two u64 and a u32.
inline constexpr size_t kFooterRecordSize = 1 + 8 + 8 + 8 + 4;

// CRC-32 (IEEE 802.3, the one zlib computes), continued from `crc`.
uint32_t crc32(uint32_t crc, const void* data, size_t size);

// Appends little-endian fields.
class Encoder {
 public:
  explicit Encoder(std::string& out) : out_(out) {}
  void u8(uint8_t v) { out_.push_back(static_cast<char>(v)); }
  void u16(uint16_t v) { put(v, 2); }
  void u32(uint32_t v) { put(v, 4); }
  void u64(uint64_t v) { put(v, 8); }
  void str(std::string_view s) {
    u32(static_cast<uint32_t>(s.size()));
    out_.append(s);
  }
  void bytes32(std::string_view s) { str(s); }
  void raw(std::string_view s) { out_.append(s); }
  void stringMap(const std::map<std::string, std::string>& m);
  // A record: opcode, then the content's length, then the content.
  static void record(std::string& out, Opcode op, const std::string& content);

 private:
  void put(uint64_t v, int n) {
    for (int i = 0; i < n; ++i) out_.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
  }
  std::string& out_;
};

// Reads little-endian fields from a view; any read past the end throws
// FormatError naming `what`.
struct FormatError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

class Decoder {
 public:
  Decoder(std::string_view data, std::string what) : d_(data), what_(std::move(what)) {}
  uint8_t u8() { return static_cast<uint8_t>(take(1)[0]); }
  uint16_t u16() { return static_cast<uint16_t>(get(2)); }
  uint32_t u32() { return static_cast<uint32_t>(get(4)); }
  uint64_t u64() { return get(8); }
  std::string_view str() { return take(u32()); }
  std::string_view bytes64() { return take(u64()); }
  std::map<std::string, std::string> stringMap();
  std::map<uint16_t, uint64_t> u16u64Map();
  std::string_view take(uint64_t n);
  std::string_view rest() { return take(d_.size() - pos_); }
  size_t pos() const { return pos_; }
  size_t left() const { return d_.size() - pos_; }

 private:
  uint64_t get(int n) {
    const auto b = take(static_cast<uint64_t>(n));
    uint64_t v = 0;
    for (int i = n - 1; i >= 0; --i) v = (v << 8) | static_cast<uint8_t>(b[static_cast<size_t>(i)]);
    return v;
  }
  std::string_view d_;
  size_t pos_ = 0;
  std::string what_;
};

}  // namespace tovak::mcap

/*
 * Reads MCAP files through positioned reads on one descriptor, in two independent ways.
 * readSummary starts from the fixed-size footer at the end, checks the summary's bounds and CRC,
 * and decodes schemas, channels, statistics, chunk indexes and metadata indexes. readMetadata and
 * messageTimes then follow offsets from that Summary back into the file. scan instead walks
 * records forward from just past the magic, unpacking chunks with decompressChunk, and turns
 * truncated or undecodable records into a stop reason instead of an exception. Both paths share
 * the parse helpers and forEachRecord, and each record's content gets its own Decoder, so reading
 * past it throws FormatError.
 */
#include "mcap_reader.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zstd.h>

#include <cerrno>
#include <cstring>

namespace tovak::mcap {

namespace {

// Field order follows the schema record: u16 id, then name, encoding and data, each a u32-length
// string; assigning the views to std::string copies them, so the result outlives content.
SchemaInfo parseSchema(std::string_view content) {
  Decoder d(content, "schema record");
  SchemaInfo s;
  s.id = d.u16();
  s.name = d.str();
  s.encoding = d.str();
  s.data = d.str();
  return s;
}

// The channel's metadata map is prefixed by its byte length; a map whose bytes end mid-entry
// throws from the nested Decoder inside stringMap.
ChannelInfo parseChannel(std::string_view content) {
  Decoder d(content, "channel record");
  ChannelInfo c;
  c.id = d.u16();
  c.schema_id = d.u16();
  c.topic = d.str();
  c.message_encoding = d.str();
  c.metadata = d.stringMap();
  return c;
}

// The payload is everything after the 22 fixed bytes (2+4+8+8), taken with rest(), so data is a
// view into content and lives only as long as that buffer.
Message parseMessage(std::string_view content) {
  Decoder d(content, "message record");
  Message m;
  m.channel_id = d.u16();
  m.sequence = d.u32();
  m.log_time = d.u64();
  m.publish_time = d.u64();
  m.data = d.rest();
  return m;
}

// Splits `data` into records; calls fn(opcode, content) for each. Returns
// the offset after the last whole record.
template <class Fn>
size_t forEachRecord(std::string_view data, const std::string& what, Fn&& fn) {
  // Each record header is 9 bytes, a u8 opcode plus a u64 content length. Trailing bytes too short
  // for a header throw rather than being skipped, so when the loop finishes pos equals
  // data.size().
  size_t pos = 0;
  while (pos < data.size()) {
    if (data.size() - pos < 9) throw FormatError(what + ": a record header is cut at " + std::to_string(pos));
    Decoder h(data.substr(pos, 9), what);
    const uint8_t op = h.u8();
    const uint64_t len = h.u64();
    // Comparing len with what remains, instead of adding pos+9+len, keeps a damaged length near
    // 2^64 from wrapping; the subtraction cannot underflow because at least 9 bytes remain here.
    if (len > data.size() - pos - 9) throw FormatError(what + ": a record runs past the end at " + std::to_string(pos));
    // fn receives a view into data, so it must use or copy the content before data's buffer goes
    // away.
    fn(op, data.substr(pos + 9, len));
    pos += 9 + len;
  }
  return pos;
}

}  // namespace

std::string decompressChunk(std::string_view records, const std::string& compression, uint64_t uncompressed_size,
                            uint32_t uncompressed_crc) {
  // The size comes from the file: a damaged or hostile one must not make the
  // reader allocate what it likes.
  constexpr uint64_t kMaxChunk = uint64_t{1} << 30;
  // The check comes before any allocation, so a claimed size such as 2^40 bytes is rejected before
  // resize would try to reserve it.
  if (uncompressed_size > kMaxChunk)
    throw FormatError("chunk: " + std::to_string(uncompressed_size) +
                      " bytes uncompressed, more than this reader takes (1 GiB)");
  std::string out;
  // An empty compression string means the records are stored as they are; the copy still goes
  // through the size and CRC checks below.
  if (compression.empty()) {
    out.assign(records);
  } else if (compression == "zstd") {
    // The buffer is sized to exactly the claimed size, so zstd reports an error instead of writing
    // past it when the frame expands further, and a shorter result is caught by the size
    // comparison below.
    out.resize(uncompressed_size);
    const size_t n = ZSTD_decompress(out.data(), out.size(), records.data(), records.size());
    if (ZSTD_isError(n)) throw FormatError(std::string("chunk: zstd: ") + ZSTD_getErrorName(n));
    out.resize(n);
  } else {
    throw FormatError("chunk: compression '" + compression + "' is not supported");
  }
  if (out.size() != uncompressed_size)
    throw FormatError("chunk: " + std::to_string(out.size()) + " bytes after decompression, the record says " +
                      std::to_string(uncompressed_size));
  // A stored CRC of zero means none was recorded and skips the check; otherwise the CRC covers the
  // decompressed records, not the compressed bytes.
  if (uncompressed_crc != 0 && crc32(0, out.data(), out.size()) != uncompressed_crc)
    throw FormatError("chunk: CRC mismatch");
  return out;
}

Reader::Reader(const std::string& path) : path_(path) {
  fd_ = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd_ < 0) throw FormatError("cannot open " + path + ": " + std::strerror(errno));
  struct stat st {};
  // The descriptor is closed by hand on each failure here because a constructor that throws never
  // runs the destructor.
  if (::fstat(fd_, &st) != 0) {
    ::close(fd_);
    throw FormatError("cannot stat " + path + ": " + std::strerror(errno));
  }
  // size_ is fixed at open, and readAt bounds every read by it, so bytes appended to the file
  // later are never read.
  size_ = static_cast<uint64_t>(st.st_size);
  // The length test comes first so that a file shorter than the magic gets this message rather
  // than readAt's out-of-range error.
  if (size_ < sizeof kMagic || readAt(0, sizeof kMagic) != std::string_view(kMagic, sizeof kMagic)) {
    ::close(fd_);
    throw FormatError(path + " is not an MCAP file (no MCAP magic at its start)");
  }
}

Reader::~Reader() {
  if (fd_ >= 0) ::close(fd_);
}

std::string Reader::readAt(uint64_t offset, uint64_t length) const {
  // Two comparisons instead of offset+length keep huge values from wrapping: offset 10 with length
  // 2^64-5 in a 100-byte file fails the second test.
  if (offset > size_ || length > size_ - offset)
    throw FormatError(path_ + ": " + std::to_string(length) + " bytes at " + std::to_string(offset) +
                      " lie outside the file (" + std::to_string(size_) + " bytes)");
  std::string out(length, '\0');
  size_t done = 0;
  // pread may return fewer bytes than asked, so the loop continues from where it stopped; EINTR
  // retries, and a zero return (the file shrank after fstat) is treated as a failure.
  while (done < length) {
    const ssize_t n = ::pread(fd_, out.data() + done, length - done, static_cast<off_t>(offset + done));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) throw FormatError("reading " + path_ + " failed: " + (n < 0 ? std::strerror(errno) : "end of file"));
    done += static_cast<size_t>(n);
  }
  return out;
}

std::optional<Summary> Reader::readSummary() const {
  // The tail is the 29-byte footer record plus the trailing 8-byte magic, 37 bytes; with the
  // leading magic a file needs at least 45 bytes to hold a footer.
  const uint64_t tail = kFooterRecordSize + sizeof kMagic;
  if (size_ < sizeof kMagic + tail) return std::nullopt;
  const std::string end = readAt(size_ - tail, tail);
  // Without the trailing magic the writer never finished; this is reported as nullopt, not as an
  // error.
  if (end.compare(kFooterRecordSize, sizeof kMagic, kMagic, sizeof kMagic) != 0) return std::nullopt;
  Decoder f(end, "footer");
  // The footer's content length is always 20 (two u64 and a u32); a different opcode or length
  // means there is no footer.
  if (f.u8() != kFooter || f.u64() != 20) return std::nullopt;
  Summary s;
  s.summary_start = f.u64();
  s.summary_offset_start = f.u64();
  s.summary_crc = f.u32();
  const uint64_t footer_at = size_ - tail;
  // A zero summary start means the footer is there but the file has no summary section.
  if (s.summary_start == 0) return std::nullopt;
  // A zero summary_offset_start means there are no summary offsets; otherwise both offsets must
  // lie at or before the footer, the offsets at or after the summary start.
  if (s.summary_start > footer_at ||
      (s.summary_offset_start != 0 && (s.summary_offset_start < s.summary_start || s.summary_offset_start > footer_at)))
    throw FormatError(path_ + ": the footer's summary offsets lie outside the file");
  // One read covers the summary and the summary offsets up to the footer, which is what the CRC
  // covers along with the first part of the footer.
  const std::string summary = readAt(s.summary_start, footer_at - s.summary_start);
  if (s.summary_crc != 0) {
    uint32_t crc = crc32(0, summary.data(), summary.size());
    // The CRC continues over the footer's opcode, length and both offsets (1+8+8+8 = 25 bytes),
    // matching the writer, which computes it from the summary start through the footer up to the
    // CRC field.
    crc = crc32(crc, end.data(), 1 + 8 + 8 + 8);
    if (crc != s.summary_crc) throw FormatError(path_ + ": the summary's CRC does not match");
  }
  // records_end is relative to summary_start: with the summary at 1000, offsets at 1300 and the
  // footer at 1400, the first 300 bytes are summary records and the last 100 summary offset
  // records.
  const uint64_t records_end = (s.summary_offset_start ? s.summary_offset_start : footer_at) - s.summary_start;
  forEachRecord(std::string_view(summary).substr(0, records_end), "summary", [&](uint8_t op, std::string_view c) {
    // This Decoder serves the statistics, chunk index and metadata index cases; schemas and
    // channels go through the parse helpers, which make their own.
    Decoder d(c, "summary record");
    switch (op) {
      case kSchema: {
        auto sc = parseSchema(c);
        // A later record with the same id replaces the earlier one in the map.
        s.schemas[sc.id] = sc;
        break;
      }
      case kChannel: {
        auto ch = parseChannel(c);
        s.channels[ch.id] = ch;
        break;
      }
      // Fields are read in the statistics record's order; if the summary held a second statistics
      // record it would replace the first.
      case kStatistics: {
        Statistics st;
        st.message_count = d.u64();
        st.schema_count = d.u16();
        st.channel_count = d.u32();
        st.attachment_count = d.u32();
        st.metadata_count = d.u32();
        st.chunk_count = d.u32();
        st.message_start_time = d.u64();
        st.message_end_time = d.u64();
        st.channel_message_counts = d.u16u64Map();
        s.statistics = st;
        break;
      }
      case kChunkIndex: {
        ChunkInfo ci;
        ci.message_start_time = d.u64();
        ci.message_end_time = d.u64();
        ci.chunk_start_offset = d.u64();
        ci.chunk_length = d.u64();
        ci.message_index_offsets = d.u16u64Map();
        ci.message_index_length = d.u64();
        ci.compression = d.str();
        ci.compressed_size = d.u64();
        ci.uncompressed_size = d.u64();
        s.chunks.push_back(ci);
        break;
      }
      case kMetadataIndex: {
        MetadataIndexInfo mi;
        mi.offset = d.u64();
        mi.length = d.u64();
        mi.name = d.str();
        s.metadata.push_back(mi);
        break;
      }
      default:
        break;  // attachment indexes and records of later versions
    }
  });
  if (s.summary_offset_start != 0) {
    forEachRecord(std::string_view(summary).substr(records_end), "summary offsets",
                  [&](uint8_t op, std::string_view c) {
                    // Other opcodes in the offsets section are skipped without being decoded.
                    if (op != kSummaryOffset) return;
                    Decoder d(c, "summary offset record");
                    SummaryOffsetInfo o;
                    o.group_opcode = d.u8();
                    o.group_start = d.u64();
                    o.group_length = d.u64();
                    s.offsets.push_back(o);
                  });
  }
  return s;
}

std::map<std::string, std::string> Reader::readMetadata(const MetadataIndexInfo& index) const {
  // The index length covers the whole record including its 9-byte header, so forEachRecord sees
  // exactly one record; any opcode other than metadata throws.
  const std::string rec = readAt(index.offset, index.length);
  std::map<std::string, std::string> out;
  forEachRecord(rec, "metadata", [&](uint8_t op, std::string_view c) {
    if (op != kMetadata) throw FormatError(path_ + ": the metadata index does not point at a metadata record");
    Decoder d(c, "metadata record");
    // The record's name is read and dropped; the index entry already carries it.
    d.str();
    out = d.stringMap();
  });
  return out;
}

std::map<uint16_t, std::vector<uint64_t>> Reader::messageTimes(const Summary& s) const {
  std::map<uint16_t, std::vector<uint64_t>> out;
  for (const auto& ci : s.chunks) {
    // Chunks written without message indexes add nothing to the result.
    if (ci.message_index_length == 0) continue;
    // The message indexes are read from right after the chunk record, which is where
    // Writer::flushChunk puts them, so they start at the chunk's offset plus its whole record
    // length.
    const uint64_t start = ci.chunk_start_offset + ci.chunk_length;
    const std::string idx = readAt(start, ci.message_index_length);
    forEachRecord(idx, "message index", [&](uint8_t op, std::string_view c) {
      if (op != kMessageIndex) return;
      Decoder d(c, "message index record");
      const uint16_t ch = d.u16();
      // The entries are a u32 byte length followed by 16-byte (log time, offset) pairs; only the
      // times are kept, and each offset is read only to step past it.
      Decoder entries(d.take(d.u32()), "message index entries");
      // Times from successive chunks are appended to the same channel's vector, so they follow the
      // summary's chunk order and then the order within each index.
      auto& times = out[ch];
      while (entries.left() > 0) {
        times.push_back(entries.u64());
        entries.u64();
      }
    });
  }
  return out;
}

ScanResult Reader::scan(const std::function<void(const Message&)>& on_message) const {
  ScanResult r;
  // Past the magic, the header record.
  uint64_t pos = sizeof kMagic;
  // stop only records the reason; every call is followed by a break, so stopped is set at most
  // once.
  auto stop = [&](const std::string& why) { r.stopped = why; };
  while (true) {
    // Reaching the exact end without a Data End record means the file stops on a whole record but
    // has no summary.
    if (pos == size_) {
      stop("the file ends after " + std::to_string(r.chunks) + " whole chunks, with no summary");
      break;
    }
    if (size_ - pos < 9) {
      stop("the file ends inside a record header at byte " + std::to_string(pos));
      break;
    }
    const std::string head = readAt(pos, 9);
    Decoder h(head, "record");
    const uint8_t op = h.u8();
    const uint64_t len = h.u64();
    if (len > size_ - pos - 9) {
      stop("the file ends inside a record (opcode " + std::to_string(op) + ") at byte " + std::to_string(pos));
      break;
    }
    // The whole content is read into memory before decoding, so a chunk is held at its full
    // compressed length.
    const std::string content = readAt(pos + 9, len);
    // Only FormatError is caught, and only from decoding: errors from the readAt calls above, and
    // any exception from on_message other than FormatError, reach the caller.
    try {
      switch (op) {
        case kSchema: {
          auto s = parseSchema(content);
          r.schemas[s.id] = s;
          break;
        }
        case kChannel: {
          auto c = parseChannel(content);
          r.channels[c.id] = c;
          break;
        }
        case kMetadata: {
          Decoder d(content, "metadata record");
          // The name is copied in its own statement because reading it and the map in the same
          // call would leave their order unspecified, and the name must come first.
          std::string name(d.str());
          r.metadata.emplace_back(name, d.stringMap());
          break;
        }
        // Messages are counted even when no callback is given.
        case kMessage:
          ++r.messages;
          if (on_message) on_message(parseMessage(content));
          break;
        // A chunk's content holds start and end times (skipped here), the uncompressed size, CRC,
        // compression name, then the records as u64-length bytes.
        case kChunk: {
          Decoder d(content, "chunk record");
          d.u64();
          d.u64();
          const uint64_t usize = d.u64();
          const uint32_t crc = d.u32();
          const std::string compression(d.str());
          const std::string records = decompressChunk(d.bytes64(), compression, usize, crc);
          // Records of other opcodes inside a chunk are ignored. If a later record in the chunk is
          // damaged, the messages before it were already delivered and counted, but the chunk is
          // not counted.
          forEachRecord(records, "chunk", [&](uint8_t inner, std::string_view c) {
            if (inner == kMessage) {
              ++r.messages;
              if (on_message) on_message(parseMessage(c));
            } else if (inner == kSchema) {
              auto s = parseSchema(c);
              r.schemas[s.id] = s;
            } else if (inner == kChannel) {
              auto ch = parseChannel(c);
              r.channels[ch.id] = ch;
            }
          });
          ++r.chunks;
          break;
        }
        default:
          break;
      }
    } catch (const FormatError& e) {
      stop(std::string("a damaged record at byte ") + std::to_string(pos) + ": " + e.what());
      break;
    }
    // pos and end_of_records move only after a record has decoded cleanly, so end_of_records is
    // the offset just past the last good record.
    pos += 9 + len;
    r.end_of_records = pos;
    // Data End closes the data section: the summary and footer after it are not scanned, and
    // stopped stays empty.
    if (op == kDataEnd) {
      r.data_end = true;
      break;
    }
  }
  return r;
}

}  // namespace tovak::mcap

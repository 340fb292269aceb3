/*
 * Writes an MCAP file in one forward pass, and implements crc32 and the Encoder and Decoder
 * helpers used by both writer and reader. open writes the magic and header; schemas, channels and
 * metadata go straight to the file, while messages collect in chunk_records_ with per-channel
 * index entries until size or age calls flushChunk, which emits the compressed chunk and its
 * message indexes in one write. Each write goes through emit, which keeps good_offset_ (bytes
 * written) and data_crc_ (their running CRC) in step, and fail cuts the file back to good_offset_.
 * close flushes, then builds summary and footer from the in-memory lists with summaryTail, giving
 * up trailing chunks when that tail cannot be written.
 */
#include "mcap_writer.h"

#include <fcntl.h>
#include <unistd.h>
#include <zlib.h>
#include <zstd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <functional>

namespace tovak::mcap {

uint32_t crc32(uint32_t crc, const void* data, size_t size) {
  // zlib takes the length as uInt: feed large buffers in pieces.
  const auto* p = static_cast<const Bytef*>(data);
  uLong c = crc;
  while (size > 0) {
    // zlib's crc32 takes a uInt length, so large buffers go in slices of at most 2^30 bytes;
    // passing the previous value on continues the same CRC, giving the same result as one pass.
    const auto n = static_cast<uInt>(std::min<size_t>(size, 1u << 30));
    c = ::crc32(c, p, n);
    p += n;
    size -= n;
  }
  return static_cast<uint32_t>(c);
}

void Encoder::stringMap(const std::map<std::string, std::string>& m) {
  // Entries go to a side buffer first because the map's u32 prefix is its byte length: {"a":"bc"}
  // gives a body of 4+1+4+2 = 11 bytes, written as u32 11 and then the body. std::map yields keys
  // in sorted order.
  std::string body;
  Encoder e(body);
  for (const auto& [k, v] : m) {
    e.str(k);
    e.str(v);
  }
  u32(static_cast<uint32_t>(body.size()));
  raw(body);
}

void Encoder::record(std::string& out, Opcode op, const std::string& content) {
  Encoder e(out);
  e.u8(op);
  e.u64(content.size());
  e.raw(content);
}

std::string_view Decoder::take(uint64_t n) {
  // Comparing n with what remains, instead of adding pos_+n, keeps a huge length read from damaged
  // data from wrapping; the returned view points into d_.
  if (n > d_.size() - pos_)
    throw FormatError(what_ + ": a field runs past the end (" + std::to_string(n) + " bytes wanted at " +
                      std::to_string(pos_) + " of " + std::to_string(d_.size()) + ")");
  const auto v = d_.substr(pos_, n);
  pos_ += n;
  return v;
}

std::map<std::string, std::string> Decoder::stringMap() {
  // The nested Decoder is bounded to the map's byte length, so an entry running past the map
  // throws even when the outer data goes on; a repeated key keeps its last value.
  Decoder m(take(u32()), what_ + " map");
  std::map<std::string, std::string> out;
  while (m.left() > 0) {
    std::string k(m.str());
    out[k] = std::string(m.str());
  }
  return out;
}

std::map<uint16_t, uint64_t> Decoder::u16u64Map() {
  // Same layout as stringMap, with each entry a fixed 10 bytes: a u16 key and a u64 value.
  Decoder m(take(u32()), what_ + " map");
  std::map<uint16_t, uint64_t> out;
  while (m.left() > 0) {
    const uint16_t k = m.u16();
    out[k] = m.u64();
  }
  return out;
}

namespace {

double monotonicSeconds() {
  // A steady clock keeps chunk ages from jumping when the wall clock is changed.
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

std::string schemaContent(uint16_t id, const std::string& name, const std::string& encoding, const std::string& data) {
  std::string c;
  Encoder e(c);
  e.u16(id);
  e.str(name);
  e.str(encoding);
  e.bytes32(data);
  return c;
}

std::string channelContent(uint16_t id, uint16_t schema_id, const std::string& topic, const std::string& encoding,
                           const std::map<std::string, std::string>& metadata) {
  std::string c;
  Encoder e(c);
  e.u16(id);
  e.u16(schema_id);
  e.str(topic);
  e.str(encoding);
  e.stringMap(metadata);
  return c;
}

}  // namespace

Writer::~Writer() {
  // Errors from close are swallowed because a destructor must not throw.
  try {
    close();
  } catch (...) {
    // The owner that wants to know calls close() itself.
  }
}

void Writer::open(const std::string& path, WriterOptions options) {
  // A writer is opened once; O_TRUNC replaces any existing file at path.
  if (fd_ >= 0) throw std::logic_error("mcap writer: already open");
  path_ = path;
  options_ = std::move(options);
  fd_ = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd_ < 0) throw WriteError("cannot create " + path + ": " + std::strerror(errno));
  // Magic and header go out in one emit, so good_offset_ and data_crc_ include the magic.
  std::string b(kMagic, sizeof kMagic);
  std::string header;
  Encoder h(header);
  h.str(options_.profile);
  h.str(options_.library);
  Encoder::record(b, kHeader, header);
  emit(b);
}

void Writer::fail(const std::string& what, int err) {
  // Cut a half-written record group away so the file ends on a whole record.
  if (::ftruncate(fd_, static_cast<off_t>(good_offset_)) == 0) ::lseek(fd_, static_cast<off_t>(good_offset_), SEEK_SET);
  const std::string text = what + " " + path_ + " failed: " + std::strerror(err);
  if (failure_.empty()) failure_ = text;
  throw WriteError(text);
}

void Writer::emit(const std::string& bytes) {
  if (fd_ < 0) throw WriteError("mcap writer: " + path_ + " is not open");
  // After a failure every emit refuses before writing anything.
  if (!failure_.empty()) throw WriteError(failure_);
  size_t done = 0;
  while (done < bytes.size()) {
    // write may accept only part of the buffer, so the loop resumes where it stopped; a zero
    // return is treated as EIO so the loop cannot spin forever.
    const ssize_t n = ::write(fd_, bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      fail("writing", errno);
    }
    if (n == 0) fail("writing", EIO);
    done += static_cast<size_t>(n);
  }
  // CRC and offset advance only once all bytes are written; fail throws, so a failed write never
  // advances them.
  data_crc_ = crc32(data_crc_, bytes.data(), bytes.size());
  good_offset_ += bytes.size();
}

uint16_t Writer::addSchema(const std::string& name, const std::string& encoding, const std::string& data) {
  // Ids count up from 1 in the order of the calls, so the first schema gets 1.
  const auto id = static_cast<uint16_t>(schemas_.size() + 1);
  schemas_.push_back({id, name, encoding, data});
  std::string b;
  Encoder::record(b, kSchema, schemaContent(id, name, encoding, data));
  emit(b);
  return id;
}

uint16_t Writer::addChannel(uint16_t schema_id, const std::string& topic, const std::string& message_encoding,
                            const std::map<std::string, std::string>& metadata) {
  // Channel ids also count up from 1, which lets write check an id with a range test and keeps 0
  // invalid.
  const auto id = static_cast<uint16_t>(channels_.size() + 1);
  channels_.push_back({id, schema_id, topic, message_encoding, metadata});
  std::string b;
  Encoder::record(b, kChannel, channelContent(id, schema_id, topic, message_encoding, metadata));
  emit(b);
  return id;
}

void Writer::addMetadata(const std::string& name, const std::map<std::string, std::string>& values) {
  std::string c;
  Encoder e(c);
  e.str(name);
  e.stringMap(values);
  std::string b;
  Encoder::record(b, kMetadata, c);
  // The offset is taken before emit advances good_offset_; the length stored is the whole record
  // including its header, which is what readMetadata expects.
  const uint64_t offset = good_offset_;
  emit(b);
  metadata_indexes_.push_back({offset, b.size(), name});
}

void Writer::write(uint16_t channel_id, uint32_t sequence, uint64_t log_time, uint64_t publish_time, const void* data,
                   size_t size) {
  if (fd_ < 0) throw WriteError("mcap writer: " + path_ + " is not open");
  if (!failure_.empty()) throw WriteError(failure_);
  if (channel_id == 0 || channel_id > channels_.size())
    throw std::invalid_argument("mcap writer: unknown channel " + std::to_string(channel_id));
  // The first message of a new chunk sets its time range and starts the age clock.
  if (chunk_records_.empty()) {
    chunk_start_time_ = log_time;
    chunk_end_time_ = log_time;
    chunk_opened_at_ = monotonicSeconds();
  }
  // The index entry's offset is the message record's position within the uncompressed chunk
  // records, taken before the record is appended.
  chunk_index_entries_[channel_id].emplace_back(log_time, chunk_records_.size());
  std::string content;
  // 22 bytes are the fixed message fields, 2+4+8+8.
  content.reserve(22 + size);
  Encoder e(content);
  e.u16(channel_id);
  e.u32(sequence);
  e.u64(log_time);
  e.u64(publish_time);
  content.append(static_cast<const char*>(data), size);
  Encoder::record(chunk_records_, kMessage, content);
  // min and max are needed because log times may arrive out of order.
  chunk_start_time_ = std::min(chunk_start_time_, log_time);
  chunk_end_time_ = std::max(chunk_end_time_, log_time);
  ++message_count_;
  // The size test counts uncompressed bytes. The age test runs only when a message arrives, so an
  // idle writer keeps its open chunk until the next write or close.
  if (chunk_records_.size() >= options_.chunk_bytes)
    flushChunk();
  else
    flushIfDue();
}

void Writer::flushIfDue() {
  if (!chunk_records_.empty() && monotonicSeconds() - chunk_opened_at_ >= options_.chunk_seconds) flushChunk();
}

void Writer::flushChunk() {
  // Nothing is written for an empty chunk or a closed writer.
  if (chunk_records_.empty() || fd_ < 0) return;
  if (!failure_.empty()) throw WriteError(failure_);
  // A buffer of ZSTD_compressBound bytes is always large enough for the compressed output.
  std::string compressed(ZSTD_compressBound(chunk_records_.size()), '\0');
  const size_t n = ZSTD_compress(compressed.data(), compressed.size(), chunk_records_.data(), chunk_records_.size(),
                                 options_.zstd_level);
  if (ZSTD_isError(n)) throw WriteError(std::string("zstd: ") + ZSTD_getErrorName(n));
  compressed.resize(n);

  std::string chunk;
  Encoder c(chunk);
  c.u64(chunk_start_time_);
  c.u64(chunk_end_time_);
  // Size and CRC describe the uncompressed records, matching what decompressChunk checks.
  c.u64(chunk_records_.size());
  c.u32(crc32(0, chunk_records_.data(), chunk_records_.size()));
  c.str("zstd");
  c.u64(compressed.size());
  c.raw(compressed);

  // The chunk and its message indexes go out as one piece, so a cut file
  // never holds a chunk without its indexes.
  ChunkIndex ci{};
  ci.start_time = chunk_start_time_;
  ci.end_time = chunk_end_time_;
  // The chunk starts at the current good_offset_. crc_before saves the running CRC so that close
  // can roll data_crc_ back if this chunk is later given up.
  ci.offset = good_offset_;
  ci.compressed_size = compressed.size();
  ci.uncompressed_size = chunk_records_.size();
  ci.crc_before = data_crc_;
  std::string out;
  Encoder::record(out, kChunk, chunk);
  // length is the whole chunk record including its 9-byte header, so offset plus length is where
  // the message indexes begin, as messageTimes reads them.
  ci.length = out.size();
  for (const auto& [channel, entries] : chunk_index_entries_) {
    std::string idx;
    Encoder e(idx);
    e.u16(channel);
    // The u32 is a byte length: 16 bytes per (time, offset) entry, e.g. 3 messages give 48.
    e.u32(static_cast<uint32_t>(entries.size() * 16));
    for (const auto& [time, offset] : entries) {
      e.u64(time);
      e.u64(offset);
    }
    // Each index offset is absolute: the chunk's start plus the bytes already in out.
    ci.index_offsets[channel] = good_offset_ + out.size();
    ci.counts[channel] = entries.size();
    Encoder::record(out, kMessageIndex, idx);
  }
  ci.index_length = out.size() - ci.length;
  // The buffers are cleared before emit, so if emit throws the chunk's records are dropped and no
  // chunk index is added for them, and the summary matches the cut file.
  chunk_records_.clear();
  chunk_index_entries_.clear();
  emit(out);
  chunk_indexes_.push_back(std::move(ci));
}

// Data end, summary, summary offsets, footer and magic for a file that ends
// at good_offset_.
std::string Writer::summaryTail() const {
  std::string tail;
  std::string data_end;
  // The Data End record carries data_crc_, the CRC of every byte from the magic through the last
  // chunk.
  Encoder(data_end).u32(data_crc_);
  Encoder::record(tail, kDataEnd, data_end);

  // Absolute positions are good_offset_ plus the tail built so far, because the tail will be
  // written starting at good_offset_.
  const uint64_t summary_start = good_offset_ + tail.size();
  struct Group {
    Opcode op;
    uint64_t start, length;
  };
  std::vector<Group> groups;
  // group records the span its body appends; an empty group, such as no metadata, gets no summary
  // offset record.
  auto group = [&](Opcode op, const std::function<void()>& body) {
    const uint64_t start = good_offset_ + tail.size();
    body();
    const uint64_t len = good_offset_ + tail.size() - start;
    if (len > 0) groups.push_back({op, start, len});
  };
  // The statistics count what the chunks in the file hold (a chunk lost to a
  // failed write is not there).
  uint64_t messages = 0;
  std::map<uint16_t, uint64_t> counts;
  uint64_t first = UINT64_MAX, last = 0;
  // Statistics are derived from the chunk indexes, so only messages in chunks that were actually
  // written are counted.
  for (const auto& ci : chunk_indexes_) {
    first = std::min(first, ci.start_time);
    last = std::max(last, ci.end_time);
    for (const auto& [ch, n] : ci.counts) {
      counts[ch] += n;
      messages += n;
    }
  }
  group(kSchema, [&] {
    for (const auto& s : schemas_) Encoder::record(tail, kSchema, schemaContent(s.id, s.name, s.encoding, s.data));
  });
  group(kChannel, [&] {
    for (const auto& ch : channels_)
      Encoder::record(tail, kChannel, channelContent(ch.id, ch.schema_id, ch.topic, ch.encoding, ch.metadata));
  });
  group(kStatistics, [&] {
    std::string s;
    Encoder e(s);
    e.u64(messages);
    e.u16(static_cast<uint16_t>(schemas_.size()));
    e.u32(static_cast<uint32_t>(channels_.size()));
    e.u32(0);  // attachments
    e.u32(static_cast<uint32_t>(metadata_indexes_.size()));
    e.u32(static_cast<uint32_t>(chunk_indexes_.size()));
    // With no chunks, first stays UINT64_MAX and both times are written as 0.
    e.u64(first == UINT64_MAX ? 0 : first);
    e.u64(first == UINT64_MAX ? 0 : last);
    std::string m;
    Encoder me(m);
    for (const auto& [ch, n] : counts) {
      me.u16(ch);
      me.u64(n);
    }
    e.u32(static_cast<uint32_t>(m.size()));
    e.raw(m);
    Encoder::record(tail, kStatistics, s);
  });
  group(kMetadataIndex, [&] {
    for (const auto& mi : metadata_indexes_) {
      std::string s;
      Encoder e(s);
      e.u64(mi.offset);
      e.u64(mi.length);
      e.str(mi.name);
      Encoder::record(tail, kMetadataIndex, s);
    }
  });
  group(kChunkIndex, [&] {
    for (const auto& ci : chunk_indexes_) {
      std::string s;
      Encoder e(s);
      e.u64(ci.start_time);
      e.u64(ci.end_time);
      e.u64(ci.offset);
      e.u64(ci.length);
      std::string m;
      Encoder me(m);
      for (const auto& [ch, off] : ci.index_offsets) {
        me.u16(ch);
        me.u64(off);
      }
      e.u32(static_cast<uint32_t>(m.size()));
      e.raw(m);
      e.u64(ci.index_length);
      e.str("zstd");
      e.u64(ci.compressed_size);
      e.u64(ci.uncompressed_size);
      Encoder::record(tail, kChunkIndex, s);
    }
  });
  const uint64_t summary_offset_start = good_offset_ + tail.size();
  for (const auto& g : groups) {
    std::string s;
    Encoder e(s);
    e.u8(g.op);
    e.u64(g.start);
    e.u64(g.length);
    Encoder::record(tail, kSummaryOffset, s);
  }
  // The footer's CRC covers the summary, the summary offsets and the footer
  // up to (not including) the CRC itself.
  {
    Encoder e(tail);
    e.u8(kFooter);
    e.u64(20);
    e.u64(summary_start);
    e.u64(summary_offset_start);
  }
  // summary_at turns the absolute summary start into an index into tail; the Data End record is
  // 9+4 = 13 bytes, so summary_at is 13.
  const size_t summary_at = static_cast<size_t>(summary_start - good_offset_);
  const uint32_t summary_crc = crc32(0, tail.data() + summary_at, tail.size() - summary_at);
  Encoder(tail).u32(summary_crc);
  tail.append(kMagic, sizeof kMagic);

  return tail;
}

void Writer::close() {
  // Closing an already closed writer does nothing.
  if (fd_ < 0) return;
  try {
    // The open chunk is flushed only when nothing has failed yet; a flush failure is kept in
    // failure_.
    if (failure_.empty()) flushChunk();
  } catch (const WriteError&) {
    // Kept in failure_; the summary is still written below.
  }
  // After a failure the open chunk is lost; the file is cut at good_offset_.
  chunk_records_.clear();
  chunk_index_entries_.clear();
  // The earlier failure is saved and put back at the end, so it still shows after the summary's
  // own attempt.
  const std::string original_failure = failure_;
  failure_.clear();  // the summary gets its own attempt

  std::string close_error;
  // Each failed attempt gives up the last chunk: it truncates to that chunk's start, restores
  // good_offset_ and data_crc_, drops metadata written after it, and retries. The loop stops when
  // the tail is written, no chunk is left, or truncation fails.
  while (true) {
    try {
      emit(summaryTail());
      close_error.clear();
      break;
    } catch (const WriteError& e) {
      // No room for the summary: give the last chunk up and try again, so
      // the file still ends validly.
      close_error = e.what();
      failure_.clear();
      if (chunk_indexes_.empty()) break;
      const ChunkIndex last = chunk_indexes_.back();
      if (::ftruncate(fd_, static_cast<off_t>(last.offset)) != 0) break;
      ::lseek(fd_, static_cast<off_t>(last.offset), SEEK_SET);
      chunk_indexes_.pop_back();
      good_offset_ = last.offset;
      data_crc_ = last.crc_before;
      // Metadata at or after the chunk's offset was written after it and is cut off with it.
      std::erase_if(metadata_indexes_, [&](const MetadataIndex& m) { return m.offset >= good_offset_; });
      ++chunks_given_up_;
    }
  }
  // EINVAL and EROFS are ignored; they mean the descriptor cannot be synced rather than that
  // written data was lost.
  if (close_error.empty() && ::fsync(fd_) != 0 && errno != EINVAL && errno != EROFS) {
    close_error = "syncing " + path_ + " failed: " + std::strerror(errno);
  }
  ::close(fd_);
  fd_ = -1;
  // The error is thrown only after the descriptor is closed, so it is never leaked.
  if (!close_error.empty())
    throw WriteError(close_error + "; the file ends at its last complete chunk and has no summary");
  failure_ = original_failure;
}

}  // namespace tovak::mcap

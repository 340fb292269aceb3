#pragma once

// A small MCAP reader for `tovakctl inspect` and the writer's tests: the
// summary (schemas, channels, statistics, chunk and metadata indexes) from
// the footer, per-channel log times from the message indexes (no chunk is
// decompressed), and a scan of the data section that needs no summary, for a
// file whose writer was killed.

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "mcap_format.h"

namespace tovak::mcap {

struct SchemaInfo {
  uint16_t id = 0;
  std::string name, encoding, data;
};

struct ChannelInfo {
  uint16_t id = 0, schema_id = 0;
  std::string topic, message_encoding;
  std::map<std::string, std::string> metadata;
};

struct ChunkInfo {
  uint64_t message_start_time = 0, message_end_time = 0;
  uint64_t chunk_start_offset = 0, chunk_length = 0;
  std::map<uint16_t, uint64_t> message_index_offsets;
  uint64_t message_index_length = 0;
  std::string compression;
  uint64_t compressed_size = 0, uncompressed_size = 0;
};

struct Statistics {
  uint64_t message_count = 0;
  uint16_t schema_count = 0;
  uint32_t channel_count = 0, attachment_count = 0, metadata_count = 0, chunk_count = 0;
  uint64_t message_start_time = 0, message_end_time = 0;
  std::map<uint16_t, uint64_t> channel_message_counts;
};

struct MetadataIndexInfo {
  uint64_t offset = 0, length = 0;
  std::string name;
};

struct SummaryOffsetInfo {
  uint8_t group_opcode = 0;
  uint64_t group_start = 0, group_length = 0;
};

struct Summary {
  uint64_t summary_start = 0, summary_offset_start = 0;
  uint32_t summary_crc = 0;
  std::map<uint16_t, SchemaInfo> schemas;
  std::map<uint16_t, ChannelInfo> channels;
  std::optional<Statistics> statistics;
  std::vector<ChunkInfo> chunks;
  std::vector<MetadataIndexInfo> metadata;
  std::vector<SummaryOffsetInfo> offsets;
};

struct Message {
  uint16_t channel_id = 0;
  uint32_t sequence = 0;
  uint64_t log_time = 0, publish_time = 0;
  std::string_view data;  // valid during the callback only
};

// What a scan of the data section found.
struct ScanResult {
  std::map<uint16_t, SchemaInfo> schemas;
  std::map<uint16_t, ChannelInfo> channels;
  std::vector<std::pair<std::string, std::map<std::string, std::string>>> metadata;
  uint64_t chunks = 0, messages = 0;
  uint64_t end_of_records = 0;  // offset just after the last whole record
  bool data_end = false;        // reached the Data End record
  std::string stopped;          // why the scan stopped before Data End ("" when it reached it)
};

class Reader {
 public:
  // Opens the file and checks the leading magic; throws FormatError.
  explicit Reader(const std::string& path);
  ~Reader();
  Reader(const Reader&) = delete;
  Reader& operator=(const Reader&) = delete;

  uint64_t size() const { return size_; }

  // The summary through the footer; nullopt when the file does not end with
  // footer and magic (a writer that did not finish) or has no summary.
  // Throws FormatError when the footer is there but the summary is not
  // sound (bad CRC, offsets outside the file, truncated records).
  std::optional<Summary> readSummary() const;

  // The metadata record at an index entry.
  std::map<std::string, std::string> readMetadata(const MetadataIndexInfo& index) const;

  // Log times per channel from the chunks' message indexes, in file order.
  std::map<uint16_t, std::vector<uint64_t>> messageTimes(const Summary& s) const;

  // Reads the data section record by record from the start (no summary
  // needed), decompressing each chunk and checking its CRC; stops at Data
  // End, at the end of the file, or at the first incomplete or damaged
  // record. Calls `on_message` for every message of every whole chunk.
  ScanResult scan(const std::function<void(const Message&)>& on_message = {}) const;

  // Raw bytes of the file.
  std::string readAt(uint64_t offset, uint64_t length) const;

 private:
  std::string path_;
  int fd_ = -1;
  uint64_t size_ = 0;
};

// zstd-decompresses a chunk's records; checks the size and the CRC when it is
// not zero. Throws FormatError.
std::string decompressChunk(std::string_view records, const std::string& compression, uint64_t uncompressed_size,
                            uint32_t uncompressed_crc);

}  // namespace tovak::mcap

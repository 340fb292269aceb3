#pragma once

// A writer of MCAP files (format version 0, as published): magic, header,
// schema and channel records, messages in zstd-compressed chunks each followed
// by its message indexes, metadata, and on close a summary (schemas, channels,
// statistics, metadata indexes, chunk indexes), summary offsets and footer.
//
// It writes as it goes: schemas, channels and metadata go to the file when
// added, and every chunk is written (and handed to the kernel) when it closes,
// after `chunk_bytes` of records or `chunk_seconds` of wall time, whichever
// comes first. A process killed mid-recording therefore leaves a file whose
// complete chunks any reader that scans records can read; only the summary
// (the index) and the open chunk are missing.
//
// A failed write (disk full, file size limit) does not leave half a record:
// the file is cut back to the end of the last complete chunk, and close()
// then writes the summary there; when even that does not fit, it gives up the
// last whole chunks one by one until it does. The failure is reported once,
// through the exception of the call that met it.

#include <cstdint>
#include <map>
#include <stdexcept>
#include <string>
#include <vector>

#include "mcap_format.h"

namespace tovak::mcap {

// A write to the file failed; what() names the file and the system's reason.
struct WriteError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

struct WriterOptions {
  std::string profile;  // Header.profile ("" = none in particular)
  std::string library = "tovak mcap writer";
  uint64_t chunk_bytes = 1 << 20;  // uncompressed records per chunk
  double chunk_seconds = 1.0;      // oldest message a chunk may hold before it is written
  int zstd_level = 1;              // H.264 does not compress; level 1 costs least
};

class Writer {
 public:
  Writer() = default;
  ~Writer();
  Writer(const Writer&) = delete;
  Writer& operator=(const Writer&) = delete;

  // Creates (truncates) the file and writes magic and header. Throws WriteError.
  void open(const std::string& path, WriterOptions options = {});
  bool isOpen() const { return fd_ >= 0; }

  // Schemas and channels are numbered from 1 in the order added and written
  // at once, so they precede every message that uses them.
  uint16_t addSchema(const std::string& name, const std::string& encoding, const std::string& data);
  uint16_t addChannel(uint16_t schema_id, const std::string& topic, const std::string& message_encoding,
                      const std::map<std::string, std::string>& metadata = {});
  void addMetadata(const std::string& name, const std::map<std::string, std::string>& values);

  // One message; times in nanoseconds (the recorder uses the Unix epoch).
  void write(uint16_t channel_id, uint32_t sequence, uint64_t log_time, uint64_t publish_time, const void* data,
             size_t size);

  // Writes the open chunk if it is older than chunk_seconds (call it now and
  // then when messages may stop coming).
  void flushIfDue();
  // Writes the open chunk now.
  void flushChunk();

  // Writes the open chunk, the data end, the summary and the footer, and
  // closes the file. After a failed write it still tries to end the file
  // validly (see above); it throws WriteError only when even that failed,
  // leaving the file cut at its last complete chunk. Idempotent.
  void close();

  // The first write failure, if any ("" otherwise).
  const std::string& failure() const { return failure_; }
  uint64_t messageCount() const { return message_count_; }
  uint64_t bytesWritten() const { return good_offset_; }
  uint32_t chunkCount() const { return static_cast<uint32_t>(chunk_indexes_.size()); }
  // Whole chunks cut away on close to make room for the summary.
  uint32_t chunksGivenUp() const { return chunks_given_up_; }

 private:
  struct Schema {
    uint16_t id;
    std::string name, encoding, data;
  };
  struct Channel {
    uint16_t id, schema_id;
    std::string topic, encoding;
    std::map<std::string, std::string> metadata;
  };
  struct ChunkIndex {
    uint64_t start_time, end_time, offset, length;
    std::map<uint16_t, uint64_t> index_offsets;
    std::map<uint16_t, uint64_t> counts;  // messages per channel
    uint64_t index_length, compressed_size, uncompressed_size;
    uint32_t crc_before;  // data CRC up to the chunk, to cut the file back to it
  };
  struct MetadataIndex {
    uint64_t offset, length;
    std::string name;
  };

  // Appends bytes to the file; on failure cuts the file back to the last
  // complete record group and throws.
  void emit(const std::string& bytes);
  void fail(const std::string& what, int err);
  std::string summaryTail() const;

  std::string path_;
  WriterOptions options_;
  int fd_ = -1;
  std::string failure_;
  uint64_t good_offset_ = 0;  // end of the last complete record group
  uint32_t data_crc_ = 0;     // CRC-32 of the bytes up to good_offset_

  std::vector<Schema> schemas_;
  std::vector<Channel> channels_;
  std::vector<ChunkIndex> chunk_indexes_;
  std::vector<MetadataIndex> metadata_indexes_;

  // The open chunk.
  std::string chunk_records_;
  uint64_t chunk_start_time_ = 0, chunk_end_time_ = 0;
  double chunk_opened_at_ = 0;  // monotonic seconds
  std::map<uint16_t, std::vector<std::pair<uint64_t, uint64_t>>> chunk_index_entries_;

  uint64_t message_count_ = 0;
  uint32_t chunks_given_up_ = 0;
};

}  // namespace tovak::mcap

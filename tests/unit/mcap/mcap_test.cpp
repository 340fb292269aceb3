// The MCAP writer against the published layout, checked byte by byte where a
// reader depends on it (magic, record framing, CRCs, the offsets the summary
// and the chunk indexes point at), and the two ways a recording can end
// badly: a writer that never closes (killed) and a write that fails (disk
// full), simulated with a file-size limit.

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zstd.h>

#include <csignal>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "mcap_reader.h"
#include "mcap_writer.h"

namespace {

namespace mcap = tovak::mcap;

std::string readAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

uint64_t le(const std::string& b, uint64_t at, int n) {
  uint64_t v = 0;
  for (int i = n - 1; i >= 0; --i) v = (v << 8) | static_cast<uint8_t>(b.at(at + static_cast<uint64_t>(i)));
  return v;
}

struct Rec {
  uint8_t op;
  uint64_t offset, length;  // of the whole record
};

// The records of [from, to), by their framing alone.
std::vector<Rec> records(const std::string& b, uint64_t from, uint64_t to) {
  std::vector<Rec> out;
  while (from < to) {
    const uint64_t len = le(b, from + 1, 8);
    out.push_back({static_cast<uint8_t>(b[from]), from, 9 + len});
    from += 9 + len;
  }
  EXPECT_EQ(from, to) << "records overrun their section";
  return out;
}

class McapTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = std::filesystem::temp_directory_path() / ("mcap_test_" + std::to_string(::getpid()) + "_" +
                                                     ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::create_directories(dir_);
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }
  std::string path(const std::string& name) const { return (dir_ / name).string(); }

  // Two channels of one schema plus one of another; message i goes to
  // channel 1 + i % 3 with log time 1000 + 10 i, payload of `payload` bytes.
  static void fill(mcap::Writer& w, int n, size_t payload) {
    const uint16_t s1 = w.addSchema("pkg.A", "protobuf",
                                    std::string("\x0a\x03"
                                                "abc",
                                                5));
    const uint16_t s2 = w.addSchema("pkg.B", "protobuf", "schema-b");
    w.addChannel(s1, "/a", "protobuf", {{"device_id", "a"}});
    w.addChannel(s1, "/b", "protobuf");
    w.addChannel(s2, "/c", "protobuf");
    w.addMetadata("recording", {{"command_line", "test"}, {"server_version", "1.2"}});
    std::vector<uint32_t> seq(4, 0);
    for (int i = 0; i < n; ++i) {
      const auto ch = static_cast<uint16_t>(1 + i % 3);
      std::string data(payload, static_cast<char>('a' + i % 26));
      data.replace(0, std::min(payload, size_t{8}), std::to_string(i).substr(0, std::min(payload, size_t{8})));
      w.write(ch, seq[ch]++, 1000 + 10 * static_cast<uint64_t>(i), 5000 + static_cast<uint64_t>(i), data.data(),
              data.size());
    }
  }

  std::filesystem::path dir_;
};

TEST_F(McapTest, LayoutCrcsAndEveryOffsetTheSummaryGives) {
  const std::string p = path("layout.mcap");
  {
    mcap::Writer w;
    w.open(p, {.profile = "", .library = "test", .chunk_bytes = 4096, .chunk_seconds = 1e9, .zstd_level = 1});
    fill(w, 300, 100);
    w.close();
    EXPECT_TRUE(w.failure().empty());
    EXPECT_GE(w.chunkCount(), 3u);
  }
  const std::string b = readAll(p);
  ASSERT_GT(b.size(), 100u);
  const std::string magic("\x89MCAP0\r\n", 8);
  EXPECT_EQ(b.substr(0, 8), magic);
  EXPECT_EQ(b.substr(b.size() - 8), magic);

  // Footer: opcode 2, length 20, then the offsets and the summary CRC.
  const uint64_t footer = b.size() - 8 - 29;
  ASSERT_EQ(static_cast<uint8_t>(b[footer]), 0x02);
  EXPECT_EQ(le(b, footer + 1, 8), 20u);
  const uint64_t summary_start = le(b, footer + 9, 8), summary_offset_start = le(b, footer + 17, 8);
  const auto summary_crc = static_cast<uint32_t>(le(b, footer + 25, 4));
  EXPECT_EQ(summary_crc, mcap::crc32(0, b.data() + summary_start, footer + 25 - summary_start));

  // Data section: header first, data end last, its CRC over every byte before it.
  const auto data = records(b, 8, summary_start);
  ASSERT_GE(data.size(), 3u);
  EXPECT_EQ(data.front().op, mcap::kHeader);
  ASSERT_EQ(data.back().op, mcap::kDataEnd);
  EXPECT_EQ(le(b, data.back().offset + 9, 4), mcap::crc32(0, b.data(), data.back().offset));
  std::map<uint8_t, int> kinds;
  for (const auto& r : data) ++kinds[r.op];
  EXPECT_EQ(kinds[mcap::kSchema], 2);
  EXPECT_EQ(kinds[mcap::kChannel], 3);
  EXPECT_EQ(kinds[mcap::kMetadata], 1);
  EXPECT_EQ(kinds[mcap::kMessage], 0) << "every message sits in a chunk";
  // Schemas and channels come before the first chunk that uses them.
  uint64_t first_chunk = b.size(), last_channel = 0;
  for (const auto& r : data) {
    if (r.op == mcap::kChunk) first_chunk = std::min(first_chunk, r.offset);
    if (r.op == mcap::kChannel) last_channel = r.offset;
  }
  EXPECT_LT(last_channel, first_chunk);

  // Summary and its offsets.
  const auto summary = records(b, summary_start, summary_offset_start);
  const auto offsets = records(b, summary_offset_start, footer);
  uint64_t covered = summary_start;
  for (const auto& o : offsets) {
    ASSERT_EQ(o.op, mcap::kSummaryOffset);
    const auto group_op = static_cast<uint8_t>(b[o.offset + 9]);
    const uint64_t start = le(b, o.offset + 10, 8), len = le(b, o.offset + 18, 8);
    EXPECT_EQ(start, covered) << "groups follow each other";
    for (const auto& r : records(b, start, start + len)) EXPECT_EQ(r.op, group_op);
    covered = start + len;
  }
  EXPECT_EQ(covered, summary_offset_start);

  // Through the reader: statistics, and each chunk index checked against the bytes.
  mcap::Reader reader(p);
  const auto s = reader.readSummary();
  ASSERT_TRUE(s);
  ASSERT_TRUE(s->statistics);
  EXPECT_EQ(s->statistics->message_count, 300u);
  EXPECT_EQ(s->statistics->channel_count, 3u);
  EXPECT_EQ(s->statistics->schema_count, 2u);
  EXPECT_EQ(s->statistics->metadata_count, 1u);
  EXPECT_EQ(s->statistics->chunk_count, s->chunks.size());
  EXPECT_EQ(s->statistics->message_start_time, 1000u);
  EXPECT_EQ(s->statistics->message_end_time, 1000u + 10 * 299);
  EXPECT_EQ(s->statistics->channel_message_counts, (std::map<uint16_t, uint64_t>{{1, 100}, {2, 100}, {3, 100}}));
  EXPECT_EQ(s->channels.at(1).metadata.at("device_id"), "a");
  EXPECT_EQ(s->schemas.at(1).data, std::string("\x0a\x03"
                                               "abc",
                                               5));
  ASSERT_EQ(s->metadata.size(), 1u);
  EXPECT_EQ(reader.readMetadata(s->metadata[0]).at("server_version"), "1.2");

  uint64_t messages = 0;
  for (const auto& ci : s->chunks) {
    ASSERT_EQ(static_cast<uint8_t>(b[ci.chunk_start_offset]), mcap::kChunk);
    EXPECT_EQ(9 + le(b, ci.chunk_start_offset + 1, 8), ci.chunk_length);
    // Chunk fields: start, end, uncompressed size, CRC, compression, records.
    const uint64_t c = ci.chunk_start_offset + 9;
    EXPECT_EQ(le(b, c, 8), ci.message_start_time);
    EXPECT_EQ(le(b, c + 8, 8), ci.message_end_time);
    const uint64_t usize = le(b, c + 16, 8);
    const auto crc = static_cast<uint32_t>(le(b, c + 24, 4));
    ASSERT_EQ(le(b, c + 28, 4), 4u);
    EXPECT_EQ(b.substr(c + 32, 4), "zstd");
    const uint64_t csize = le(b, c + 36, 8);
    EXPECT_EQ(csize, ci.compressed_size);
    EXPECT_EQ(usize, ci.uncompressed_size);
    std::string plain(usize, '\0');
    ASSERT_EQ(ZSTD_decompress(plain.data(), plain.size(), b.data() + c + 44, csize), usize);
    EXPECT_EQ(crc, mcap::crc32(0, plain.data(), plain.size()));
    // Message indexes right after the chunk, each entry pointing at a
    // message of its channel with its log time.
    uint64_t idx_len = 0;
    for (const auto& [ch, off] : ci.message_index_offsets) {
      ASSERT_EQ(static_cast<uint8_t>(b[off]), mcap::kMessageIndex);
      EXPECT_EQ(le(b, off + 9, 2), ch);
      const uint64_t n = le(b, off + 11, 4) / 16;
      for (uint64_t i = 0; i < n; ++i) {
        const uint64_t t = le(b, off + 15 + 16 * i, 8), at = le(b, off + 23 + 16 * i, 8);
        ASSERT_EQ(static_cast<uint8_t>(plain.at(at)), mcap::kMessage);
        EXPECT_EQ(le(plain, at + 9, 2), ch);
        EXPECT_EQ(le(plain, at + 15, 8), t);
      }
      messages += n;
      idx_len += 9 + le(b, off + 1, 8);
    }
    EXPECT_EQ(idx_len, ci.message_index_length);
    EXPECT_EQ(ci.message_index_offsets.begin()->second, ci.chunk_start_offset + ci.chunk_length);
  }
  EXPECT_EQ(messages, 300u);
  // The times the inspect call reads: from the indexes, per channel.
  const auto times = reader.messageTimes(*s);
  ASSERT_EQ(times.size(), 3u);
  EXPECT_EQ(times.at(2).size(), 100u);
  EXPECT_EQ(times.at(2).front(), 1010u);

  // A scan (no summary used) sees the same messages, in order, with their bytes.
  uint64_t next = 0;
  const auto scan = reader.scan([&](const mcap::Message& m) {
    EXPECT_EQ(m.log_time, 1000 + 10 * next);
    EXPECT_EQ(m.channel_id, 1 + next % 3);
    EXPECT_EQ(m.sequence, next / 3);
    EXPECT_EQ(m.data.substr(0, std::to_string(next).size()), std::to_string(next));
    ++next;
  });
  EXPECT_TRUE(scan.data_end);
  EXPECT_EQ(scan.messages, 300u);
  EXPECT_TRUE(scan.stopped.empty()) << scan.stopped;
}

TEST_F(McapTest, AnEmptyRecordingIsStillAValidFile) {
  const std::string p = path("empty.mcap");
  {
    mcap::Writer w;
    w.open(p);
    w.close();
  }
  mcap::Reader r(p);
  const auto s = r.readSummary();
  ASSERT_TRUE(s);
  ASSERT_TRUE(s->statistics);
  EXPECT_EQ(s->statistics->message_count, 0u);
  EXPECT_TRUE(s->chunks.empty());
  EXPECT_TRUE(r.scan().data_end);
}

// What a killed recorder leaves: the file as it is on disk while the writer
// is still open, with one chunk open in memory.
TEST_F(McapTest, AnUnfinishedFileKeepsEveryWholeChunk) {
  const std::string p = path("killed.mcap");
  mcap::Writer w;
  w.open(p, {.profile = "", .library = "test", .chunk_bytes = 1 << 20, .chunk_seconds = 1e9, .zstd_level = 1});
  fill(w, 90, 50);
  w.flushChunk();
  const uint32_t written_chunks = w.chunkCount();
  // More messages in the open chunk, never written.
  for (int i = 0; i < 10; ++i) w.write(1, 1000, 999999, 0, "lost", 4);
  {
    mcap::Reader r(p);
    EXPECT_FALSE(r.readSummary()) << "no footer yet";
    uint64_t last = 0;
    const auto scan = r.scan([&](const mcap::Message& m) { last = std::max(last, m.log_time); });
    EXPECT_EQ(scan.messages, 90u);
    EXPECT_EQ(scan.chunks, written_chunks);
    EXPECT_EQ(last, 1000u + 10 * 89);
    EXPECT_EQ(scan.channels.size(), 3u);
    EXPECT_EQ(scan.schemas.size(), 2u);
    ASSERT_EQ(scan.metadata.size(), 1u);
    EXPECT_FALSE(scan.data_end);
    EXPECT_NE(scan.stopped.find("no summary"), std::string::npos) << scan.stopped;
  }
  // A chunk cut in the middle (the kernel had part of it) stops the scan
  // there, keeping what came before.
  w.close();
  const std::string whole = readAll(p);
  mcap::Reader full(p);
  const auto s = full.readSummary();
  ASSERT_TRUE(s);
  const auto& lastChunk = s->chunks.back();
  std::ofstream(path("cut.mcap"), std::ios::binary)
      << whole.substr(0, lastChunk.chunk_start_offset + lastChunk.chunk_length / 2);
  mcap::Reader cut(path("cut.mcap"));
  EXPECT_FALSE(cut.readSummary());
  const auto scan = cut.scan();
  EXPECT_EQ(scan.messages, 90u);
  EXPECT_EQ(scan.end_of_records, lastChunk.chunk_start_offset);
  EXPECT_NE(scan.stopped.find("ends inside a record"), std::string::npos) << scan.stopped;
}

TEST_F(McapTest, DamageIsReportedNotRead) {
  const std::string p = path("damage.mcap");
  {
    mcap::Writer w;
    w.open(p, {.profile = "", .library = "test", .chunk_bytes = 2048, .chunk_seconds = 1e9, .zstd_level = 1});
    fill(w, 60, 100);
    w.close();
  }
  const std::string good = readAll(p);
  mcap::Reader r(p);
  const auto s = r.readSummary();
  ASSERT_TRUE(s);
  struct Case {
    const char* what;
    uint64_t at;
    bool summary_fails;
  };
  const Case cases[] = {
      {"a byte of the summary", s->summary_start + 12, true},
      {"a byte inside the first chunk's compressed records", s->chunks[0].chunk_start_offset + 60, false},
  };
  for (const auto& c : cases) {
    std::string bad = good;
    bad[c.at] = static_cast<char>(bad[c.at] ^ 0x5a);
    const std::string q = path("bad.mcap");
    std::ofstream(q, std::ios::binary | std::ios::trunc) << bad;
    mcap::Reader br(q);
    if (c.summary_fails) {
      EXPECT_THROW(br.readSummary(), mcap::FormatError) << c.what;
    } else {
      const auto scan = br.scan();
      EXPECT_FALSE(scan.data_end) << c.what;
      EXPECT_NE(scan.stopped.find("damaged"), std::string::npos) << c.what << ": " << scan.stopped;
      EXPECT_EQ(scan.messages, 0u) << c.what;
    }
  }
  std::ofstream(path("nomagic.mcap"), std::ios::binary) << "not an mcap file";
  EXPECT_THROW(mcap::Reader(path("nomagic.mcap")), mcap::FormatError);
}

// Disk full: the file may grow to 200 KiB only. The write that meets the
// limit fails with a clear error, and close() still ends the file with a
// summary that indexes exactly the chunks in it: in the room the cut chunk
// gave back, or, when the summary is larger than that (a large schema, small
// chunks), after giving up the last whole chunks.
TEST_F(McapTest, AFailedWriteLeavesAValidFileOfTheWholeChunks) {
  struct Case {
    const char* what;
    size_t schema_bytes;
    uint64_t chunk_bytes;
    bool gives_up_chunks;
  };
  const Case cases[] = {
      {"summary fits in the cut chunk's room", 10, 32 * 1024, false},
      {"summary larger than a chunk", 40 * 1024, 4 * 1024, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string p = path("full.mcap");
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      std::signal(SIGXFSZ, SIG_IGN);
      const rlimit lim{200 * 1024, 200 * 1024};
      setrlimit(RLIMIT_FSIZE, &lim);
      mcap::Writer w;
      w.open(p,
             {.profile = "", .library = "test", .chunk_bytes = c.chunk_bytes, .chunk_seconds = 1e9, .zstd_level = 1});
      int code = 10;
      // Incompressible payloads (and schema), so chunks are as large on disk
      // as in memory.
      uint64_t x = 88172645463325252ull;
      auto noise = [&](size_t n) {
        std::string d(n, '\0');
        for (auto& ch : d) {
          x ^= x << 13, x ^= x >> 7, x ^= x << 17;
          ch = static_cast<char>(x);
        }
        return d;
      };
      try {
        w.addSchema("s", "protobuf", noise(c.schema_bytes));
        w.addChannel(1, "/x", "protobuf");
        for (uint32_t i = 0; i < 100000; ++i) {
          const std::string d = noise(500);
          w.write(1, i, 1000 + i, 0, d.data(), d.size());
        }
        code = 11;  // never failed
      } catch (const mcap::WriteError& e) {
        code = std::string(e.what()).find("File too large") != std::string::npos ? 0 : 12;
      }
      try {
        w.close();
      } catch (const mcap::WriteError&) {
        code = 13;
      }
      if (code == 0 && w.failure().empty()) code = 14;
      if (code == 0 && (w.chunksGivenUp() > 0) != c.gives_up_chunks) code = 15;
      _exit(code);
    }
    int st = 0;
    ASSERT_EQ(waitpid(pid, &st, 0), pid);
    ASSERT_TRUE(WIFEXITED(st));
    ASSERT_EQ(WEXITSTATUS(st), 0) << "10: not started, 11: never failed, 12: wrong error, 13: close failed, "
                                     "14: failure not kept, 15: chunks given up (or not) unexpectedly";
    mcap::Reader r(p);
    EXPECT_LE(r.size(), 200u * 1024);
    const auto s = r.readSummary();
    ASSERT_TRUE(s) << "the summary was written after the failure";
    ASSERT_TRUE(s->statistics);
    uint32_t next = 0;
    const auto scan = r.scan([&](const mcap::Message& m) { EXPECT_EQ(m.sequence, next++); });
    EXPECT_TRUE(scan.data_end) << scan.stopped;
    EXPECT_GT(scan.messages, 10u);
    EXPECT_EQ(scan.messages, s->statistics->message_count);
    EXPECT_EQ(scan.chunks, s->chunks.size());
    EXPECT_EQ(s->statistics->message_end_time, 1000u + next - 1);
    EXPECT_EQ(s->schemas.at(1).data.size(), c.schema_bytes);
  }
}

}  // namespace

// The recording file from writer to reader: what goes in comes out, a file
// cut off anywhere reads up to its last complete block, and damaged or odd
// files are refused, cut short with the offset named, or read, as
// docs/recording-format.md says of each.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <limits>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "record/byte_order.hpp"
#include "record/recorder.hpp"
#include "recording_files.hpp"

namespace depthpane::testing {
namespace {

using record::Recorder;
using record::RecorderOptions;
using record::Source;

// What a test puts into a recording and expects back: a record without its receive time, which the
// recorder sets itself and a test cannot predict.
struct Message {
  Source source;
  std::string bytes;
};

// A binary message with zero bytes and high bytes in it, and text.
const std::vector<Message> kMessages = {
    {Source::l2, std::string("\x83\xa3seq\x01\x00\xff\xfe", 9)},
    {Source::luld, R"({"type":"Luld","data":{"symbol":"ABAT","limit_up":1.5}})"},
    {Source::l2, std::string(3000, '\x42')},
    {Source::l2, ""},
    {Source::luld, R"({"type":"Ping"})"},
};

// Records `messages` into `path` and closes the file.
void record_messages(const std::filesystem::path& path, const std::vector<Message>& messages,
                     RecorderOptions options = {}) {
  // The recorder lives only as long as this call, and its destruction on return finishes the file.
  // Callers can therefore read `path` as soon as the helper comes back.
  auto recorder = Recorder::open(path, options);
  // A failed ASSERT leaves only this helper, not the calling test, and it needs a function that
  // returns void.
  ASSERT_TRUE(recorder) << recorder.error();
  (*recorder)->start("ABAT");
  for (const auto& message : messages)
    (*recorder)->record(message.source, message.bytes);
}

// Drops the receive times so that what was read can be compared with `kMessages` in one EXPECT_EQ,
// order and count included.
std::vector<Message> as_messages(const std::vector<Record>& records) {
  std::vector<Message> out;
  for (const auto& record : records)
    out.push_back({record.source, record.bytes});
  return out;
}

// Needed by the vector comparisons in EXPECT_EQ, which compare element by element through this
// operator.
bool operator==(const Message& a, const Message& b) {
  return a.source == b.source && a.bytes == b.bytes;
}

// Offsets at which each block starts, read from the block headers.
std::vector<std::size_t> block_offsets(const std::string& file) {
  std::vector<std::size_t> offsets;
  // Read as unsigned, because a plain char may be signed and would turn a length byte above 127
  // into a negative number.
  const auto* data = reinterpret_cast<const unsigned char*>(file.data());
  // The file header is 8 magic bytes, 4 bytes with the version at 8 and the symbol length at 10,
  // the symbol, and 8 bytes of start time. For "ABAT" the first block starts at 8 + 4 + 4 + 8 =
  // 24. Only the low byte of the length is read, so the symbol must be shorter than 256 bytes.
  std::size_t at = 8 + 4 + data[10] + 8;
  // Expects a whole, undamaged file: the sizes found in the block headers are followed without a
  // check, so tests take the offsets before they cut or change anything.
  while (at < file.size()) {
    offsets.push_back(at);
    // The compressed size stands 4 bytes into the block header, after the block magic. Adding it
    // to the header's own size leads to the next block without decompressing this one.
    at += record::kBlockHeaderBytes + record::get_le<std::uint32_t>(data + at + 4);
  }
  return offsets;
}

TEST(RecordingFile, WhatIsRecordedReadsBack) {
  ScratchFolder folder;
  const auto path = folder.file("session.dprec");
  // Taken before the recorder opens and again after it has closed, so the start time in the header
  // must lie between the two.
  const auto before = std::chrono::system_clock::now();
  // Small blocks, so that the messages spread over several.
  record_messages(path, kMessages, {.block_bytes = 64});
  const auto after = std::chrono::system_clock::now();

  auto read = read_recording_file(path);
  ASSERT_TRUE(read) << read.error();
  EXPECT_EQ(read->header.version, record::kFormatVersion);
  EXPECT_EQ(read->header.symbol, "ABAT");
  // The header counts nanoseconds since the epoch, while the tick of system_clock differs between
  // platforms, so both bounds are converted before the comparison.
  const auto ns = [](auto t) {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
  };
  EXPECT_GE(read->header.start_utc_ns, ns(before));
  EXPECT_LE(read->header.start_utc_ns, ns(after));
  EXPECT_EQ(as_messages(read->records), kMessages);
  // Equal times are allowed: two messages may arrive within one tick of the clock.
  for (std::size_t i = 1; i < read->records.size(); ++i)
    EXPECT_GE(read->records[i].receive_ns, read->records[i - 1].receive_ns);
  EXPECT_FALSE(read->ended_early);
  // Shows that the small block size took effect. With all messages in one block the checks above
  // would pass without ever crossing from one block to the next.
  EXPECT_GT(block_offsets(read_bytes(path)).size(), 1u);
}

// A message handed over before start() is dropped, not kept back until the symbol arrives, so
// "late" is the only record in the file.
TEST(RecordingFile, NothingIsRecordedBeforeTheSymbolIsKnown) {
  ScratchFolder folder;
  const auto path = folder.file("session.dprec");
  {
    // The inner scope destroys the recorder, and so completes the file, before it is read below.
    auto recorder = Recorder::open(path);
    ASSERT_TRUE(recorder);
    EXPECT_FALSE((*recorder)->recording());
    (*recorder)->record(Source::l2, "early");
    (*recorder)->start("ABAT");
    EXPECT_TRUE((*recorder)->recording());
    (*recorder)->record(Source::l2, "late");
  }
  auto read = read_recording_file(path);
  ASSERT_TRUE(read) << read.error();
  ASSERT_EQ(read->records.size(), 1u);
  EXPECT_EQ(read->records[0].bytes, "late");
}

TEST(RecordingFile, ACutOffFileReadsUpToItsLastCompleteBlock) {
  ScratchFolder folder;
  const auto path = folder.file("session.dprec");
  // One message per block.
  record_messages(path, kMessages, {.block_bytes = 1});
  const std::string whole = read_bytes(path);
  const auto blocks = block_offsets(whole);
  // The loop uses a block's index as the number of messages before it, which holds only with
  // exactly one message in each block. The empty message gets a block too, since its record still
  // has a source, a time and a length.
  ASSERT_EQ(blocks.size(), kMessages.size());

  for (std::size_t block = 0; block < blocks.size(); ++block) {
    // Cut inside the block's header, just after it, and one byte short of its end.
    const std::size_t end = block + 1 < blocks.size() ? blocks[block + 1] : whole.size();
    // The first cut leaves the block magic and one byte of the compressed size, the second a full
    // header with no payload, the third all but the last byte. For the block at offset 24 the
    // first two fall at 29 and 40.
    for (std::size_t cut :
         {blocks[block] + 5, blocks[block] + record::kBlockHeaderBytes, end - 1}) {
      SCOPED_TRACE("cut at " + std::to_string(cut));
      const std::string part = whole.substr(0, cut);
      auto read = read_recording(part);
      ASSERT_TRUE(read) << read.error();
      // With the cut in block 2, messages 0 and 1 must come back and nothing of message 2, not
      // even when just one byte of its block is absent.
      EXPECT_EQ(as_messages(read->records),
                std::vector<Message>(kMessages.begin(), kMessages.begin() + block));
      ASSERT_TRUE(read->ended_early);
      // rfind with position 0 tests for a prefix. The offset must be the start of the incomplete
      // block, not the place of the cut, while the rest of the text depends on which part was cut.
      EXPECT_EQ(read->ended_early->rfind(
                    "recording offset " + std::to_string(blocks[block]) + ": block", 0),
                0u)
          << *read->ended_early;
    }
  }
}

// A whole file with one change made to it, and what reading it must say.
struct Damage {
  std::string name;
  // Gets a fresh copy of the file and the block offsets of the undamaged one, which stay right for
  // finding the bytes to change.
  std::function<void(std::string& file, const std::vector<std::size_t>& blocks)> apply;
  std::string refusal;      // the reading's error; empty when the reading goes on
  std::string ended_early;  // where and why it stopped, when it goes on
  // Checked only when the reading goes on; a refused file yields no records to count.
  std::size_t records_kept = 0;
};

// Overwrites four bytes in place, so the file keeps its length and the blocks behind the change
// keep their offsets.
void set_u32(std::string& file, std::size_t at, std::uint32_t value) {
  std::string bytes;
  record::put_le<std::uint32_t>(bytes, value);
  file.replace(at, 4, bytes);
}

TEST(RecordingFile, DamagedFilesNameTheOffset) {
  ScratchFolder folder;
  const auto path = folder.file("session.dprec");
  record_messages(path, kMessages, {.block_bytes = 1});
  const std::string whole = read_bytes(path);
  const auto blocks = block_offsets(whole);
  // The changes below index `b[1]` and `b[2]`, and their expected counts rely on block 0 holding
  // one message.
  ASSERT_EQ(blocks.size(), 5u);
  // Most block damage is done to block 1, so that one good record comes before it and must
  // survive.
  const std::string at1 = "recording offset " + std::to_string(blocks[1]) + ": ";

  const std::vector<Damage> cases = {
      {"empty file", [](std::string& f, auto&) { f.clear(); },
       "recording offset 0: file too short for a recording header", "", 0},
      {"wrong magic", [](std::string& f, auto&) { f[0] = 'X'; },
       "recording offset 0: not a depthpane recording (wrong magic)", "", 0},
      {"another format version", [](std::string& f, auto&) { f[8] = 2; },
       "recording offset 8: recording format version 2 is not supported (this build reads "
       "version 1)",
       "", 0},
      {"header cut in the symbol", [](std::string& f, auto&) { f.resize(14); },
       "recording offset 12: file too short for a recording header", "", 0},
      // The four-byte symbol read as 65 bytes swallows the start time and the
      // first block: the next "block" begins inside a compressed frame.
      {"symbol length too large for the symbol", [](std::string& f, auto&) { f[10] = 65; }, "",
       "recording offset 85: no block starts here", 0},
      {"block magic broken", [](std::string& f, auto& b) { f[b[1]] = 'x'; }, "",
       at1 + "no block starts here (wrong block magic)", 1},
      // The frame's last bytes are its checksum.
      {"compressed byte flipped", [](std::string& f, auto& b) { f[b[2] - 1] ^= 0x5a; }, "",
       at1 + "block does not decompress", 1},
      {"raw size differs from the frame's",
       [](std::string& f, auto& b) { set_u32(f, b[1] + 8, 200); }, "",
       at1 + "block's compressed frame does not match its raw size", 1},
      {"compressed size beyond any block",
       [](std::string& f, auto& b) { set_u32(f, b[1] + 4, record::kMaxBlockBytes + 1); }, "",
       at1 + "block size out of range (67108865 compressed bytes, at most 67108864)", 1},
      {"raw size beyond any block",
       [](std::string& f, auto& b) { set_u32(f, b[1] + 8, 0xffffffff); }, "",
       at1 + "block size out of range (4294967295 raw bytes, at most 67108864)", 1},
      {"more records than fit", [](std::string& f, auto& b) { set_u32(f, b[1] + 12, 1000000); }, "",
       at1 + "block claims more records than fit in it", 1},
      {"fewer records than written", [](std::string& f, auto& b) { set_u32(f, b[1] + 12, 0); }, "",
       at1 + "block holds more bytes than its records", 1},
  };
  for (const auto& damage : cases) {
    SCOPED_TRACE(damage.name);
    std::string file = whole;
    damage.apply(file, blocks);
    auto read = read_recording(file);
    // Damage to the file header refuses the whole file, with the error compared in full. Damage
    // from the first block on keeps the records before it and reports the stop in `ended_early`.
    if (!damage.refusal.empty()) {
      ASSERT_FALSE(read);
      EXPECT_EQ(read.error(), damage.refusal);
      continue;
    }
    ASSERT_TRUE(read) << read.error();
    ASSERT_TRUE(read->ended_early);
    // A prefix is enough here, as some cases give only the beginning of the text, without the
    // details in brackets.
    EXPECT_EQ(read->ended_early->rfind(damage.ended_early, 0), 0u) << *read->ended_early;
    EXPECT_EQ(read->records.size(), damage.records_kept);
  }
}

// A file made block by block, and what reading it must say.
struct OddFile {
  std::string name;
  std::vector<std::string> blocks;
  std::size_t records_kept = 0;
  // The block where reading stops and why; none when the file reads to its end.
  std::optional<std::pair<std::size_t, std::string>> stop;
};

// Sets the receive time by hand, which the recorder does not allow; the cases on order and range
// of times depend on it.
Record l2_at(std::uint64_t ns, std::string bytes = "message") {
  return {Source::l2, ns, std::move(bytes)};
}

TEST(RecordingFile, OddFilesReadAsTheFormatSays) {
  const std::vector<Record> two = {l2_at(1), l2_at(2)};
  // Two records at 1 and 2 ns. A block after it may start at 2 ns, since equal times are in order,
  // but `raw` starts again at 1 ns. The cases that put `raw` behind this block thus also expect
  // their own fault to be reported ahead of the step back in time.
  const std::string good = block_of({l2_at(1), {Source::luld, 2, R"({"type":"Luld"})"}});
  const std::string raw = raw_records(two);
  // Each record takes 1 byte of source, 8 of time, 4 of length and the 7 bytes of "message", so
  // the two make 40.
  const auto raw_size = static_cast<std::uint32_t>(raw.size());
  // The sound frame from which the damaged copies below are made, each with one thing wrong, so
  // that a case can fail for one reason only.
  const std::string frame = zstd_frame(raw);
  std::string bad_checksum = frame;
  bad_checksum.back() ^= 0x01;  // the frame's last four bytes are its checksum
  std::string unknown_source = raw;
  unknown_source[0] = 2;
  // The length of record 0 sits at offset 9, behind source and time. It now claims 1000 bytes
  // where 27 remain.
  std::string runs_past = raw;
  record::store_le<std::uint32_t>(runs_past.data() + 9, 1000);
  std::string reserved_bit = frame;
  reserved_bit[4] |= 0x08;  // the frame header descriptor's reserved bit
  // The explicit length keeps the zero bytes, at the first of which a plain literal would end: 4
  // bytes of magic, 4 of little-endian size, 4 of content.
  const std::string skippable_frame = std::string("\x50\x2a\x4d\x18\x04\0\0\0data", 12);

  const std::vector<OddFile> cases = {
      {"no blocks", {}, 0, std::nullopt},
      {"a block without records", {block_of({}), good}, 2, std::nullopt},
      {"blocks in order", {good, block_of({l2_at(2), l2_at(3)})}, 4, std::nullopt},
      {"a frame without a checksum",
       {good, block(zstd_frame(raw, {.checksum = false}), raw_size, 2)},
       2,
       {{1, "block's zstd frame has no content checksum"}}},
      {"a frame without its content size",
       {good, block(zstd_frame(raw, {.content_size = false}), raw_size, 2)},
       2,
       {{1, "block's zstd frame does not declare its content size"}}},
      {"a payload that is not zstd",
       {good, block("not zstd at all", raw_size, 2)},
       2,
       {{1, "block's payload is not a zstd frame"}}},
      {"a skippable frame",
       {block(skippable_frame, 0, 0)},
       0,
       {{0, "block's payload is not a zstd frame"}}},
      {"a frame header with its reserved bit set",
       {good, block(reserved_bit, raw_size, 2)},
       2,
       {{1, "block's zstd frame header is damaged"}}},
      {"a second frame after the first",
       {good, block(frame + zstd_frame(""), raw_size, 2)},
       2,
       {{1, "block holds bytes after its zstd frame"}}},
      {"bytes after the frame",
       {block(frame + "x", raw_size, 2)},
       0,
       {{0, "block holds bytes after its zstd frame"}}},
      {"a checksum that does not match",
       {good, block(bad_checksum, raw_size, 2)},
       2,
       {{1, "block does not decompress: Restored data doesn't match checksum"}}},
      {"a frame cut short inside the payload",
       {block(frame.substr(0, frame.size() - 6), raw_size, 2)},
       0,
       {{0, "block does not decompress: Src size is incorrect"}}},
      {"an unknown source",
       {good, block(zstd_frame(unknown_source), raw_size, 2)},
       2,
       {{1, "record 0 has unknown source 2"}}},
      {"a record that runs past its block",
       {block(zstd_frame(runs_past), raw_size, 2)},
       0,
       {{0, "record 0 runs past the end of its block"}}},
      {"fewer records than the block says",
       {block(frame, raw_size, 3)},
       0,
       {{0, "block holds fewer records than its header says"}}},
      {"times going back inside a block",
       {good, block_of({l2_at(5), l2_at(3)})},
       2,
       {{1, "record 1 goes back in time (3 ns after 5 ns)"}}},
      {"times going back from one block to the next",
       {block_of({l2_at(10)}), block_of({l2_at(9)})},
       1,
       {{1, "record 0 goes back in time (9 ns after 10 ns)"}}},
      // What a time one nanosecond below zero looks like, read as unsigned.
      {"a time beyond the clock's range",
       {good, block_of({l2_at(~std::uint64_t{0})})},
       2,
       {{1, "record 0 has receive time 18446744073709551615 ns, out of range"}}},
      {"the largest time there is", {block_of({l2_at(record::kMaxReceiveNs)})}, 1, std::nullopt},
      {"bytes after the last block, fewer than a block header",
       {good, "DBLK"},
       2,
       {{1, "block header cut off"}}},
      {"a payload cut off by the end of the file",
       {good, block(frame, raw_size, 2).substr(0, 20)},
       2,
       {{1, "block cut off (4 of " + std::to_string(frame.size()) + " bytes present)"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string header = file_header("ABAT");
    std::string file = header;
    std::vector<std::size_t> offsets;
    for (const auto& b : c.blocks) {
      // Taken before the block is appended, so it is the block's start even where the block is too
      // short to have a full header.
      offsets.push_back(file.size());
      file += b;
    }
    auto read = read_recording(file);
    // The file header is sound in these cases, so even a bad first block gives a reading with no
    // records and not an error.
    ASSERT_TRUE(read) << read.error();
    EXPECT_EQ(read->records.size(), c.records_kept);
    if (!c.stop) {
      // The text behind << is evaluated only when the check fails, which is when the optional
      // holds a value.
      EXPECT_FALSE(read->ended_early) << *read->ended_early;
      continue;
    }
    ASSERT_TRUE(read->ended_early);
    // Compared in full, unlike the damaged files above, so a change to the reader's wording must
    // be made here as well.
    EXPECT_EQ(*read->ended_early,
              "recording offset " + std::to_string(offsets[c.stop->first]) + ": " + c.stop->second);
  }
}

TEST(RecordingFile, HeadersOfEveryLengthAndTimeAreRead) {
  struct Case {
    std::string name;
    std::string symbol;
    // Signed, so that starts before 1970 survive the trip through the header.
    std::int64_t start_utc_ns;
  };
  const std::vector<Case> cases = {
      {"a ticker", "ABAT", 1'765'000'000'123'000'000},
      // Earlier recorders wrote these; the length field holds them.
      {"a symbol of 65 bytes", std::string(65, 'S'), 0},
      {"the longest symbol the header holds", std::string(record::kMaxSymbolBytes, 'L'), 0},
      {"a start before 1970", "ABAT", -1},
      {"the earliest start there is", "ABAT", std::numeric_limits<std::int64_t>::min()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The block behind the header shows that the symbol's full length was used to find it: with
    // 65535 bytes it starts at 8 + 4 + 65535 + 8 = 65555.
    auto read = read_recording(file_header(c.symbol, c.start_utc_ns) + block_of({l2_at(7, "m")}));
    ASSERT_TRUE(read) << read.error();
    EXPECT_EQ(read->header.symbol, c.symbol);
    EXPECT_EQ(read->header.start_utc_ns, c.start_utc_ns);
    ASSERT_EQ(read->records.size(), 1u);
    EXPECT_EQ(read->records[0].bytes, "m");
    EXPECT_FALSE(read->ended_early);
  }
  // The header cannot say more than its 16-bit length holds.
  EXPECT_FALSE(
      record::encode_file_header({.symbol = std::string(record::kMaxSymbolBytes + 1, 'X')}));
}

// With no file there is no reading at all, so this is an error and not an empty recording that
// ended early.
TEST(RecordingFile, AMissingFileIsAnError) {
  auto read = read_recording_file("/nonexistent/folder/session.dprec");
  ASSERT_FALSE(read);
  EXPECT_EQ(read.error(), "cannot open recording /nonexistent/folder/session.dprec");
}

}  // namespace
}  // namespace depthpane::testing

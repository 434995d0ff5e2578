// The recording file from writer to reader: what goes in comes out, a file
// cut off anywhere reads up to its last complete block, and damaged files
// are refused or cut short with the offset named.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <vector>

#include "record/byte_order.hpp"
#include "record/reader.hpp"
#include "record/recorder.hpp"
#include "recording_files.hpp"

namespace depthpane::testing {
namespace {

using record::Record;
using record::Recorder;
using record::RecorderOptions;
using record::Source;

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
  auto recorder = Recorder::open(path, options);
  ASSERT_TRUE(recorder) << recorder.error();
  (*recorder)->start("ABAT");
  for (const auto& message : messages)
    (*recorder)->record(message.source, message.bytes);
}

std::vector<Message> as_messages(const std::vector<Record>& records) {
  std::vector<Message> out;
  for (const auto& record : records)
    out.push_back({record.source, record.bytes});
  return out;
}

bool operator==(const Message& a, const Message& b) {
  return a.source == b.source && a.bytes == b.bytes;
}

// Offsets at which each block starts, read from the block headers.
std::vector<std::size_t> block_offsets(const std::string& file) {
  std::vector<std::size_t> offsets;
  const auto* data = reinterpret_cast<const unsigned char*>(file.data());
  std::size_t at = 8 + 4 + data[10] + 8;
  while (at < file.size()) {
    offsets.push_back(at);
    at += record::kBlockHeaderBytes + record::get_le<std::uint32_t>(data + at + 4);
  }
  return offsets;
}

TEST(RecordingFile, WhatIsRecordedReadsBack) {
  ScratchFolder folder;
  const auto path = folder.file("session.dprec");
  const auto before = std::chrono::system_clock::now();
  // Small blocks, so that the messages spread over several.
  record_messages(path, kMessages, {.block_bytes = 64});
  const auto after = std::chrono::system_clock::now();

  auto read = record::read_recording_file(path);
  ASSERT_TRUE(read) << read.error();
  EXPECT_EQ(read->header.version, record::kFormatVersion);
  EXPECT_EQ(read->header.symbol, "ABAT");
  const auto ns = [](auto t) {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
  };
  EXPECT_GE(read->header.start_utc_ns, ns(before));
  EXPECT_LE(read->header.start_utc_ns, ns(after));
  EXPECT_EQ(as_messages(read->records), kMessages);
  for (std::size_t i = 1; i < read->records.size(); ++i)
    EXPECT_GE(read->records[i].receive_ns, read->records[i - 1].receive_ns);
  EXPECT_FALSE(read->ended_early);
  EXPECT_GT(block_offsets(read_bytes(path)).size(), 1u);
}

TEST(RecordingFile, NothingIsRecordedBeforeTheSymbolIsKnown) {
  ScratchFolder folder;
  const auto path = folder.file("session.dprec");
  {
    auto recorder = Recorder::open(path);
    ASSERT_TRUE(recorder);
    EXPECT_FALSE((*recorder)->recording());
    (*recorder)->record(Source::l2, "early");
    (*recorder)->start("ABAT");
    EXPECT_TRUE((*recorder)->recording());
    (*recorder)->record(Source::l2, "late");
  }
  auto read = record::read_recording_file(path);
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
  ASSERT_EQ(blocks.size(), kMessages.size());

  for (std::size_t block = 0; block < blocks.size(); ++block) {
    // Cut inside the block's header, just after it, and one byte short of its end.
    const std::size_t end = block + 1 < blocks.size() ? blocks[block + 1] : whole.size();
    for (std::size_t cut :
         {blocks[block] + 5, blocks[block] + record::kBlockHeaderBytes, end - 1}) {
      SCOPED_TRACE("cut at " + std::to_string(cut));
      const std::string part = whole.substr(0, cut);
      auto read = record::read_recording(std::as_bytes(std::span(part.data(), part.size())));
      ASSERT_TRUE(read) << read.error();
      EXPECT_EQ(as_messages(read->records),
                std::vector<Message>(kMessages.begin(), kMessages.begin() + block));
      ASSERT_TRUE(read->ended_early);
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
  std::function<void(std::string& file, const std::vector<std::size_t>& blocks)> apply;
  std::string refusal;      // the reading's error; empty when the reading goes on
  std::string ended_early;  // where and why it stopped, when it goes on
  std::size_t records_kept = 0;
};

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
  ASSERT_EQ(blocks.size(), 5u);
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
      {"symbol too long", [](std::string& f, auto&) { f[10] = 65; },
       "recording offset 10: symbol length 65 is too long", "", 0},
      {"header cut in the symbol", [](std::string& f, auto&) { f.resize(14); },
       "recording offset 12: file too short for a recording header", "", 0},
      {"block magic broken", [](std::string& f, auto& b) { f[b[1]] = 'x'; }, "",
       at1 + "no block starts here (wrong block magic)", 1},
      // The frame's last bytes are its checksum.
      {"compressed byte flipped", [](std::string& f, auto& b) { f[b[2] - 1] ^= 0x5a; }, "",
       at1 + "block does not decompress", 1},
      {"raw size differs from the frame's",
       [](std::string& f, auto& b) { set_u32(f, b[1] + 8, 200); }, "",
       at1 + "block's compressed frame does not match its raw size", 1},
      {"block size beyond any block",
       [](std::string& f, auto& b) { set_u32(f, b[1] + 4, record::kMaxBlockBytes + 1); }, "",
       at1 + "block size out of range", 1},
      {"more records than fit", [](std::string& f, auto& b) { set_u32(f, b[1] + 12, 1000000); }, "",
       at1 + "block claims more records than fit in it", 1},
      {"fewer records than written", [](std::string& f, auto& b) { set_u32(f, b[1] + 12, 0); }, "",
       at1 + "block holds more bytes than its records", 1},
  };
  for (const auto& damage : cases) {
    SCOPED_TRACE(damage.name);
    std::string file = whole;
    damage.apply(file, blocks);
    auto read = record::read_recording(std::as_bytes(std::span(file.data(), file.size())));
    if (!damage.refusal.empty()) {
      ASSERT_FALSE(read);
      EXPECT_EQ(read.error(), damage.refusal);
      continue;
    }
    ASSERT_TRUE(read) << read.error();
    ASSERT_TRUE(read->ended_early);
    EXPECT_EQ(read->ended_early->rfind(damage.ended_early, 0), 0u) << *read->ended_early;
    EXPECT_EQ(read->records.size(), damage.records_kept);
  }
}

TEST(RecordingFile, AMissingFileIsAnError) {
  auto read = record::read_recording_file("/nonexistent/folder/session.dprec");
  ASSERT_FALSE(read);
  EXPECT_EQ(read.error(), "cannot open recording /nonexistent/folder/session.dprec");
}

}  // namespace
}  // namespace depthpane::testing

// The replay's read-ahead reads on a thread of its own and decodes on others
// what a reader and a decoder give one message at a time: the same messages
// in the same order, whatever the number of decoders, with the sequence
// checked in that order; on from any mark after a resume (however far ahead
// it had read), and up to the damage of a damaged file.

#include "app/replay_read_ahead.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "log_capture.hpp"
#include "recording_files.hpp"
#include "relay/synthetic_recording.hpp"

namespace depthpane::testing {
namespace {

using namespace std::chrono_literals;
using app::ReplayMessage;
using app::ReplayReadAhead;
using Mark = record::RecordingReader::Mark;

// A queue small beside the file, so that it fills up and empties many times,
// with decoders that finish their batches out of order.
constexpr app::ReadAheadQueue kQueue{.messages = 64, .batches = 6, .decoders = 3};

// A message in words, for a failure's line.
std::string describe(const ReplayMessage& message) {
  std::string text = std::to_string(message.receive_ns) + " ns: ";
  if (const auto* band = std::get_if<app::LuldUpdatePayload>(&message.content))
    return text + "band " + app::to_json(*band).dump();
  if (const auto* l2 = std::get_if<feed::L2Message>(&message.content))
    return text + "L2 message of kind " + std::to_string(l2->index());
  return text + "nothing";
}

bool same(const ReplayMessage& a, const ReplayMessage& b) {
  if (a.receive_ns != b.receive_ns || a.seq != b.seq || a.content.index() != b.content.index())
    return false;
  if (const auto* l2 = std::get_if<feed::L2Message>(&a.content))
    return *l2 == std::get<feed::L2Message>(b.content);
  if (const auto* band = std::get_if<app::LuldUpdatePayload>(&a.content))
    return app::to_json(*band) == app::to_json(std::get<app::LuldUpdatePayload>(b.content));
  return true;
}

class ReplayReadAheadTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Many times what the read-ahead holds, so that it fills up and waits.
    auto made = relay::write_synthetic_recording(
        path_, {.messages_per_second = 400, .length = 30s, .band_interval = 1s});
    ASSERT_TRUE(made) << made.error();
    ASSERT_GT(made->l2_messages, 20 * kQueue.batches * kQueue.messages);
  }

  record::RecordingReader open() {
    auto reader = record::RecordingReader::open(path_);
    EXPECT_TRUE(reader) << reader.error();
    return std::move(*reader);
  }

  // What a plain reader and decoder give from `mark` (none: the start) on,
  // and the reader's mark before each message.
  struct Plain {
    std::vector<ReplayMessage> messages;
    std::vector<Mark> marks;
  };
  Plain read_plainly(std::optional<Mark> mark = std::nullopt) {
    auto reader = open();
    if (mark)
      reader.resume(*mark);
    app::ReplayDecoder decoder;
    Plain plain;
    for (;;) {
      plain.marks.push_back(reader.mark());
      auto record = reader.next();
      if (!record)
        break;
      plain.messages.push_back(decoder.decode(*record));
    }
    return plain;
  }

  // Everything the read-ahead gives until its end.
  static std::vector<ReplayMessage> drain(ReplayReadAhead& read_ahead) {
    std::vector<ReplayMessage> out;
    while (auto* message = read_ahead.next())
      out.push_back(std::move(*message));
    return out;
  }

  static void expect_same(const std::vector<ReplayMessage>& got,
                          const std::vector<ReplayMessage>& want, const std::string& label) {
    ASSERT_EQ(got.size(), want.size()) << label;
    for (std::size_t i = 0; i < got.size(); ++i)
      ASSERT_TRUE(same(got[i], want[i])) << label << ": message " << i << " is " << describe(got[i])
                                         << ", want " << describe(want[i]);
  }

  ScratchFolder folder_;
  std::filesystem::path path_ = folder_.file("market.dprec");
};

TEST_F(ReplayReadAheadTest, GivesTheMessagesOfAReaderAndDecoderInOrder) {
  const auto plain = read_plainly();
  struct Shape {
    const char* name;
    app::ReadAheadQueue queue;
  };
  LogCapture logs;
  for (const Shape& shape :
       {Shape{"small, three decoders", kQueue}, Shape{"small, one decoder", {64, 6, 1}},
        Shape{"one batch of one", {1, 1, 1}}, Shape{"one batch of one, two decoders", {1, 1, 2}},
        Shape{"two of seven, four decoders", {7, 2, 4}}, Shape{"the program's", {}}}) {
    ReplayReadAhead read_ahead(open(), shape.queue);
    expect_same(drain(read_ahead), plain.messages, shape.name);
    // The end stays the end.
    EXPECT_EQ(read_ahead.next(), nullptr) << shape.name;
  }
  // Checked in the recording's order, the sequence has no gap.
  EXPECT_EQ(logs.count("seq gap"), 0u) << logs.all();
}

// The recording with messages left out of it, so that its sequence has a gap
// (in the middle of a batch of kQueue's) and nothing else changes.
TEST_F(ReplayReadAheadTest, ASequenceGapIsReportedOnceAtItsPlace) {
  auto recording = read_recording_file(path_);
  ASSERT_TRUE(recording) << recording.error();
  auto& records = recording->records;
  std::size_t first_left_out = 10 * kQueue.messages + kQueue.messages / 2;
  const auto l2_from = [&](std::size_t at) {
    return std::all_of(records.begin() + static_cast<std::ptrdiff_t>(at),
                       records.begin() + static_cast<std::ptrdiff_t>(at + 6),
                       [](const Record& r) { return r.source == record::Source::l2; });
  };
  while (!l2_from(first_left_out))
    ++first_left_out;
  records.erase(records.begin() + static_cast<std::ptrdiff_t>(first_left_out),
                records.begin() + static_cast<std::ptrdiff_t>(first_left_out + 5));
  std::string file = file_header(recording->header.symbol, recording->header.start_utc_ns);
  for (std::size_t at = 0; at < records.size(); at += 500)
    file += block_of(
        {records.begin() + static_cast<std::ptrdiff_t>(at),
         records.begin() + static_cast<std::ptrdiff_t>(std::min(at + 500, records.size()))});
  write_bytes(path_, file);

  const auto plain = read_plainly();
  ASSERT_EQ(plain.messages.size(), records.size());
  const std::uint64_t got = plain.messages[first_left_out].seq;
  std::uint64_t last = 0;
  for (std::size_t at = first_left_out; last == 0 && at-- > 0;)
    last = plain.messages[at].seq;
  ASSERT_EQ(got - last, 6u) << "the file's numbers go up by one";
  const std::string line = "L2 replay seq gap: 5 messages missed (last=" + std::to_string(last) +
                           ", got=" + std::to_string(got) + ")";
  for (const std::size_t decoders : {1, 3}) {
    LogCapture logs;
    ReplayReadAhead read_ahead(open(), {.messages = 64, .batches = 6, .decoders = decoders});
    for (std::size_t taken = 0; taken < first_left_out; ++taken)
      ASSERT_NE(read_ahead.next(), nullptr);
    // Reported as the message after the gap is handed out, not as it is
    // read or decoded (by now it is, a batch or more ahead).
    EXPECT_EQ(logs.count("seq gap"), 0u) << decoders << " decoders: " << logs.all();
    ASSERT_NE(read_ahead.next(), nullptr);
    EXPECT_EQ(logs.count(spdlog::level::warn, line), 1u) << decoders << " decoders: " << logs.all();
    drain(read_ahead);
    EXPECT_EQ(logs.count("seq gap"), 1u) << decoders << " decoders: " << logs.all();
  }
}

TEST_F(ReplayReadAheadTest, ResumesAtAMarkAsTheReaderDoes) {
  LogCapture logs;
  const auto plain = read_plainly();
  const std::size_t count = plain.messages.size();
  struct Case {
    const char* name;
    std::size_t taken_before;  // read from the read-ahead before the resume
    std::size_t resume_at;     // the message whose mark it resumes at
  };
  const Case cases[] = {
      {"at once, back to the start", 0, 0},
      {"forward, while it reads ahead", 10, count / 3},
      {"back, after it filled up", count / 2, 7},
      {"to the last message", 100, count - 1},
      {"to the end", 3, count},
  };
  for (const Case& c : cases) {
    ReplayReadAhead read_ahead(open(), kQueue);
    for (std::size_t i = 0; i < c.taken_before; ++i)
      ASSERT_NE(read_ahead.next(), nullptr) << c.name;
    read_ahead.resume(plain.marks[c.resume_at]);
    expect_same(drain(read_ahead), read_plainly(plain.marks[c.resume_at]).messages, c.name);
    const std::vector<ReplayMessage> rest(plain.messages.begin() + c.resume_at,
                                          plain.messages.end());
    ReplayReadAhead again(open(), kQueue);
    again.resume(plain.marks[c.resume_at]);
    expect_same(drain(again), rest, std::string(c.name) + ", against the whole file");
  }
  // A resume starts the sequence check afresh: going back is no gap.
  EXPECT_EQ(logs.count("seq gap"), 0u) << logs.all();
}

TEST_F(ReplayReadAheadTest, AResumeAfterAnotherGoesOnFromTheLatest) {
  const auto plain = read_plainly();
  ReplayReadAhead read_ahead(open(), kQueue);
  read_ahead.resume(plain.marks[plain.messages.size() / 2]);
  ASSERT_NE(read_ahead.next(), nullptr);
  read_ahead.resume(plain.marks[5]);
  read_ahead.resume(plain.marks[20]);
  const std::vector<ReplayMessage> rest(plain.messages.begin() + 20, plain.messages.end());
  expect_same(drain(read_ahead), rest, "the last of three resumes");
}

TEST_F(ReplayReadAheadTest, ADamagedFileGivesWhatComesBeforeItsDamage) {
  const std::string whole = read_bytes(path_);
  write_bytes(path_, whole.substr(0, whole.size() * 2 / 3));
  const auto plain = read_plainly();
  ASSERT_GT(plain.messages.size(), 0u);
  ReplayReadAhead read_ahead(open(), kQueue);
  expect_same(drain(read_ahead), plain.messages, "cut file");
  EXPECT_EQ(read_ahead.next(), nullptr);
}

}  // namespace
}  // namespace depthpane::testing

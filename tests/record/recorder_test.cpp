// The recorder off the feed path: a disk that cannot keep up or cannot be
// written stops the recording with one log line and never holds up record();
// a file holds one symbol.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "log_capture.hpp"
#include "record/recorder.hpp"
#include "recording_files.hpp"

namespace depthpane::testing {
namespace {

using record::Recorder;
using record::Source;

TEST(Recorder, ADiskThatCannotKeepUpStopsTheRecordingOnce) {
  LogCapture logs;
  ScratchFolder folder;
  // A pipe that nobody reads stands for a disk that has stopped taking data:
  // the writer thread blocks in its first write once the pipe is full.
  const auto fifo = folder.file("slow-disk");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const int reader = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  ASSERT_GE(reader, 0);
  auto recorder = Recorder::open(fifo, {.block_bytes = 4096,
                                        .max_waiting_bytes = 1 << 20,
                                        .flush_interval = std::chrono::milliseconds(1)});
  ASSERT_TRUE(recorder) << recorder.error();
  (*recorder)->start("ABAT");

  // Incompressible, so that the pipe fills with what is written.
  std::string message(1000, '\0');
  std::uint32_t state = 12345;
  for (auto& c : message) {
    state = state * 1103515245u + 12345u;
    c = static_cast<char>(state >> 24);
  }
  // Far more than the pipe and the waiting room hold together; every call
  // returns although nothing drains the pipe.
  constexpr int kMessages = 64 * 1024;
  int recorded = 0;
  for (; recorded < kMessages && (*recorder)->recording(); ++recorded) {
    message[0] = static_cast<char>(recorded);
    (*recorder)->record(Source::l2, message);
  }
  EXPECT_FALSE((*recorder)->recording());
  EXPECT_LT(recorded, kMessages);
  for (int i = 0; i < 100; ++i)
    (*recorder)->record(Source::l2, message);

  // Drain the pipe so that the writer can finish, and keep what it wrote.
  std::string written;
  std::thread drain([&] {
    ::fcntl(reader, F_SETFL, 0);
    char chunk[65536];
    for (ssize_t n; (n = ::read(reader, chunk, sizeof chunk)) > 0;)
      written.append(chunk, static_cast<std::size_t>(n));
  });
  recorder->reset();
  drain.join();
  ::close(reader);

  EXPECT_EQ(logs.count("cannot keep up with the feed"), 1u) << logs.all();
  EXPECT_EQ(logs.count("Recording stopped"), 1u) << logs.all();
  // What was handed over before the stop is a readable recording.
  auto read = read_recording(written);
  ASSERT_TRUE(read) << read.error();
  EXPECT_FALSE(read->ended_early);
  EXPECT_GT(read->records.size(), 0u);
  EXPECT_LT(read->records.size(), static_cast<std::size_t>(recorded));
  for (std::size_t i = 0; i < read->records.size(); ++i)
    EXPECT_EQ(read->records[i].bytes[0], static_cast<char>(i)) << i;
}

TEST(Recorder, AFullDiskStopsTheRecordingWithOneError) {
  LogCapture logs;
  {
    auto recorder = Recorder::open("/dev/full", {.flush_interval = std::chrono::milliseconds(1)});
    ASSERT_TRUE(recorder) << recorder.error();
    (*recorder)->start("ABAT");
    for (int i = 0; i < 1000; ++i)
      (*recorder)->record(Source::l2, "depth message");
  }
  EXPECT_EQ(logs.count("Recording stopped: cannot write /dev/full: No space left on device"), 1u)
      << logs.all();
  EXPECT_EQ(logs.count("Recording stopped"), 1u) << logs.all();
}

TEST(Recorder, AFileThatCannotBeCreatedIsAnError) {
  auto recorder = Recorder::open("/nonexistent/folder/session.dprec");
  ASSERT_FALSE(recorder);
  EXPECT_EQ(recorder.error(),
            "cannot create /nonexistent/folder/session.dprec: No such file or directory");
}

TEST(Recorder, AnotherSymbolEndsTheRecording) {
  LogCapture logs;
  ScratchFolder folder;
  const auto path = folder.file("session.dprec");
  {
    auto recorder = Recorder::open(path);
    ASSERT_TRUE(recorder);
    (*recorder)->start("ABAT");
    (*recorder)->record(Source::l2, "first");
    (*recorder)->start("ABAT");  // a reconnect to the same symbol goes on
    (*recorder)->record(Source::l2, "second");
    (*recorder)->start("MSFT");
    EXPECT_FALSE((*recorder)->recording());
    (*recorder)->record(Source::l2, "third");
  }
  EXPECT_EQ(logs.count("holds ABAT, not MSFT"), 1u) << logs.all();
  auto read = read_recording_file(path);
  ASSERT_TRUE(read) << read.error();
  EXPECT_EQ(read->header.symbol, "ABAT");
  ASSERT_EQ(read->records.size(), 2u);
  EXPECT_EQ(read->records[1].bytes, "second");
}

// Given one at a time or received together (encoded by the feed, stamped by
// the recorder), the messages before the one too large are kept.
TEST(Recorder, AMessageLargerThanABlockStopsTheRecordingAndSaysWhy) {
  const std::string huge(record::kMaxBlockBytes, 'x');
  struct Way {
    const char* name;
    std::function<void(Recorder&)> record;
  };
  const std::vector<Way> ways = {
      {"one at a time",
       [&](Recorder& recorder) {
         recorder.record(Source::l2, "before");
         recorder.record(Source::l2, "first");
         recorder.record(Source::l2, huge);
         recorder.record(Source::l2, "after");
       }},
      {"received together",
       [&](Recorder& recorder) {
         recorder.record(Source::l2, "before");
         std::string together = raw_records(
             {{Source::l2, 0, "first"}, {Source::l2, 0, huge}, {Source::l2, 0, "after"}});
         recorder.record_encoded(together);
       }},
  };
  for (const Way& way : ways) {
    SCOPED_TRACE(way.name);
    LogCapture logs;
    ScratchFolder folder;
    const auto path = folder.file("session.dprec");
    {
      auto recorder = Recorder::open(path);
      ASSERT_TRUE(recorder);
      (*recorder)->start("ABAT");
      way.record(**recorder);
      EXPECT_FALSE((*recorder)->recording());
    }
    EXPECT_EQ(logs.count("Recording stopped: a message of 67108864 bytes is larger than a "
                         "recording block holds; " +
                         path.string() + " holds what came before"),
              1u)
        << logs.all();
    auto read = read_recording_file(path);
    ASSERT_TRUE(read) << read.error();
    ASSERT_EQ(read->records.size(), 2u);
    EXPECT_EQ(read->records[0].bytes, "before");
    EXPECT_EQ(read->records[1].bytes, "first");
  }
}

// Messages received together share one receive time, this call's: no later
// than the next call's, and not the time the feed wrote into them.
TEST(Recorder, MessagesReceivedTogetherAreStampedWithOneTime) {
  ScratchFolder folder;
  const auto path = folder.file("session.dprec");
  {
    auto recorder = Recorder::open(path);
    ASSERT_TRUE(recorder);
    (*recorder)->start("ABAT");
    std::string together = raw_records(
        {{Source::l2, 999'999'999'999, "one"}, {Source::luld, 7, "two"}, {Source::l2, 0, "three"}});
    (*recorder)->record_encoded(together);
    (*recorder)->record(Source::l2, "later");
  }
  auto read = read_recording_file(path);
  ASSERT_TRUE(read) << read.error();
  ASSERT_EQ(read->records.size(), 4u);
  const std::vector<std::string> bytes = {"one", "two", "three", "later"};
  for (std::size_t i = 0; i < bytes.size(); ++i)
    EXPECT_EQ(read->records[i].bytes, bytes[i]);
  EXPECT_EQ(read->records[1].source, Source::luld);
  EXPECT_EQ(read->records[0].receive_ns, read->records[1].receive_ns);
  EXPECT_EQ(read->records[1].receive_ns, read->records[2].receive_ns);
  EXPECT_LE(read->records[2].receive_ns, read->records[3].receive_ns);
  EXPECT_LT(read->records[0].receive_ns, 999'999'999'999u);
}

// Every symbol the program takes is either recorded and read back whole, or
// refused with one line, leaving no file behind.
TEST(Recorder, ASymbolIsRecordedWholeOrNotAtAll) {
  struct Case {
    std::size_t length;
    bool recorded;
  };
  const std::vector<Case> cases = {
      {65, true},
      {record::kMaxSymbolBytes, true},
      {record::kMaxSymbolBytes + 1, false},
      {70'000, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.length) + " characters");
    LogCapture logs;
    ScratchFolder folder;
    const auto path = folder.file("session.dprec");
    const std::string symbol(c.length, 'Q');
    {
      auto recorder = Recorder::open(path);
      ASSERT_TRUE(recorder);
      (*recorder)->start(symbol);
      EXPECT_EQ((*recorder)->recording(), c.recorded);
      (*recorder)->record(Source::l2, "message");
      // Later symbols change nothing: the file (or its absence) is settled.
      (*recorder)->start("ABAT");
    }
    if (c.recorded) {
      auto read = read_recording_file(path);
      ASSERT_TRUE(read) << read.error();
      EXPECT_EQ(read->header.symbol, symbol);
      ASSERT_EQ(read->records.size(), 1u);
      EXPECT_EQ(read->records[0].bytes, "message");
      continue;
    }
    EXPECT_FALSE(std::filesystem::exists(path));
    EXPECT_EQ(logs.count("Recording refused: a symbol of " + std::to_string(c.length) +
                         " bytes is longer than a recording holds (65535); " + path.string() +
                         " is not written"),
              1u)
        << logs.all();
    EXPECT_EQ(logs.count("Recording"), 1u) << logs.all();
  }
}

}  // namespace
}  // namespace depthpane::testing

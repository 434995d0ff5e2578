// The recorder off the feed path: a disk that cannot keep up or cannot be
// written stops the recording with one log line and never holds up record();
// a file holds one symbol.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <string>
#include <thread>

#include "log_capture.hpp"
#include "record/reader.hpp"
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
  auto read = record::read_recording(std::as_bytes(std::span(written.data(), written.size())));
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
  auto read = record::read_recording_file(path);
  ASSERT_TRUE(read) << read.error();
  EXPECT_EQ(read->header.symbol, "ABAT");
  ASSERT_EQ(read->records.size(), 2u);
  EXPECT_EQ(read->records[1].bytes, "second");
}

}  // namespace
}  // namespace depthpane::testing

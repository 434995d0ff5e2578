#pragma once

#include <algorithm>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "app/replay_decoder.hpp"
#include "record/reader.hpp"

namespace depthpane::app {

// How much is read ahead: a queue of `batches` batches of `messages`
// messages (about 2.5 MB decoded at the defaults, where 8 of 256 played no
// faster in bench/replay).
struct ReadAheadQueue {
  std::size_t messages = 1024;
  std::size_t batches = 16;
};

// Reads and decodes a recording on a thread of its own, a few batches ahead
// of the replay's task, which only applies: playing as fast as it goes, the
// two halves of the work run side by side instead of one after the other.
// What is read ahead is bounded (a queue of batches), and a resume
// throws it away. The consumer's calls are not thread-safe: one task makes
// them.
class ReplayReadAhead {
 public:
  // Its thread's name, for the tools that list a process's threads (top -H,
  // perf) and for the benchmarks that time it.
  static constexpr const char* kThreadName = "replay-read";

  // Starts reading `reader` at once, decoding with a decoder made for `executor`.
  ReplayReadAhead(record::RecordingReader reader, boost::asio::any_io_executor executor,
                  ReadAheadQueue queue = {});
  ~ReplayReadAhead();
  ReplayReadAhead(const ReplayReadAhead&) = delete;
  ReplayReadAhead& operator=(const ReplayReadAhead&) = delete;

  // The next message, waiting while it is being decoded; none at the end of
  // what can be read. Valid until the next call of next() or resume().
  ReplayMessage* next();

  // Reads on from a mark of the file, with the sequence check started afresh.
  void resume(const record::RecordingReader::Mark& mark);

 private:
  using Batch = std::vector<ReplayMessage>;

  void work();
  // Half the queue's batches, at least one.
  std::size_t half() const { return std::max<std::size_t>(1, queue_.batches / 2); }
  // Reads up to a batch's worth; false when the reader has run out.
  bool fill(Batch& batch);

  const ReadAheadQueue queue_;

  // The worker's alone while it reads.
  record::RecordingReader reader_;
  ReplayDecoder decoder_;

  // The consumer's alone.
  Batch current_;
  std::size_t taken_ = 0;

  std::mutex mutex_;
  std::condition_variable worker_wake_;
  std::condition_variable consumer_wake_;
  std::deque<Batch> ready_;
  std::vector<Batch> spare_;  // emptied batches, to fill again without allocating
  std::optional<record::RecordingReader::Mark> resume_to_;
  // Counts resumes: a batch read before the latest one is thrown away.
  std::uint64_t generation_ = 0;
  bool reader_done_ = false;  // nothing more to read at this generation
  bool stopping_ = false;
  std::thread worker_;
};

}  // namespace depthpane::app

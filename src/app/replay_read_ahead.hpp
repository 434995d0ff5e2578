#pragma once

#include <algorithm>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "app/replay_decoder.hpp"
#include "record/reader.hpp"

namespace depthpane::app {

// How much is read ahead: `batches` batches of `messages` messages on their
// way (read, being decoded or decoded; about 2.5 MB decoded at the
// defaults, where 8 of 256 played no faster in bench/replay), decoded by
// `decoders` threads.
struct ReadAheadQueue {
  std::size_t messages = 1024;
  std::size_t batches = 16;
  std::size_t decoders = default_decoders();

  // Decoding is most of a message's cost: up to three threads, leaving a core
  // to the reading and one to the applying.
  static std::size_t default_decoders() {
    const std::size_t cores = std::thread::hardware_concurrency();
    return std::clamp<std::size_t>(cores > 2 ? cores - 2 : 1, 1, 3);
  }
};

// Reads a recording on a thread of its own and decodes it on others, a few
// batches ahead of the replay's task, which only applies: playing as fast as
// it goes, the work runs side by side instead of one step after the other.
// Batches are decoded in any order and handed out in the recording's, with
// the sequence checked as they are. What is read ahead is bounded, and a
// resume throws it away. The consumer's calls are not thread-safe: one task
// makes them.
class ReplayReadAhead {
 public:
  // Its threads' names, for the tools that list a process's threads (top -H,
  // perf) and for the benchmarks that time them.
  static constexpr const char* kThreadName = "replay-read";
  static constexpr const char* kDecoderThreadName = "replay-decode";

  // Starts reading `reader` at once.
  explicit ReplayReadAhead(record::RecordingReader reader, ReadAheadQueue queue = {});
  ~ReplayReadAhead();
  ReplayReadAhead(const ReplayReadAhead&) = delete;
  ReplayReadAhead& operator=(const ReplayReadAhead&) = delete;

  // The next message, waiting while it is being decoded; none at the end of
  // what can be read. Valid until the next call of next() or resume().
  ReplayMessage* next();

  // Reads on from a mark of the file, with the sequence check started afresh.
  void resume(const record::RecordingReader::Mark& mark);

 private:
  // Records as read, their bytes copied out of the reader's block (which the
  // next block overwrites) back to back.
  struct RawRecord {
    record::Source source = record::Source::l2;
    std::uint64_t receive_ns = 0;
    std::size_t offset = 0;
    std::size_t size = 0;
  };
  struct RawBatch {
    std::uint64_t generation = 0;
    std::uint64_t number = 0;  // its place in the reading since the last resume
    std::string bytes;
    std::vector<RawRecord> records;
  };
  using Batch = std::vector<ReplayMessage>;

  void read();
  void decode();
  // Reads up to a batch's worth; false when the reader has run out.
  bool fill(RawBatch& batch);
  void decode_into(const RawBatch& raw, Batch& batch) const;
  // Empties a read batch to fill again; under the lock.
  void recycle(RawBatch&& batch);

  // Half the queue's batches, at least one.
  std::size_t half() const { return std::max<std::size_t>(1, queue_.batches / 2); }
  // Batches read and not yet taken by the consumer.
  std::size_t on_the_way() const { return raw_.size() + decoding_ + decoded_.size(); }
  // Everything read at this generation is decoded.
  bool all_decoded() const { return reader_done_ && raw_.empty() && decoding_ == 0; }
  // The consumer has enough to go on with: half the queue decoded in a row
  // from the batch it takes next, or the rest of the reading.
  bool consumer_can_go_on() const;
  void wake_consumer_if_it_can_go_on();

  const ReadAheadQueue queue_;

  // The reading thread's alone while it reads.
  record::RecordingReader reader_;

  // decode_unchecked() is the decoders', check() the consumer's.
  ReplayDecoder decoder_;

  // The consumer's alone.
  Batch current_;
  std::size_t taken_ = 0;

  std::mutex mutex_;
  std::condition_variable reader_wake_;
  std::condition_variable decoder_wake_;
  std::condition_variable consumer_wake_;
  bool reader_waiting_ = false;
  bool consumer_waiting_ = false;
  std::deque<RawBatch> raw_;  // read, waiting for a decoder
  std::size_t decoding_ = 0;
  std::map<std::uint64_t, Batch> decoded_;  // by number
  std::uint64_t next_number_ = 0;           // of the next batch read
  std::uint64_t wanted_ = 0;                // of the batch the consumer takes next
  std::vector<RawBatch> spare_raw_;         // to fill again without allocating
  std::vector<Batch> spare_;                // taken, emptied by the decoder that takes one
  std::optional<record::RecordingReader::Mark> resume_to_;
  // Counts resumes: a batch read before the latest one is thrown away.
  std::uint64_t generation_ = 0;
  bool reader_done_ = false;  // nothing more to read at this generation
  bool stopping_ = false;
  std::thread reading_;
  std::vector<std::thread> decoding_threads_;
};

}  // namespace depthpane::app

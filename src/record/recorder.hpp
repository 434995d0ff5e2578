#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <thread>

#include "record/block_file.hpp"
#include "record/format.hpp"
#include "runtime/result.hpp"

namespace depthpane::record {

struct RecorderOptions {
  // Raw bytes gathered into one compressed block.
  std::size_t block_bytes = 256 * 1024;
  // Bytes that may wait for the writer; beyond this the disk is not keeping
  // up, and the recording stops rather than hold up the feed.
  std::size_t max_waiting_bytes = 64u << 20;
  // A partial block is written after this long, so that a crash loses little.
  std::chrono::milliseconds flush_interval{1000};
};

// Records the messages of one symbol's session into a file. The transports
// call record() on their own threads: it copies the bytes into a buffer under
// a short lock and returns; a writer thread of its own compresses and writes
// them. If the writer falls too far behind or the file cannot be written, the
// recording stops with one log line and record() turns into a no-op.
class Recorder {
 public:
  // Creates the file at once, so that a bad path is known at start-up.
  static Result<std::unique_ptr<Recorder>> open(const std::filesystem::path& path,
                                                RecorderOptions options = {});

  // Writes out whatever is waiting and closes the file.
  ~Recorder();
  Recorder(const Recorder&) = delete;
  Recorder& operator=(const Recorder&) = delete;

  // The first call names the file's symbol and starts its clock; messages
  // before it are not recorded. A file holds one symbol: a later call for
  // another one stops the recording. A symbol longer than the file header
  // holds (kMaxSymbolBytes) stops it before it starts, and the file is
  // removed.
  void start(std::string_view symbol);

  // One message exactly as received. Thread-safe; never waits for the disk.
  void record(Source source, std::span<const std::byte> bytes);
  void record(Source source, std::string_view text) {
    record(source, std::as_bytes(std::span(text.data(), text.size())));
  }
  // Messages received together, each encoded as a block holds it (its
  // header by append_record_header, any time in it, then its bytes), back to
  // back: they are stamped in place with one receive time, this call's, and
  // copied as one. Thread-safe; never waits for the disk. For a feed's
  // thread: one copy of many cost it less than half of what appending each
  // message did (bench/record).
  void record_encoded(std::span<char> records);

  // False before start() and once the recording has stopped.
  bool recording() const { return active_.load(std::memory_order_relaxed); }

 private:
  Recorder(BlockFile file, std::string path, RecorderOptions options);

  void run_writer();
  Result<void> write_batch(std::string_view batch);
  // Stops the recording; the first reason given is logged, later ones are not.
  void stop_with(std::string reason, bool is_error);

  const std::string path_;
  const RecorderOptions options_;
  BlockFile file_;  // the writer thread's alone

  std::mutex mutex_;
  std::condition_variable wake_;
  std::string waiting_;  // encoded records not yet handed to the writer
  std::string symbol_;
  std::int64_t start_utc_ns_ = 0;
  std::chrono::steady_clock::time_point started_at_{};
  bool started_ = false;
  bool discarded_ = false;  // the first symbol did not fit: nothing is written
  bool closing_ = false;
  std::atomic<bool> active_ = false;
  std::atomic<bool> stop_logged_ = false;

  std::thread writer_;  // last: started once everything above exists
};

}  // namespace depthpane::record

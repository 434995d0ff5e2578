/*
 * Stamps messages from the transports' threads with a receive time and queues them in waiting_;
 * one writer thread takes the queue, cuts it into blocks and writes them. The mutex guards the
 * queue, the symbol and the start and close flags, and is released before writing or logging.
 * start() has to accept a symbol before anything is queued. It sets active_ at most once, so a
 * stopped recording does not come back.
 */
#include "record/recorder.hpp"

#include <optional>
#include <utility>

#include "record/byte_order.hpp"
#include "runtime/log.hpp"

namespace depthpane::record {
namespace {

// Where the next block should end: after as many whole records as fit in
// `limit` bytes, but at least one record.
std::size_t block_end(std::string_view batch, std::size_t limit) {
  std::size_t end = 0;
  while (end < batch.size()) {
    const auto* head = reinterpret_cast<const unsigned char*>(batch.data() + end);
    const std::size_t next =
        end + kRecordHeaderBytes + get_le<std::uint32_t>(head + kRecordLengthOffset);
    // With a limit of 100 and records of 60, 30 and 20 bytes, the block ends at 90. A first record
    // above the limit is taken alone, since the caller's loop needs progress.
    if (end > 0 && next > limit)
      break;
    end = next;
  }
  return end;
}

// Steps by the stored lengths without a bounds check, so the block must consist of whole records,
// as block_end() cuts it.
std::uint32_t count_records(std::string_view block) {
  std::uint32_t count = 0;
  for (std::size_t at = 0; at < block.size(); ++count) {
    const auto* head = reinterpret_cast<const unsigned char*>(block.data() + at);
    at += kRecordHeaderBytes + get_le<std::uint32_t>(head + kRecordLengthOffset);
  }
  return count;
}

}  // namespace

Result<std::unique_ptr<Recorder>> Recorder::open(const std::filesystem::path& path,
                                                 RecorderOptions options) {
  auto file = BlockFile::create(path);
  if (!file)
    return Error{file.error()};
  return std::unique_ptr<Recorder>(new Recorder(std::move(*file), path.string(), options));
}

Recorder::Recorder(BlockFile file, std::string path, RecorderOptions options)
    : path_(std::move(path)),
      options_(options),
      file_(std::move(file)),
      writer_([this] { run_writer(); }) {}

Recorder::~Recorder() {
  {
    // Set under the lock so that the writer cannot miss the wake-up between testing closing_ and
    // going to sleep.
    std::lock_guard lock(mutex_);
    closing_ = true;
  }
  wake_.notify_one();
  writer_.join();
}

void Recorder::start(std::string_view symbol) {
  std::unique_lock lock(mutex_);
  if (started_) {
    // Repeating the same symbol, as for another transport, changes nothing.
    if (symbol_ == symbol || !active_)
      return;
    active_ = false;
    lock.unlock();
    stop_with("Recording stopped: " + path_ + " holds " + symbol_ + ", not " + std::string(symbol),
              false);
    return;
  }
  // Set before the length check, so a refused symbol still counts as the first and later calls
  // return early.
  started_ = true;
  if (symbol.size() > kMaxSymbolBytes) {
    // Nothing has been written: the writer only writes once a symbol is taken.
    discarded_ = true;
    lock.unlock();
    std::error_code ignored;
    std::filesystem::remove(path_, ignored);
    stop_with("Recording refused: a symbol of " + std::to_string(symbol.size()) +
                  " bytes is longer than a recording holds (" + std::to_string(kMaxSymbolBytes) +
                  "); " + path_ + " is not written",
              false);
    return;
  }
  symbol_ = symbol;
  start_utc_ns_ = std::chrono::duration_cast<std::chrono::nanoseconds>(
                      std::chrono::system_clock::now().time_since_epoch())
                      .count();
  // The wall clock only dates the file. Receive times count from the steady clock, which a change
  // of system time cannot turn back.
  started_at_ = std::chrono::steady_clock::now();
  active_ = true;
}

void Recorder::record(Source source, std::span<const std::byte> bytes) {
  std::string encoded;
  // The time of 0 is a placeholder that record_encoded() overwrites.
  append_record_header(encoded, source, 0, static_cast<std::uint32_t>(bytes.size()));
  encoded.append(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  record_encoded(encoded);
}

void Recorder::record_encoded(std::span<char> records) {
  if (!active_.load(std::memory_order_relaxed))
    return;
  std::unique_lock lock(mutex_);
  // Tested again because the recording may have stopped while this thread waited for the lock.
  if (!active_.load(std::memory_order_relaxed))
    return;
  // Read under the lock so that times follow queue order; the reader refuses a record older than
  // the one before it.
  const auto receive_ns =
      static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                     std::chrono::steady_clock::now() - started_at_)
                                     .count());
  // The records stamped that fit, up to the first that does not.
  std::optional<std::string> refusal;
  std::size_t fitting = 0;
  while (fitting < records.size()) {
    char* head = records.data() + fitting;
    const auto message_size =
        get_le<std::uint32_t>(reinterpret_cast<unsigned char*>(head) + kRecordLengthOffset);
    const std::size_t size = kRecordHeaderBytes + message_size;
    if (size > kMaxBlockBytes) {
      refusal = "Recording stopped: a message of " + std::to_string(message_size) +
                " bytes is larger than a recording block holds; " + path_ +
                " holds what came before";
      break;
    }
    // With a limit of 1000, 900 bytes waiting and 80 already accepted, a record of 40 is refused,
    // but the 80 are still queued.
    if (waiting_.size() + fitting + size > options_.max_waiting_bytes) {
      refusal = "Recording stopped: writing " + path_ + " cannot keep up with the feed (" +
                std::to_string(waiting_.size() + fitting) +
                " bytes waiting); the file holds what came before";
      break;
    }
    store_le<std::uint64_t>(head + kRecordTimeOffset, receive_ns);
    fitting += size;
  }
  const bool was_below = waiting_.size() < options_.block_bytes;
  waiting_.append(records.data(), fitting);
  if (refusal) {
    active_ = false;
    lock.unlock();
    stop_with(std::move(*refusal), false);
    return;
  }
  // The writer is woken once per block's worth, not once per message.
  if (was_below && waiting_.size() >= options_.block_bytes) {
    lock.unlock();
    wake_.notify_one();
  }
}

void Recorder::run_writer() {
  std::string batch;
  bool header_written = false;
  bool failed = false;
  for (;;) {
    std::unique_lock lock(mutex_);
    wake_.wait_for(lock, options_.flush_interval,
                   [this] { return closing_ || waiting_.size() >= options_.block_bytes; });
    // The swap keeps the lock short and hands the previous batch's memory back for reuse.
    batch.swap(waiting_);
    waiting_.clear();
    const bool closing = closing_;
    const bool write_header = started_ && !discarded_ && !header_written;
    const FileHeader header{.symbol = symbol_, .start_utc_ns = start_utc_ns_};
    lock.unlock();

    if (!failed && write_header) {
      header_written = true;
      if (auto written = file_.write_header(header); !written) {
        failed = true;
        stop_with("Recording stopped: " + written.error(), true);
      }
    }
    // After a failure the queue is still emptied each round and its records dropped, until
    // closing.
    if (!failed && !batch.empty()) {
      if (auto written = write_batch(batch); !written) {
        failed = true;
        stop_with("Recording stopped: " + written.error(), true);
      }
    }
    // Read under the same lock as the swap, so what was queued before closing has been handled by
    // now.
    if (closing)
      return;
  }
}

// A batch may give several blocks, the last often a partial one; the first failure leaves the rest
// unwritten.
Result<void> Recorder::write_batch(std::string_view batch) {
  while (!batch.empty()) {
    const std::size_t end = block_end(batch, options_.block_bytes);
    const std::string_view block = batch.substr(0, end);
    if (auto written = file_.write_block(block, count_records(block)); !written)
      return written;
    batch.remove_prefix(end);
  }
  return {};
}

void Recorder::stop_with(std::string reason, bool is_error) {
  active_ = false;
  // Transports and the writer can stop the recording at the same moment; the exchange lets just
  // one of them log.
  if (stop_logged_.exchange(true))
    return;
  if (is_error)
    log::app()->error("{}", reason);
  else
    log::app()->warn("{}", reason);
}

}  // namespace depthpane::record

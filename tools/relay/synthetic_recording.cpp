/*
 * Generates synthetic market messages on a simulated clock and stores them as timestamped records
 * in a block file. Time advances only by arithmetic in the main loop, so nothing waits between
 * messages. L2 messages and LULD bands go through one Writer, which batches them into blocks. The
 * file header is written before the first block, and a final flush must follow the loop. The first
 * error ends the run and is returned.
 */
#include "relay/synthetic_recording.hpp"

#include <fmt/format.h>

#include <ctime>
#include <string>
#include <vector>

#include "record/block_file.hpp"
#include "relay/encode.hpp"
#include "relay/market.hpp"

namespace depthpane::relay {
namespace {

// A threshold, not a cap: it is checked after a record is added, so a block can exceed it by part
// of the last record.
constexpr std::size_t kBlockBytes = 256 * 1024;

std::string time_of_day(std::int64_t utc_ns) {
  const std::time_t seconds = static_cast<std::time_t>(utc_ns / 1'000'000'000);
  std::tm parts{};
  gmtime_r(&seconds, &parts);
  return fmt::format("{:02}:{:02}:{:02}", parts.tm_hour, parts.tm_min, parts.tm_sec);
}

// Gathers records into blocks of about kBlockBytes.
class Writer {
 public:
  explicit Writer(record::BlockFile file) : file_(std::move(file)) {}

  Result<void> add(record::Source source, std::uint64_t time_ns, const std::string& bytes) {
    record::append_record_header(records_, source, time_ns,
                                 static_cast<std::uint32_t>(bytes.size()));
    records_ += bytes;
    ++count_;
    return records_.size() >= kBlockBytes ? flush() : Result<void>{};
  }

  // With nothing pending it writes no block. The buffer is emptied even when the write fails, so a
  // failed block cannot be retried.
  Result<void> flush() {
    if (count_ == 0)
      return {};
    auto written = file_.write_block(records_, count_);
    records_.clear();
    count_ = 0;
    return written;
  }

 private:
  record::BlockFile file_;
  std::string records_;
  std::uint32_t count_ = 0;
};

}  // namespace

Result<SyntheticRecordingSummary> write_synthetic_recording(
    const std::filesystem::path& path, const SyntheticRecordingOptions& options) {
  auto file = record::BlockFile::create(path);
  if (!file)
    return Error{file.error()};
  if (auto header =
          file->write_header({.symbol = options.symbol, .start_utc_ns = options.start_utc_ns});
      !header)
    return Error{header.error()};
  Writer writer(std::move(*file));
  SyntheticMarket market(options.seed, options.symbol);
  std::optional<LuldBand> band;
  if (options.band_interval)
    band.emplace(options.seed, options.symbol);
  SyntheticRecordingSummary summary;
  std::uint64_t seq = 1;
  std::string bytes;

  // Numbers L2 messages from 1 in writing order, so the opening snapshot gets 1. Band messages
  // take no number.
  const auto l2 = [&](std::uint64_t time_ns, auto encode) -> Result<void> {
    bytes.clear();
    encode(bytes, seq++);
    ++summary.l2_messages;
    return writer.add(record::Source::l2, time_ns, bytes);
  };
  const auto band_message = [&](std::uint64_t time_ns) -> Result<void> {
    ++summary.luld_messages;
    return writer.add(
        record::Source::luld, time_ns,
        luld_band_text(options.symbol, band->limit_up(), band->limit_down(), band->indicator()));
  };

  if (auto r =
          l2(0, [&](std::string& o,
                    std::uint64_t s) { encode_snapshot(o, s, options.symbol, market.snapshot()); });
      !r)
    return Error{r.error()};
  if (auto r = l2(0,
                  [&](std::string& o, std::uint64_t s) {
                    encode_contract_info(o, s, options.symbol, market.company());
                  });
      !r)
    return Error{r.error()};
  if (band)
    if (auto r = band_message(0); !r)
      return Error{r.error()};

  const std::uint64_t length_ns = options.length.count();
  const std::uint64_t gap_from = options.gap_at.count();
  const std::uint64_t gap_to = gap_from + options.gap_length.count();
  const double step_ns = 1e9 / options.messages_per_second;
  // Without bands this lies past the last possible time, so the loop never touches the empty
  // `band`.
  std::uint64_t next_band_ns = band ? options.band_interval->count() : length_ns + 1;
  std::vector<MarketEvent> events;
  for (double at = step_ns; at <= static_cast<double>(length_ns);) {
    const auto time_ns = static_cast<std::uint64_t>(at);
    // `at` stays put here, so overdue bands are written one by one, each at its own due time,
    // before the market moves on.
    if (time_ns >= next_band_ns) {
      band->advance();
      if (auto r = band_message(next_band_ns); !r)
        return Error{r.error()};
      next_band_ns += options.band_interval->count();
      continue;
    }
    // The default zero length makes this range empty, so nothing is skipped.
    if (time_ns >= gap_from && time_ns < gap_to) {
      at = static_cast<double>(gap_to);
      continue;
    }
    events.clear();
    market.next(events);
    const std::string trade_time =
        time_of_day(options.start_utc_ns + static_cast<std::int64_t>(time_ns));
    for (const auto& event : events) {
      auto written = l2(time_ns, [&](std::string& o, std::uint64_t s) {
        encode_market_event(o, s, options.symbol, event, trade_time);
      });
      if (!written)
        return Error{written.error()};
    }
    // Moving on by one step per event keeps the average rate: at 1000 messages per second, three
    // events at 5 ms put the next step at 8 ms. `at` is a double so that fractions of a nanosecond
    // are not lost at each step.
    at += step_ns * static_cast<double>(events.size());
  }
  // Writes the last, partly filled block, which Writer does not do on destruction.
  if (auto flushed = writer.flush(); !flushed)
    return Error{flushed.error()};
  return summary;
}

}  // namespace depthpane::relay

#include "relay/replay_summary.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <ctime>
#include <utility>

#include "feed/utf8.hpp"
#include "record/reader.hpp"
#include "relay/replay_message_kind.hpp"

namespace depthpane::relay {
namespace {

using record::RecordingReader;
using record::Source;

constexpr std::uint64_t kSecondNs = 1'000'000'000;

// The messages within the second that ends at each message, counted against
// a second reader of the same file that stays one second behind: no message
// is kept.
class TrailingSecond {
 public:
  explicit TrailingSecond(RecordingReader trail) : trail_(std::move(trail)) { load(); }

  // Called with each message's time, in order: how many messages, this one
  // included, arrived within the second up to it.
  std::uint64_t add(std::uint64_t time) {
    ++counted_;
    while (trail_ns_ && time >= kSecondNs && *trail_ns_ <= time - kSecondNs) {
      ++passed_;
      load();
    }
    return counted_ - passed_;
  }

 private:
  void load() {
    const auto record = trail_.next();
    trail_ns_ = record ? std::optional(record->receive_ns) : std::nullopt;
  }

  RecordingReader trail_;
  std::optional<std::uint64_t> trail_ns_;
  std::uint64_t counted_ = 0;
  std::uint64_t passed_ = 0;
};

// Counts a message under its type, or under `untyped` when it has none.
void count_kind(std::map<std::string, std::uint64_t>& counts, std::string_view source,
                std::optional<std::string_view> type, std::string_view untyped) {
  std::string name = fmt::format("{} {}", source, type ? *type : untyped);
  if (type && !counts.contains(name) &&
      (type->size() > kMaxKindBytes || counts.size() >= kMaxKinds))
    name = fmt::format("{} (more kinds)", source);
  ++counts[name];
}

// The file's own texts (the symbol, the message types) go to a terminal:
// control characters, C1 controls included, and bytes that are not UTF-8 are
// written as \xNN so that a recording cannot move the cursor, clear the
// screen or retitle the window of whoever summarizes it.
std::string terminal_text(std::string_view text) {
  std::string out;
  std::size_t i = 0;
  while (i < text.size()) {
    const auto byte = static_cast<unsigned char>(text[i]);
    std::size_t length = byte < 0x80 ? 1 : byte >= 0xf0 ? 4 : byte >= 0xe0 ? 3 : 2;
    const std::string_view character = text.substr(i, length);
    const bool control =
        byte < 0x20 || byte == 0x7f ||
        (byte == 0xc2 && character.size() == 2 && static_cast<unsigned char>(character[1]) < 0xa0);
    if (control || (byte >= 0x80 && !feed::is_valid_utf8(character))) {
      out += fmt::format("\\x{:02x}", byte);
      length = 1;
    } else {
      out += character;
    }
    i += length;
  }
  return out;
}

std::string utc_text(std::int64_t ns) {
  // Rounded down, also before 1970: the fraction is never negative.
  std::int64_t seconds = ns / 1'000'000'000;
  std::int64_t fraction = ns % 1'000'000'000;
  if (fraction < 0) {
    fraction += 1'000'000'000;
    --seconds;
  }
  const auto time = static_cast<std::time_t>(seconds);
  std::tm parts{};
  if (::gmtime_r(&time, &parts) == nullptr)
    return fmt::format("{} ns after the Unix epoch", ns);
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:03}Z", parts.tm_year + 1900,
                     parts.tm_mon + 1, parts.tm_mday, parts.tm_hour, parts.tm_min, parts.tm_sec,
                     fraction / 1'000'000);
}

}  // namespace

Result<RecordingSummary> summarize(const std::filesystem::path& file) {
  auto reader = RecordingReader::open(file);
  if (!reader)
    return Error{reader.error()};
  auto trail = RecordingReader::open(file);
  if (!trail)
    return Error{trail.error()};
  TrailingSecond second(std::move(*trail));
  RecordingSummary summary;
  summary.symbol = reader->header().symbol;
  summary.start_utc_ns = reader->header().start_utc_ns;
  std::uint64_t last_seq = 0;
  while (const auto record = reader->next()) {
    // The reader hands out times that never decrease: the last is the largest.
    summary.duration_ns = record->receive_ns;
    summary.peak_per_second = std::max(summary.peak_per_second, second.add(record->receive_ns));
    if (record->source == Source::luld) {
      const auto type = read_luld_type(record->bytes);
      count_kind(summary.counts, "LULD", type, "(other)");
      continue;
    }
    const L2Fields fields = read_l2_fields(record->bytes);
    count_kind(summary.counts, "L2", fields.type, "(undecodable)");
    if (!fields.seq)
      continue;
    // The client's own rule: a number past the next one is a gap; any
    // other number just becomes the reference.
    const std::uint64_t got = *fields.seq;
    if (last_seq != 0 && got > last_seq + 1 &&
        (!summary.largest_gap || got - last_seq - 1 > summary.largest_gap->missed))
      summary.largest_gap = SequenceGap{got - last_seq - 1, last_seq, got};
    last_seq = got;
  }
  if (reader->damage())
    summary.ended_early = reader->damage()->text();
  return summary;
}

std::string format_summary(const RecordingSummary& summary) {
  std::uint64_t total = 0;
  for (const auto& [kind, count] : summary.counts)
    total += count;
  std::string out = fmt::format("symbol: {}\nstarted: {}\nduration: {:.3f} s\nmessages: {}\n",
                                terminal_text(summary.symbol), utc_text(summary.start_utc_ns),
                                static_cast<double>(summary.duration_ns) / 1e9, total);
  for (const auto& [kind, count] : summary.counts)
    out += fmt::format("  {}: {}\n", terminal_text(kind), count);
  if (summary.largest_gap)
    out += fmt::format("largest sequence gap: {} missed (last={}, got={})\n",
                       summary.largest_gap->missed, summary.largest_gap->last,
                       summary.largest_gap->got);
  else
    out += "largest sequence gap: none\n";
  out += fmt::format("peak rate: {} messages/s\n", summary.peak_per_second);
  if (summary.ended_early)
    out += fmt::format("ends early: {}\n", *summary.ended_early);
  return out;
}

}  // namespace depthpane::relay

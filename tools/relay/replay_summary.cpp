#include "relay/replay_summary.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <ctime>
#include <msgpack.hpp>
#include <nlohmann/json.hpp>
#include <span>

namespace depthpane::relay {
namespace {

using record::Record;
using record::Source;

// The `type` and `seq` members of an L2 message, where they can be read.
struct L2Fields {
  std::optional<std::string> type;
  std::optional<std::uint64_t> seq;
};

L2Fields read_l2_fields(const std::string& bytes) {
  L2Fields fields;
  try {
    const msgpack::object_handle handle = msgpack::unpack(bytes.data(), bytes.size());
    const msgpack::object& root = handle.get();
    if (root.type != msgpack::type::MAP)
      return fields;
    for (const auto& entry : std::span(root.via.map.ptr, root.via.map.size)) {
      if (entry.key.type != msgpack::type::STR)
        continue;
      const std::string_view key(entry.key.via.str.ptr, entry.key.via.str.size);
      if (key == "type" && entry.val.type == msgpack::type::STR)
        fields.type.emplace(entry.val.via.str.ptr, entry.val.via.str.size);
      else if (key == "seq" && entry.val.type == msgpack::type::POSITIVE_INTEGER)
        fields.seq = entry.val.via.u64;
    }
  } catch (const std::exception&) {
    // Not MessagePack: counted as undecodable.
  }
  return fields;
}

std::string luld_kind(const std::string& text) {
  const auto json = nlohmann::json::parse(text, nullptr, /*allow_exceptions=*/false);
  if (json.is_object() && json.contains("type") && json["type"].is_string())
    return "LULD " + json["type"].get<std::string>();
  return "LULD (other)";
}

std::uint64_t peak_per_second(const std::vector<Record>& records) {
  constexpr std::uint64_t kSecondNs = 1'000'000'000;
  std::uint64_t peak = 0;
  std::size_t window_start = 0;
  for (std::size_t i = 0; i < records.size(); ++i) {
    while (records[i].receive_ns >= kSecondNs &&
           records[window_start].receive_ns <= records[i].receive_ns - kSecondNs)
      ++window_start;
    peak = std::max<std::uint64_t>(peak, i + 1 - window_start);
  }
  return peak;
}

std::string utc_text(std::int64_t ns) {
  const std::time_t seconds = static_cast<std::time_t>(ns / 1'000'000'000);
  std::tm parts{};
  if (::gmtime_r(&seconds, &parts) == nullptr)
    return fmt::format("{} ns after the Unix epoch", ns);
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:03}Z", parts.tm_year + 1900,
                     parts.tm_mon + 1, parts.tm_mday, parts.tm_hour, parts.tm_min, parts.tm_sec,
                     (ns % 1'000'000'000) / 1'000'000);
}

}  // namespace

RecordingSummary summarize(const record::Recording& recording) {
  RecordingSummary summary;
  summary.symbol = recording.header.symbol;
  summary.start_utc_ns = recording.header.start_utc_ns;
  summary.ended_early = recording.ended_early;
  summary.peak_per_second = peak_per_second(recording.records);
  std::uint64_t last_seq = 0;
  for (const auto& record : recording.records) {
    summary.duration_ns = std::max(summary.duration_ns, record.receive_ns);
    if (record.source == Source::luld) {
      ++summary.counts[luld_kind(record.bytes)];
      continue;
    }
    const L2Fields fields = read_l2_fields(record.bytes);
    ++summary.counts[fields.type ? "L2 " + *fields.type : "L2 (undecodable)"];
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
  return summary;
}

std::string format_summary(const RecordingSummary& summary) {
  std::uint64_t total = 0;
  for (const auto& [kind, count] : summary.counts)
    total += count;
  std::string out = fmt::format("symbol: {}\nstarted: {}\nduration: {:.3f} s\nmessages: {}\n",
                                summary.symbol, utc_text(summary.start_utc_ns),
                                static_cast<double>(summary.duration_ns) / 1e9, total);
  for (const auto& [kind, count] : summary.counts)
    out += fmt::format("  {}: {}\n", kind, count);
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

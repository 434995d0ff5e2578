#pragma once

// What `depthpane-relay --replay FILE --summary` prints about a recording.
// Internal to the relay.

#include <cstdint>
#include <map>
#include <optional>
#include <string>

#include "record/reader.hpp"

namespace depthpane::relay {

struct SequenceGap {
  std::uint64_t missed = 0;
  std::uint64_t last = 0;
  std::uint64_t got = 0;
};

struct RecordingSummary {
  std::string symbol;
  std::int64_t start_utc_ns = 0;
  std::uint64_t duration_ns = 0;  // to the last message
  // "L2 depth", "L2 trade", ..., "LULD Luld", "LULD Ping"; "L2 (undecodable)"
  // for messages without a readable type.
  std::map<std::string, std::uint64_t> counts;
  std::optional<SequenceGap> largest_gap;
  std::uint64_t peak_per_second = 0;  // most messages within any one second
  std::optional<std::string> ended_early;
};

RecordingSummary summarize(const record::Recording& recording);

// The summary as lines of text for a terminal.
std::string format_summary(const RecordingSummary& summary);

}  // namespace depthpane::relay

#pragma once

// What `depthpane-relay --replay FILE --summary` prints about a recording.
// Internal to the relay.

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>

#include "runtime/result.hpp"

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
  // for messages without a readable type, "LULD (other)" for LULD messages
  // without one. At most kMaxKinds kinds of up to kMaxKindBytes are named;
  // the rest count as "L2 (more kinds)" and "LULD (more kinds)".
  std::map<std::string, std::uint64_t> counts;
  std::optional<SequenceGap> largest_gap;
  std::uint64_t peak_per_second = 0;  // most messages within any one second
  std::optional<std::string> ended_early;
};

// So that a file of made-up kinds cannot grow the summary without bound.
inline constexpr std::size_t kMaxKinds = 32;
inline constexpr std::size_t kMaxKindBytes = 64;

// Reads the recording once through, one block at a time (and the one-second
// window with a second reader of the file, a second behind), so memory does
// not grow with the file. A file whose header cannot be read is an error.
Result<RecordingSummary> summarize(const std::filesystem::path& file);

// The summary as lines of text for a terminal.
std::string format_summary(const RecordingSummary& summary);

}  // namespace depthpane::relay

#pragma once

// A recording of the synthetic market written straight to a file, without a
// socket or a client: for replays of a given length and rate (benchmarks of
// an hour of a busy stock, tests that need a pause in the feed).

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "runtime/result.hpp"

namespace depthpane::relay {

struct SyntheticRecordingOptions {
  std::string symbol = "ABAT";
  std::uint64_t seed = 1;
  // When the recording started, ns since the Unix epoch.
  std::int64_t start_utc_ns = 1'797'000'000'000'000'000;
  double messages_per_second = 1000;
  std::chrono::nanoseconds length = std::chrono::minutes(1);
  // A band every this long (none: no LULD messages).
  std::optional<std::chrono::nanoseconds> band_interval = std::chrono::seconds(5);
  // A quiet spell: no message from `gap_at` for `gap_length`.
  std::chrono::nanoseconds gap_at{0};
  std::chrono::nanoseconds gap_length{0};
};

struct SyntheticRecordingSummary {
  std::uint64_t l2_messages = 0;
  std::uint64_t luld_messages = 0;
};

// Writes the opening snapshot and company information at time 0, then the
// market's steps evenly spread at the rate (the events of one step at one
// time) and the bands, until the length; trades are stamped with the
// recording's own time of day (UTC).
Result<SyntheticRecordingSummary> write_synthetic_recording(
    const std::filesystem::path& path, const SyntheticRecordingOptions& options);

}  // namespace depthpane::relay

/*
 * Parses the replay speed and turns a recording into timed messages of one source. ReplayFeed
 * holds the file and settings; each open() gives a cursor with its own reader, so connections
 * advance independently.
 */
#include "relay/replay_feed.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <string>
#include <utility>

namespace depthpane::relay {
namespace {

// About three years: beyond it a pause is a damaged time, not a recorded one.
constexpr double kLongestReplayMs = 1e11;

}  // namespace

Result<ReplayPace> parse_replay_pace(std::string_view text) {
  if (text == "max")
    return ReplayPace{};
  double speed = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), speed);
  // The end test refuses trailing text: "2x" parses as 2 but stops before the x. from_chars also
  // accepts "inf" and "nan", hence the finite test.
  if (error != std::errc() || end != text.data() + text.size() || !std::isfinite(speed) ||
      speed <= 0)
    return Error{"--speed takes a positive number or max, not \"" + std::string(text) + "\""};
  return ReplayPace{speed};
}

ReplayCursor::ReplayCursor(record::RecordingReader reader, record::Source source, ReplayPace pace)
    : reader_(std::move(reader)), source_(source), pace_(pace) {}

std::optional<ReplayMessage> ReplayCursor::next() {
  while (auto record = reader_.next()) {
    // The reader hands out times that never decrease: none is before the first.
    if (!first_ns_)
      first_ns_ = record->receive_ns;
    // Filtered only after the first time is noted, so feeds of different sources share one time
    // origin and keep their recorded offsets.
    if (record->source != source_)
      continue;
    ReplayMessage message{.bytes = record->bytes};
    if (pace_.speed) {
      const double since_first = static_cast<double>(record->receive_ns - *first_ns_);
      // Three seconds recorded, 3e9 ns, at speed 2 become 1500 ms. The cap applies before the
      // cast, since a tiny speed could give a value too large for the integer.
      message.due = std::chrono::milliseconds(
          static_cast<std::int64_t>(std::min(since_first / *pace_.speed / 1e6, kLongestReplayMs)));
    }
    return message;
  }
  return std::nullopt;
}

ReplayFeed::ReplayFeed(std::filesystem::path file, record::Source source, ReplayPace pace)
    : file_(std::move(file)), source_(source), pace_(pace) {}

Result<ReplayCursor> ReplayFeed::open() const {
  auto reader = record::RecordingReader::open(file_);
  if (!reader)
    return Error{reader.error()};
  return ReplayCursor(std::move(*reader), source_, pace_);
}

}  // namespace depthpane::relay

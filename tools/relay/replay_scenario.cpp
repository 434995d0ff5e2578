#include "relay/replay_scenario.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <string>

namespace depthpane::relay {
namespace {

using record::Recording;
using record::Source;

// About three years: beyond it a pause is a damaged time, not a recorded one.
constexpr double kLongestReplayMs = 1e11;

std::vector<Step> steps_for(const Recording& recording, Source source, ReplayPace pace) {
  std::vector<Step> steps;
  steps.push_back(step::AwaitSubscribe{});
  if (recording.records.empty())
    return steps;
  const std::uint64_t first_ns = recording.records.front().receive_ns;
  std::uint64_t paused_ms = 0;
  for (const auto& record : recording.records) {
    if (record.source != source)
      continue;
    if (pace.speed) {
      // A damaged file may hold times out of order or absurdly far apart.
      const double since_first =
          static_cast<double>(std::max(record.receive_ns, first_ns) - first_ns);
      const auto due_ms =
          static_cast<std::uint64_t>(std::min(since_first / *pace.speed / 1e6, kLongestReplayMs));
      if (due_ms > paused_ms) {
        steps.push_back(step::Delay{std::chrono::milliseconds(due_ms - paused_ms)});
        paused_ms = due_ms;
      }
    }
    if (source == Source::l2)
      steps.push_back(step::SendBinary{record.bytes});
    else
      steps.push_back(step::SendText{record.bytes});
  }
  return steps;
}

}  // namespace

Result<ReplayPace> parse_replay_pace(std::string_view text) {
  if (text == "max")
    return ReplayPace{};
  double speed = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), speed);
  if (error != std::errc() || end != text.data() + text.size() || !std::isfinite(speed) ||
      speed <= 0)
    return Error{"--speed takes a positive number or max, not \"" + std::string(text) + "\""};
  return ReplayPace{speed};
}

Scenario replay_scenario(const Recording& recording, ReplayPace pace, bool with_quic) {
  Scenario scenario;
  // Every later connection runs the same script as the first.
  scenario.unscripted = Unscripted::last;
  auto l2 = steps_for(recording, Source::l2, pace);
  if (with_quic)
    scenario.on(0, l2, Endpoint::quic);
  scenario.on(0, std::move(l2), Endpoint::l2);
  scenario.on(0, steps_for(recording, Source::luld, pace), Endpoint::luld);
  return scenario;
}

}  // namespace depthpane::relay

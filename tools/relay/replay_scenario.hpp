#pragma once

// A recording (depthpane --record) turned into the relay's connection
// scripts: every connection of an endpoint waits for its subscribe, then gets
// the recorded messages of its kind, byte for byte, in recorded order.
// Internal to the relay.

#include <optional>
#include <string_view>

#include "record/reader.hpp"
#include "relay/scenario.hpp"
#include "runtime/result.hpp"

namespace depthpane::relay {

// How fast a replay goes: the recorded pace divided by nothing (`speed` 1),
// sped up or slowed down, or as fast as the client reads (none).
struct ReplayPace {
  std::optional<double> speed;
};

// "max", or a positive finite number.
Result<ReplayPace> parse_replay_pace(std::string_view text);

// L2 messages go to L2 connections (and to QUIC connections when `with_quic`),
// LULD messages to LULD connections. The pause before each message is its
// recorded distance from the recording's first message, scaled by the pace,
// counted from the subscribe, in whole milliseconds.
Scenario replay_scenario(const record::Recording& recording, ReplayPace pace, bool with_quic);

}  // namespace depthpane::relay

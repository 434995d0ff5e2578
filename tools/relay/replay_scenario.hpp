#pragma once

// A recording (depthpane --record) turned into the relay's connection
// scripts: every connection of an endpoint waits for its subscribe, then gets
// the recorded messages of its kind, byte for byte, in recorded order, read
// from the file as they are sent. Internal to the relay.

#include <filesystem>

#include "relay/replay_feed.hpp"
#include "relay/scenario.hpp"

namespace depthpane::relay {

// L2 messages go to L2 connections (and to QUIC connections when `with_quic`),
// LULD messages to LULD connections. Each message is due at its recorded
// distance from the recording's first message, scaled by the pace, counted
// from the subscribe, in whole milliseconds.
Scenario replay_scenario(const std::filesystem::path& file, ReplayPace pace, bool with_quic);

}  // namespace depthpane::relay

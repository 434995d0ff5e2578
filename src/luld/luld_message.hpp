#pragma once

#include <string_view>
#include <variant>

#include "page_protocol/payloads.hpp"

namespace depthpane::app {

// A keep-alive from the LULD endpoint, to be answered with a pong.
struct LuldPing {};
// Anything else: not JSON, not an object, no text `type`, another kind, or a
// band message without `data`. Dropped without a log line.
struct LuldIgnored {};

using LuldServerMessage = std::variant<LuldIgnored, LuldPing, LuldUpdatePayload>;

// Reads one text frame of the LULD endpoint. A band message ("Luld") always
// yields an update once it has `data`: a field that is missing or of another
// type takes its default (empty symbol, limits 0, no indicator), and the
// symbol is taken as sent, whichever symbol was subscribed to.
LuldServerMessage read_luld_message(std::string_view text);

}  // namespace depthpane::app

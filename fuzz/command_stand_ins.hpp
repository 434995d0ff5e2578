#pragma once

#include <vector>

#include "page_protocol/payloads.hpp"

namespace depthpane::fuzz {

// The commands whose work reaches a relay, the credential store or the disk
// are replaced in the command fuzzer by stand-ins that only record the call,
// as {"cmd": "<name>", "args": {...}} with the values the command received.
// Returns and forgets what was recorded so far.
std::vector<app::Json> take_recorded_calls();

}  // namespace depthpane::fuzz

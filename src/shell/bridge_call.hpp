#pragma once

#include <string>
#include <string_view>

#include "page_protocol/payloads.hpp"
#include "runtime/result.hpp"

namespace depthpane::shell {

// One command call as the page's bridge posts it: {"cmd": name, "args": {...}}.
struct BridgeCall {
  std::string command;
  app::Json args;  // an object, or null for none
};

// Reads the JSON text of one page message. Anything but an object with a
// text "cmd" and, optionally, an object or null "args" (no other keys) is
// refused with a text saying what is wrong; the message never reaches the
// core then.
Result<BridgeCall> parse_bridge_call(std::string_view json_text);

}  // namespace depthpane::shell

#pragma once

#include <string_view>

#include "page_protocol/payloads.hpp"
#include "runtime/result.hpp"

namespace depthpane::app {

// No command needs more than a few levels; a line nested deeper is refused
// before a document is built, because copying or comparing a document is
// recursive and a line of a few hundred kilobytes of brackets would
// otherwise end the program on its stack.
inline constexpr int kMaxCommandNesting = 64;

// Reads the JSON text of one command message from a front end (a line of
// standard input or a page bridge call). Refused, with a short text saying
// why that the caller puts behind its own prefix:
// text that is not one JSON value, text holding a NUL byte anywhere (the JSON
// library would take it for the end of the input and let what follows
// through), and values nested deeper than `kMaxCommandNesting`.
Result<Json> parse_command_json(std::string_view text);

}  // namespace depthpane::app

#pragma once

#include <string>
#include <string_view>

namespace depthpane::app {

// A symbol as typed, made ready to subscribe: white space (any Unicode
// White_Space character) removed at both ends, then the Unicode upper-case
// mapping applied (full mapping, so "ß" becomes "SS"). May be empty.
std::string normalize_symbol(std::string_view typed);

}  // namespace depthpane::app

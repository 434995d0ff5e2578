#pragma once

#include <string_view>

namespace depthpane::feed {

// True when `text` is well-formed UTF-8: no overlong forms, no surrogates,
// nothing above U+10FFFF, no sequence cut short.
bool is_valid_utf8(std::string_view text);

}  // namespace depthpane::feed

#pragma once

#include <cstddef>
#include <string_view>

namespace depthpane::feed {

bool is_valid_utf8_slow(std::string_view text);

// True when `text` is well-formed UTF-8: no overlong forms, no surrogates,
// nothing above U+10FFFF, no sequence cut short. Relay texts are short and
// almost always ASCII, which is checked inline.
inline bool is_valid_utf8(std::string_view text) {
  unsigned char high_bits = 0;
  for (const char c : text)
    high_bits |= static_cast<unsigned char>(c);
  return high_bits < 0x80 || is_valid_utf8_slow(text);
}

}  // namespace depthpane::feed

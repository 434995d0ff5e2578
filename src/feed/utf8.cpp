/*
 * Checks text strictly as UTF-8, skipping ASCII in blocks and testing other sequences by lead
 * byte, second-byte range and continuation bytes.
 */
#include "feed/utf8.hpp"

#include <cstdint>
#include <cstring>

namespace depthpane::feed {

bool is_valid_utf8_slow(std::string_view text) {
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  const auto* const end = p + text.size();
  while (p != end) {
    // Relay texts are almost always ASCII: take eight bytes at a time.
    if (end - p >= 8) {
      std::uint64_t chunk;
      std::memcpy(&chunk, p, sizeof chunk);
      // A set top bit means a non-ASCII byte, so this round handles one character instead.
      if ((chunk & 0x8080808080808080ULL) == 0) {
        p += 8;
        continue;
      }
    }
    const unsigned lead = *p;
    if (lead < 0x80) {
      ++p;
      continue;
    }
    int length;
    unsigned low = 0x80;  // bounds of the second byte
    unsigned high = 0xbf;
    // 0xc0 and 0xc1 could only start overlong forms, so they fail in the last branch, as stray
    // continuation bytes do.
    if (lead >= 0xc2 && lead <= 0xdf) {
      length = 2;
    } else if (lead >= 0xe0 && lead <= 0xef) {
      length = 3;
      if (lead == 0xe0)
        low = 0xa0;  // overlong
      else if (lead == 0xed)
        high = 0x9f;  // surrogates
    } else if (lead >= 0xf0 && lead <= 0xf4) {
      length = 4;
      if (lead == 0xf0)
        low = 0x90;  // overlong
      else if (lead == 0xf4)
        high = 0x8f;  // above U+10FFFF
    } else {
      return false;
    }
    // Must precede the read of p[1]: a lone 0xe2 at the end leaves 1 byte where 3 are needed.
    if (end - p < length)
      return false;
    if (p[1] < low || p[1] > high)
      return false;
    for (int i = 2; i < length; ++i) {
      if ((p[i] & 0xc0) != 0x80)
        return false;
    }
    p += length;
  }
  return true;
}

}  // namespace depthpane::feed

#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>

namespace depthpane::feed {

bool is_valid_utf8_slow(std::string_view text);

// True when `text` is well-formed UTF-8: no overlong forms, no surrogates,
// nothing above U+10FFFF, no sequence cut short. Relay texts are short and
// almost always ASCII, which is checked inline: up to 16 bytes with two
// overlapping word loads, longer texts a byte at a time.
inline bool is_valid_utf8(std::string_view text) {
  const std::size_t n = text.size();
  const auto ascii_words = [&]<class Word>(Word) {
    Word first, last;
    std::memcpy(&first, text.data(), sizeof(Word));
    std::memcpy(&last, text.data() + n - sizeof(Word), sizeof(Word));
    constexpr Word high_bits = static_cast<Word>(0x8080808080808080ULL);
    return ((first | last) & high_bits) == 0;
  };
  bool ascii;
  if (n >= 4 && n <= 8) {
    ascii = ascii_words(std::uint32_t{});
  } else if (n > 8 && n <= 16) {
    ascii = ascii_words(std::uint64_t{});
  } else {
    unsigned char high = 0;
    for (const char c : text)
      high |= static_cast<unsigned char>(c);
    ascii = high < 0x80;
  }
  return ascii || is_valid_utf8_slow(text);
}

}  // namespace depthpane::feed

#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace depthpane::record {

// Little-endian integers into and out of byte strings, whatever the host.
// (The byte loops compile to single loads and stores on little-endian hosts.)
template <class Unsigned>
void store_le(char* out, Unsigned value) {
  for (std::size_t i = 0; i < sizeof(Unsigned); ++i)
    out[i] = static_cast<char>((value >> (8 * i)) & 0xff);
}

template <class Unsigned>
void put_le(std::string& out, Unsigned value) {
  char bytes[sizeof(Unsigned)];
  store_le(bytes, value);
  out.append(bytes, sizeof bytes);
}

template <class Unsigned>
Unsigned get_le(const unsigned char* in) {
  Unsigned value = 0;
  for (std::size_t i = 0; i < sizeof(Unsigned); ++i)
    value |= static_cast<Unsigned>(static_cast<Unsigned>(in[i]) << (8 * i));
  return value;
}

}  // namespace depthpane::record

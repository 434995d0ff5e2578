#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace depthpane::record {

// Little-endian integers into and out of byte strings, whatever the host.
template <class Unsigned>
void put_le(std::string& out, Unsigned value) {
  for (std::size_t i = 0; i < sizeof(Unsigned); ++i)
    out.push_back(static_cast<char>((value >> (8 * i)) & 0xff));
}

template <class Unsigned>
Unsigned get_le(const unsigned char* in) {
  Unsigned value = 0;
  for (std::size_t i = 0; i < sizeof(Unsigned); ++i)
    value |= static_cast<Unsigned>(static_cast<Unsigned>(in[i]) << (8 * i));
  return value;
}

}  // namespace depthpane::record

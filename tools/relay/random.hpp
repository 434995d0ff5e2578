#pragma once

#include <cstdint>
#include <string_view>

namespace depthpane::relay {

// A small, fast generator with a fixed algorithm (xoshiro256**), so that a
// seed gives the same market on every platform and standard library.
class Random {
 public:
  explicit Random(std::uint64_t seed) {
    for (auto& word : state_)
      word = split_mix(seed);
  }

  std::uint64_t next() {
    const std::uint64_t result = rotl(state_[1] * 5, 7) * 9;
    const std::uint64_t t = state_[1] << 17;
    state_[2] ^= state_[0];
    state_[3] ^= state_[1];
    state_[1] ^= state_[2];
    state_[0] ^= state_[3];
    state_[2] ^= t;
    state_[3] = rotl(state_[3], 45);
    return result;
  }

  // Uniform in [0, bound); bound > 0. The high half of a 128-bit product
  // (Lemire) instead of a modulo: no division on the firehose's path, and a
  // bias far below anything a simulation could show.
  std::uint64_t below(std::uint64_t bound) {
    __extension__ using Wide = unsigned __int128;
    return static_cast<std::uint64_t>((static_cast<Wide>(next()) * bound) >> 64);
  }

  // Uniform in [low, high].
  std::int64_t between(std::int64_t low, std::int64_t high) {
    return low + static_cast<std::int64_t>(below(static_cast<std::uint64_t>(high - low) + 1));
  }

  // Uniform in [0, 1), from the top 53 bits (a signed conversion, which is
  // one instruction).
  double unit() { return static_cast<double>(static_cast<std::int64_t>(next() >> 11)) * 0x1.0p-53; }

  // unit() < probability, compared on the integers: with a constant
  // probability the threshold is folded at compile time.
  bool chance(double probability) {
    if (!(probability > 0.0))
      return false;
    if (probability >= 1.0)
      return true;
    return (next() >> 11) < static_cast<std::uint64_t>(probability * 0x1.0p53);
  }

 private:
  static std::uint64_t rotl(std::uint64_t x, int k) { return (x << k) | (x >> (64 - k)); }
  static std::uint64_t split_mix(std::uint64_t& x) {
    std::uint64_t z = (x += 0x9e3779b97f4a7c15ULL);
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
    return z ^ (z >> 31);
  }

  std::uint64_t state_[4];
};

// FNV-1a, to fold a symbol into a seed.
inline std::uint64_t hash_text(std::string_view text) {
  std::uint64_t h = 0xcbf29ce484222325ULL;
  for (unsigned char c : text) {
    h ^= c;
    h *= 0x100000001b3ULL;
  }
  return h;
}

}  // namespace depthpane::relay

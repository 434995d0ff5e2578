#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>
#include <vector>

namespace depthpane::history {

// The compact encoding of the history: unsigned LEB128 varints, signed values
// zigzag-mapped first so that small negative steps stay one byte.

inline std::uint64_t zigzag(std::int64_t value) {
  return (static_cast<std::uint64_t>(value) << 1) ^ static_cast<std::uint64_t>(value >> 63);
}

inline std::int64_t unzigzag(std::uint64_t value) {
  return static_cast<std::int64_t>((value >> 1) ^ (~(value & 1) + 1));
}

// Differences between keys or times taken modulo 2^64, so that even the
// farthest-apart values (a saturated price key) encode and decode exactly
// without a signed overflow.
inline std::int64_t wrapping_difference(std::int64_t to, std::int64_t from) {
  return static_cast<std::int64_t>(static_cast<std::uint64_t>(to) -
                                   static_cast<std::uint64_t>(from));
}

inline std::int64_t wrapping_sum(std::int64_t base, std::int64_t step) {
  return static_cast<std::int64_t>(static_cast<std::uint64_t>(base) +
                                   static_cast<std::uint64_t>(step));
}

class ByteWriter {
 public:
  explicit ByteWriter(std::vector<std::uint8_t>& out) : out_(out) {}

  void unsigned_value(std::uint64_t value) {
    while (value >= 0x80) {
      out_.push_back(static_cast<std::uint8_t>(value | 0x80));
      value >>= 7;
    }
    out_.push_back(static_cast<std::uint8_t>(value));
  }
  void signed_value(std::int64_t value) { unsigned_value(zigzag(value)); }
  void byte(std::uint8_t value) { out_.push_back(value); }
  void float64(double value) {
    const auto bits = std::bit_cast<std::uint64_t>(value);
    for (int shift = 0; shift < 64; shift += 8)
      out_.push_back(static_cast<std::uint8_t>(bits >> shift));
  }

 private:
  std::vector<std::uint8_t>& out_;
};

// Reads what ByteWriter wrote. The bytes are the store's own, so a read past
// the end is a bug, not bad input; it still stops at the end rather than
// reading beyond it.
class ByteReader {
 public:
  explicit ByteReader(std::span<const std::uint8_t> bytes) : bytes_(bytes) {}

  std::uint64_t unsigned_value() {
    std::uint64_t value = 0;
    for (int shift = 0; position_ < bytes_.size() && shift < 64; shift += 7) {
      const std::uint8_t next = bytes_[position_++];
      value |= static_cast<std::uint64_t>(next & 0x7f) << shift;
      if ((next & 0x80) == 0)
        break;
    }
    return value;
  }
  std::int64_t signed_value() { return unzigzag(unsigned_value()); }
  std::uint8_t byte() { return position_ < bytes_.size() ? bytes_[position_++] : 0; }
  double float64() {
    std::uint64_t bits = 0;
    for (int shift = 0; shift < 64 && position_ < bytes_.size(); shift += 8)
      bits |= static_cast<std::uint64_t>(bytes_[position_++]) << shift;
    return std::bit_cast<double>(bits);
  }
  std::size_t position() const { return position_; }
  bool at_end() const { return position_ >= bytes_.size(); }

 private:
  std::span<const std::uint8_t> bytes_;
  std::size_t position_ = 0;
};

}  // namespace depthpane::history

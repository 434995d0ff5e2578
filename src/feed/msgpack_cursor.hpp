#pragma once

#include <array>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>
#include <type_traits>

namespace depthpane::feed::msgpack {

// A forward-only reader over the bytes of one MessagePack message. It never
// allocates and never reads past the end: every length is checked against
// the bytes that are left before it is used.

enum class Type : std::uint8_t {
  nil,
  boolean,
  uint,
  sint,
  float32,
  float64,
  str,
  bin,
  array,
  map,
  ext
};

// The header of one value. Scalars are complete; for str, bin and ext the
// payload is `bytes` (already stepped over); for array and map only the
// element or entry count has been read. Kept small: one is filled per value.
struct Value {
  Type type = Type::nil;
  std::uint32_t count = 0;  // array elements, map entries
  std::uint64_t bits = 0;   // the integer, the float's bits, or 1 for true
  std::string_view bytes;   // str, bin, ext payload

  std::uint64_t uint() const { return bits; }
  std::int64_t sint() const { return static_cast<std::int64_t>(bits); }
  double number() const { return std::bit_cast<double>(bits); }  // float32 already widened
  bool boolean() const { return bits != 0; }
};

enum class Status : std::uint8_t { ok, end_of_input, reserved_marker, depth_limit };

// Maps and arrays at this nesting level or deeper are refused; the outermost
// value is level 1.
inline constexpr int kDepthLimit = 1024;

class Cursor {
 public:
  Cursor(const unsigned char* begin, const unsigned char* end) : pos_(begin), end_(end) {}

  const unsigned char* position() const { return pos_; }
  void seek(const unsigned char* position) { pos_ = position; }
  std::size_t remaining() const { return static_cast<std::size_t>(end_ - pos_); }

  // Reads the header of the next value. The one-byte forms that make up most
  // of a relay message (short keys and texts, small numbers) stay inline.
  [[gnu::always_inline]] Status next(Value& out) {
    if (pos_ == end_)
      return Status::end_of_input;
    const unsigned marker = *pos_;
    if (marker <= 0x7f) {
      ++pos_;
      out.type = Type::uint;
      out.bits = marker;
      return Status::ok;
    }
    if ((marker & 0xe0) == 0xa0) {
      ++pos_;
      return payload(out, Type::str, marker & 0x1f);
    }
    return next_other(out);
  }

  Status next_other(Value& out) {
    const unsigned marker = *pos_++;
    if (marker >= 0xe0) {
      out.type = Type::sint;
      out.bits =
          static_cast<std::uint64_t>(static_cast<std::int64_t>(static_cast<std::int8_t>(marker)));
      return Status::ok;
    }
    if (marker <= 0x8f)
      return container(out, Type::map, marker & 0x0f);
    if (marker <= 0x9f)
      return container(out, Type::array, marker & 0x0f);
    if (marker <= 0xbf)
      return payload(out, Type::str, marker & 0x1f);
    switch (marker) {
      case 0xc0:
        out.type = Type::nil;
        return Status::ok;
      case 0xc2:
      case 0xc3:
        out.type = Type::boolean;
        out.bits = marker == 0xc3;
        return Status::ok;
      case 0xc4:
        return sized_payload<1>(out, Type::bin);
      case 0xc5:
        return sized_payload<2>(out, Type::bin);
      case 0xc6:
        return sized_payload<4>(out, Type::bin);
      case 0xc7:
        return ext<1>(out);
      case 0xc8:
        return ext<2>(out);
      case 0xc9:
        return ext<4>(out);
      case 0xca: {
        std::uint32_t bits = 0;
        if (!big_endian<4>(bits))
          return Status::end_of_input;
        const auto value = std::bit_cast<float>(bits);
        out.type = Type::float32;
        out.bits = std::bit_cast<std::uint64_t>(static_cast<double>(value));
        return Status::ok;
      }
      case 0xcb: {
        std::uint64_t bits = 0;
        if (!big_endian<8>(bits))
          return Status::end_of_input;
        out.bits = bits;
        out.type = Type::float64;
        return Status::ok;
      }
      case 0xcc:
        return unsigned_int<1>(out);
      case 0xcd:
        return unsigned_int<2>(out);
      case 0xce:
        return unsigned_int<4>(out);
      case 0xcf:
        return unsigned_int<8>(out);
      case 0xd0:
        return signed_int<1, std::int8_t>(out);
      case 0xd1:
        return signed_int<2, std::int16_t>(out);
      case 0xd2:
        return signed_int<4, std::int32_t>(out);
      case 0xd3:
        return signed_int<8, std::int64_t>(out);
      case 0xd4:
        return payload(out, Type::ext, 1 + 1);
      case 0xd5:
        return payload(out, Type::ext, 1 + 2);
      case 0xd6:
        return payload(out, Type::ext, 1 + 4);
      case 0xd7:
        return payload(out, Type::ext, 1 + 8);
      case 0xd8:
        return payload(out, Type::ext, 1 + 16);
      case 0xd9:
        return sized_payload<1>(out, Type::str);
      case 0xda:
        return sized_payload<2>(out, Type::str);
      case 0xdb:
        return sized_payload<4>(out, Type::str);
      case 0xdc:
        return sized_container<2>(out, Type::array);
      case 0xdd:
        return sized_container<4>(out, Type::array);
      case 0xde:
        return sized_container<2>(out, Type::map);
      case 0xdf:
        return sized_container<4>(out, Type::map);
      default:  // 0xc1, the one marker MessagePack never uses
        return Status::reserved_marker;
    }
  }

  // The skips are out of line: unknown keys are rare, and inlining them
  // into the decoder's flattened loops only makes those loops larger.
  //
  // Steps over everything inside `header` (a value whose header was just
  // read) when it is a map or an array standing at nesting level
  // `parent_level + 1`. Iterative, so hostile nesting cannot exhaust the
  // stack; the nesting limit holds here as everywhere else.
  [[gnu::noinline]] Status skip_contents(const Value& header, int parent_level) {
    if (header.type != Type::array && header.type != Type::map)
      return Status::ok;
    const int first_level = parent_level + 1;
    if (first_level >= kDepthLimit)
      return Status::depth_limit;
    // Values still to read in each open container, innermost last.
    std::array<std::uint64_t, kDepthLimit> pending;
    int open = 1;
    pending[0] = items(header);
    while (open > 0) {
      if (pending[open - 1] == 0) {
        --open;
        continue;
      }
      --pending[open - 1];
      Value value;
      if (const Status status = next(value); status != Status::ok)
        return status;
      if (value.type == Type::array || value.type == Type::map) {
        if (first_level + open >= kDepthLimit)
          return Status::depth_limit;
        pending[open++] = items(value);
      }
    }
    return Status::ok;
  }

  // Steps over the next value and everything inside it.
  [[gnu::noinline]] Status skip(int parent_level) {
    Value value;
    if (const Status status = next(value); status != Status::ok)
      return status;
    return skip_contents(value, parent_level);
  }

 private:
  static std::uint64_t items(const Value& container) {
    return container.type == Type::map ? 2 * std::uint64_t{container.count} : container.count;
  }

  template <std::size_t N, class U>
  bool big_endian(U& out) {
    if (remaining() < N)
      return false;
    if constexpr (N == 1) {
      out = *pos_;
    } else {
      using Bits = std::conditional_t<N == 2, std::uint16_t,
                                      std::conditional_t<N == 4, std::uint32_t, std::uint64_t>>;
      Bits bits;
      std::memcpy(&bits, pos_, N);
      if constexpr (std::endian::native == std::endian::little)
        bits = byteswap(bits);
      out = static_cast<U>(bits);
    }
    pos_ += N;
    return true;
  }

  static std::uint16_t byteswap(std::uint16_t v) { return __builtin_bswap16(v); }
  static std::uint32_t byteswap(std::uint32_t v) { return __builtin_bswap32(v); }
  static std::uint64_t byteswap(std::uint64_t v) { return __builtin_bswap64(v); }

  template <std::size_t N>
  Status unsigned_int(Value& out) {
    std::uint64_t value = 0;
    if (!big_endian<N>(value))
      return Status::end_of_input;
    out.type = Type::uint;
    out.bits = value;
    return Status::ok;
  }

  template <std::size_t N, class S>
  Status signed_int(Value& out) {
    std::uint64_t bits = 0;
    if (!big_endian<N>(bits))
      return Status::end_of_input;
    out.type = Type::sint;
    out.bits = static_cast<std::uint64_t>(static_cast<std::int64_t>(static_cast<S>(bits)));
    return Status::ok;
  }

  Status payload(Value& out, Type type, std::uint64_t length) {
    if (remaining() < length)
      return Status::end_of_input;
    out.type = type;
    out.bytes = std::string_view(reinterpret_cast<const char*>(pos_), length);
    pos_ += length;
    return Status::ok;
  }

  template <std::size_t N>
  Status sized_payload(Value& out, Type type) {
    std::uint64_t length = 0;
    if (!big_endian<N>(length))
      return Status::end_of_input;
    return payload(out, type, length);
  }

  // The ext type byte travels with the payload; nothing here interprets it.
  template <std::size_t N>
  Status ext(Value& out) {
    std::uint64_t length = 0;
    if (!big_endian<N>(length))
      return Status::end_of_input;
    return payload(out, Type::ext, length + 1);
  }

  // Every element takes at least one byte, so a count larger than what is
  // left fails here, before anyone sizes anything by it.
  Status container(Value& out, Type type, std::uint32_t count) {
    const std::uint64_t min_bytes = type == Type::map ? 2 * std::uint64_t{count} : count;
    if (remaining() < min_bytes)
      return Status::end_of_input;
    out.type = type;
    out.count = count;
    return Status::ok;
  }

  template <std::size_t N>
  Status sized_container(Value& out, Type type) {
    std::uint32_t count = 0;
    if (!big_endian<N>(count))
      return Status::end_of_input;
    return container(out, type, count);
  }

  const unsigned char* pos_;
  const unsigned char* end_;
};

}  // namespace depthpane::feed::msgpack

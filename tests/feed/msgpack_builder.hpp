#pragma once

// Builds MessagePack test inputs: msgpack-cxx's packer for the ordinary
// formats, raw bytes where a test needs one exact encoding.

#include <bit>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <msgpack.hpp>
#include <span>
#include <string>
#include <utility>
#include <vector>

namespace depthpane::feed::testing {

using Packer = msgpack::packer<msgpack::sbuffer>;
using Piece = std::function<void(msgpack::sbuffer&)>;
using Fields = std::vector<std::pair<std::string, Piece>>;

inline Piece with_packer(std::function<void(Packer&)> write) {
  return [write = std::move(write)](msgpack::sbuffer& out) {
    Packer packer(out);
    write(packer);
  };
}

inline Piece raw(std::vector<std::uint8_t> bytes) {
  return [bytes = std::move(bytes)](msgpack::sbuffer& out) {
    out.write(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  };
}

inline Piece str(std::string text) {
  return with_packer([text = std::move(text)](Packer& p) {
    p.pack_str(static_cast<std::uint32_t>(text.size()));
    p.pack_str_body(text.data(), static_cast<std::uint32_t>(text.size()));
  });
}

inline Piece bin(std::string bytes) {
  return with_packer([bytes = std::move(bytes)](Packer& p) {
    p.pack_bin(static_cast<std::uint32_t>(bytes.size()));
    p.pack_bin_body(bytes.data(), static_cast<std::uint32_t>(bytes.size()));
  });
}

// Smallest integer format for the value, as the relay's encoder would pick.
inline Piece integer(std::int64_t value) {
  return with_packer([value](Packer& p) { p.pack_int64(value); });
}
inline Piece uinteger(std::uint64_t value) {
  return with_packer([value](Packer& p) { p.pack_uint64(value); });
}
inline Piece nil() {
  return with_packer([](Packer& p) { p.pack_nil(); });
}
inline Piece boolean(bool value) {
  return with_packer([value](Packer& p) { value ? p.pack_true() : p.pack_false(); });
}

// msgpack-cxx writes integral floats as integers; these always write a float.
inline Piece float64(double value) {
  const auto bits = std::bit_cast<std::uint64_t>(value);
  std::vector<std::uint8_t> bytes{0xcb};
  for (int shift = 56; shift >= 0; shift -= 8)
    bytes.push_back(static_cast<std::uint8_t>(bits >> shift));
  return raw(std::move(bytes));
}
inline Piece float32(float value) {
  const auto bits = std::bit_cast<std::uint32_t>(value);
  std::vector<std::uint8_t> bytes{0xca};
  for (int shift = 24; shift >= 0; shift -= 8)
    bytes.push_back(static_cast<std::uint8_t>(bits >> shift));
  return raw(std::move(bytes));
}

inline Piece map(Fields fields) {
  return [fields = std::move(fields)](msgpack::sbuffer& out) {
    Packer(out).pack_map(static_cast<std::uint32_t>(fields.size()));
    for (const auto& [key, value] : fields) {
      str(key)(out);
      value(out);
    }
  };
}

inline Piece array(std::vector<Piece> items) {
  return [items = std::move(items)](msgpack::sbuffer& out) {
    Packer(out).pack_array(static_cast<std::uint32_t>(items.size()));
    for (const auto& item : items)
      item(out);
  };
}

// Pieces one after another, e.g. a map header followed by hand-made entries.
inline Piece sequence(std::vector<Piece> pieces) {
  return [pieces = std::move(pieces)](msgpack::sbuffer& out) {
    for (const auto& piece : pieces)
      piece(out);
  };
}

// `depth` arrays, each holding the next, around `innermost`.
inline Piece nested_arrays(int depth, Piece innermost) {
  return [depth, innermost = std::move(innermost)](msgpack::sbuffer& out) {
    for (int i = 0; i < depth; ++i)
      Packer(out).pack_array(1);
    innermost(out);
  };
}

inline std::vector<std::byte> bytes_of(const Piece& piece) {
  msgpack::sbuffer out;
  piece(out);
  const auto* data = reinterpret_cast<const std::byte*>(out.data());
  return std::vector<std::byte>(data, data + out.size());
}

// Replaces the value of `key` (or appends it).
inline Fields with(Fields fields, const std::string& key, Piece value) {
  for (auto& field : fields) {
    if (field.first == key) {
      field.second = std::move(value);
      return fields;
    }
  }
  fields.emplace_back(key, std::move(value));
  return fields;
}

// Appends `key` even when it is there already.
inline Fields plus(Fields fields, const std::string& key, Piece value) {
  fields.emplace_back(key, std::move(value));
  return fields;
}

inline Fields without(Fields fields, const std::string& key) {
  std::erase_if(fields, [&](const auto& field) { return field.first == key; });
  return fields;
}

}  // namespace depthpane::feed::testing

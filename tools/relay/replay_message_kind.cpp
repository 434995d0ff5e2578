#include "relay/replay_message_kind.hpp"

#include <cstddef>
#include <nlohmann/json.hpp>

namespace depthpane::relay {
namespace {

// Reads MessagePack values one after the other, checking that they are
// whole; nested containers are skipped by counting the values they still
// hold, never by recursion.
class MessagePackSkim {
 public:
  explicit MessagePackSkim(std::string_view bytes) : bytes_(bytes) {}

  // The entry count of the map that starts here, which is then entered.
  std::optional<std::uint64_t> map_header() {
    const auto lead = byte();
    if (!lead)
      return std::nullopt;
    if ((*lead & 0xf0) == 0x80)
      return *lead & 0x0f;
    if (*lead == 0xde)
      return number(2);
    if (*lead == 0xdf)
      return number(4);
    return std::nullopt;
  }

  // A string value, when one starts here; the position does not move otherwise.
  std::optional<std::string_view> string() {
    const std::size_t start = position_;
    const auto lead = byte();
    std::optional<std::uint64_t> length;
    if (lead && (*lead & 0xe0) == 0xa0)
      length = *lead & 0x1f;
    else if (lead && *lead >= 0xd9 && *lead <= 0xdb)
      length = number(std::size_t{1} << (*lead - 0xd9));
    if (length && *length <= left()) {
      const auto text = bytes_.substr(position_, static_cast<std::size_t>(*length));
      position_ += text.size();
      return text;
    }
    position_ = start;
    return std::nullopt;
  }

  // A non-negative integer value, when one starts here; the position does
  // not move otherwise.
  std::optional<std::uint64_t> unsigned_integer() {
    const std::size_t start = position_;
    const auto lead = byte();
    std::optional<std::uint64_t> value;
    if (lead && *lead <= 0x7f)
      value = *lead;
    else if (lead && *lead >= 0xcc && *lead <= 0xcf)
      value = number(std::size_t{1} << (*lead - 0xcc));
    else if (lead && *lead >= 0xd0 && *lead <= 0xd3) {
      // Signed formats holding a value of zero or more count as well.
      const std::size_t width = std::size_t{1} << (*lead - 0xd0);
      const auto raw = number(width);
      if (raw && (*raw >> (8 * width - 1)) == 0)
        value = raw;
    }
    if (!value)
      position_ = start;
    return value;
  }

  // Skips `count` whole values; false when the bytes end inside one or hold
  // something that is not MessagePack.
  bool skip(std::uint64_t count) {
    while (count > 0) {
      // Every value takes at least one byte: a count beyond the bytes left
      // cannot be met.
      if (count > left())
        return false;
      --count;
      const auto lead = byte();
      std::optional<std::uint64_t> payload = 0;
      std::uint64_t children = 0;
      if (*lead <= 0x7f || *lead >= 0xe0 || (*lead >= 0xc0 && *lead <= 0xc3 && *lead != 0xc1)) {
        // fixint, nil, false, true
      } else if ((*lead & 0xf0) == 0x80) {
        children = 2u * (*lead & 0x0fu);
      } else if ((*lead & 0xf0) == 0x90) {
        children = *lead & 0x0fu;
      } else if ((*lead & 0xe0) == 0xa0) {
        payload = *lead & 0x1fu;
      } else if (*lead >= 0xc4 && *lead <= 0xc6) {  // bin 8, 16, 32
        payload = number(std::size_t{1} << (*lead - 0xc4));
      } else if (*lead >= 0xc7 && *lead <= 0xc9) {  // ext 8, 16, 32: length, type, data
        payload = number(std::size_t{1} << (*lead - 0xc7));
        if (payload)
          *payload += 1;
      } else if (*lead == 0xca || *lead == 0xcb) {  // float 32, 64
        payload = *lead == 0xca ? 4 : 8;
      } else if (*lead >= 0xcc && *lead <= 0xd3) {  // uint and int 8 to 64
        payload = std::uint64_t{1} << ((*lead - 0xcc) % 4);
      } else if (*lead >= 0xd4 && *lead <= 0xd8) {  // fixext 1 to 16: type, data
        payload = 1 + (std::uint64_t{1} << (*lead - 0xd4));
      } else if (*lead >= 0xd9 && *lead <= 0xdb) {  // str 8, 16, 32
        payload = number(std::size_t{1} << (*lead - 0xd9));
      } else if (*lead == 0xdc || *lead == 0xdd) {  // array 16, 32
        const auto n = number(*lead == 0xdc ? 2 : 4);
        payload = n ? std::optional<std::uint64_t>(0) : std::nullopt;
        children = n.value_or(0);
      } else if (*lead == 0xde || *lead == 0xdf) {  // map 16, 32
        const auto n = number(*lead == 0xde ? 2 : 4);
        payload = n ? std::optional<std::uint64_t>(0) : std::nullopt;
        children = 2 * n.value_or(0);
      } else {
        return false;  // 0xc1, never used
      }
      if (!payload || *payload > left())
        return false;
      position_ += static_cast<std::size_t>(*payload);
      count += children;
    }
    return true;
  }

 private:
  std::size_t left() const { return bytes_.size() - position_; }

  std::optional<unsigned char> byte() {
    if (left() == 0)
      return std::nullopt;
    return static_cast<unsigned char>(bytes_[position_++]);
  }

  // A big-endian unsigned number of `width` bytes.
  std::optional<std::uint64_t> number(std::size_t width) {
    if (left() < width)
      return std::nullopt;
    std::uint64_t value = 0;
    for (std::size_t i = 0; i < width; ++i)
      value = (value << 8) | static_cast<unsigned char>(bytes_[position_++]);
    return value;
  }

  std::string_view bytes_;
  std::size_t position_ = 0;
};

// Follows the parse to the `type` member of the top-level object; keeps
// nothing else.
class LuldTypeFinder : public nlohmann::json_sax<nlohmann::json> {
 public:
  std::optional<std::string> type;
  bool object = false;

  bool null() override { return value(); }
  bool boolean(bool) override { return value(); }
  bool number_integer(number_integer_t) override { return value(); }
  bool number_unsigned(number_unsigned_t) override { return value(); }
  bool number_float(number_float_t, const string_t&) override { return value(); }
  bool string(string_t& text) override {
    if (depth_ == 1 && at_type_)
      type = text;
    return value();
  }
  bool binary(binary_t&) override { return value(); }
  bool start_object(std::size_t) override {
    object = object || depth_ == 0;
    value();
    ++depth_;
    return true;
  }
  bool key(string_t& name) override {
    at_type_ = depth_ == 1 && name == "type";
    // A later "type" that is not a string hides an earlier one.
    if (at_type_)
      type.reset();
    return true;
  }
  bool end_object() override {
    --depth_;
    return true;
  }
  bool start_array(std::size_t) override {
    value();
    ++depth_;
    return true;
  }
  bool end_array() override {
    --depth_;
    return true;
  }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override {
    return false;
  }

 private:
  bool value() {
    at_type_ = false;
    return true;
  }

  std::size_t depth_ = 0;
  bool at_type_ = false;
};

}  // namespace

L2Fields read_l2_fields(std::string_view message) {
  MessagePackSkim skim(message);
  const auto entries = skim.map_header();
  if (!entries)
    return {};
  L2Fields fields;
  for (std::uint64_t i = 0; i < *entries; ++i) {
    const auto key = skim.string();
    if (!key && !skim.skip(1))
      return {};
    if (key == "type") {
      if (auto type = skim.string()) {
        fields.type = type;
        continue;
      }
    } else if (key == "seq") {
      if (auto seq = skim.unsigned_integer()) {
        fields.seq = seq;
        continue;
      }
    }
    if (!skim.skip(1))
      return {};
  }
  return fields;
}

std::optional<std::string> read_luld_type(std::string_view text) {
  LuldTypeFinder finder;
  if (!nlohmann::json::sax_parse(text, &finder) || !finder.object)
    return std::nullopt;
  return finder.type;
}

}  // namespace depthpane::relay

#include "feed/decode.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <cstdint>
#include <cstring>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "feed/msgpack_cursor.hpp"
#include "feed/utf8.hpp"

namespace depthpane::feed {
namespace {

using msgpack::Cursor;
using msgpack::Status;
using msgpack::Type;
using msgpack::Value;

// A failure is kept as plain data while decoding runs and becomes text only
// once, when it is reported: the success path never builds a string.
enum class Problem : std::uint8_t {
  read,
  missing_field,
  duplicate_field,
  unknown_variant,
  invalid_type,
  invalid_value,
  invalid_length,
};

struct Failure {
  Problem problem = Problem::read;
  Status status = Status::ok;
  std::string_view name;      // field or variant name
  Value value;                // the offending value
  std::string_view expected;  // what was wanted instead
  std::uint32_t count = 0;    // element count of a bad snapshot entry
};

constexpr std::array<std::string_view, std::variant_size_v<L2Message>> kKindNames = {
    "depth", "trade", "rt_volume", "contract_info", "snapshot", "depth_status"};
constexpr std::string_view kExpectedKinds =
    "one of `depth`, `trade`, `rt_volume`, `contract_info`, `snapshot`, `depth_status`";

// Top-level fields stand inside the outermost map (level 1); snapshot lists
// at level 2 hold entries at level 3.
constexpr int kBodyLevel = 1;
constexpr int kEntryLevel = 3;

// The smallest valid snapshot entry: fixarray, fixint, empty fixstr, fixint,
// fixint. No list can hold more entries than its remaining bytes allow.
constexpr std::size_t kMinEntryBytes = 5;

bool is_text(const Value& value) {
  return value.type == Type::str || value.type == Type::bin;
}

class Reader {
 public:
  explicit Reader(Cursor& cursor) : cursor_(cursor) {}

  Cursor& cursor() { return cursor_; }
  const Failure& failure() const { return *failure_; }

  [[gnu::always_inline]] bool next(Value& value) { return check(cursor_.next(value)); }
  bool skip(int parent_level) { return check(cursor_.skip(parent_level)); }
  bool skip_contents(const Value& header, int parent_level) {
    return check(cursor_.skip_contents(header, parent_level));
  }

  bool seq(std::uint64_t& out) {
    Value value;
    if (!next(value))
      return false;
    if (value.type == Type::uint) {
      out = value.uint();
      return true;
    }
    if (value.type == Type::sint) {
      if (value.sint() < 0)
        return invalid_value(value, "u64");
      out = static_cast<std::uint64_t>(value.sint());
      return true;
    }
    return invalid_type(value, "u64");
  }

  template <class Int>
  bool integer(Int& out, std::string_view expected) {
    Value value;
    if (!next(value))
      return false;
    if (value.type == Type::uint) {
      if (value.uint() > static_cast<std::uint64_t>(std::numeric_limits<Int>::max()))
        return invalid_value(value, expected);
      out = static_cast<Int>(value.uint());
      return true;
    }
    if (value.type == Type::sint) {
      if (value.sint() < std::numeric_limits<Int>::min() ||
          value.sint() > std::numeric_limits<Int>::max())
        return invalid_value(value, expected);
      out = static_cast<Int>(value.sint());
      return true;
    }
    return invalid_type(value, expected);
  }
  bool int32(std::int32_t& out) { return integer(out, "i32"); }
  bool int64(std::int64_t& out) { return integer(out, "i64"); }

  bool number(double& out) {
    Value value;
    if (!next(value))
      return false;
    switch (value.type) {
      case Type::uint:
        out = static_cast<double>(value.uint());
        return true;
      case Type::sint:
        out = static_cast<double>(value.sint());
        return true;
      case Type::float32:
      case Type::float64:
        out = value.number();
        return true;
      default:
        return invalid_type(value, "f64");
    }
  }

  bool text(std::string& out) {
    Value value;
    if (!next(value))
      return false;
    if (!is_text(value))
      return invalid_type(value, "a string");
    if (!is_valid_utf8(value.bytes))
      return invalid_value(value, "a UTF-8 string");
    // Each field is read into a fresh string; append is the cheapest way in.
    out.append(value.bytes);
    return true;
  }

  bool entries(std::vector<SnapshotEntry>& out);

  // Failures are rare: the recorders stay out of line so that the flattened
  // decoding loops stay small.
  [[gnu::noinline]] bool read_failure(Status status) {
    failure_.emplace();
    failure_->status = status;
    return false;
  }
  bool missing(std::string_view field) { return named(Problem::missing_field, field); }
  bool duplicate(std::string_view field) { return named(Problem::duplicate_field, field); }
  bool unknown_variant(std::string_view name) { return named(Problem::unknown_variant, name); }
  bool invalid_type(const Value& value, std::string_view expected) {
    return with_value(Problem::invalid_type, value, expected);
  }
  bool invalid_value(const Value& value, std::string_view expected) {
    return with_value(Problem::invalid_value, value, expected);
  }
  [[gnu::noinline]] bool invalid_length(std::uint32_t count, std::string_view expected) {
    failure_.emplace();
    failure_->problem = Problem::invalid_length;
    failure_->count = count;
    failure_->expected = expected;
    return false;
  }

 private:
  bool check(Status status) { return status == Status::ok || read_failure(status); }

  [[gnu::noinline]] bool named(Problem problem, std::string_view name) {
    failure_.emplace();
    failure_->problem = problem;
    failure_->name = name;
    return false;
  }

  [[gnu::noinline]] bool with_value(Problem problem, const Value& value,
                                    std::string_view expected) {
    failure_.emplace();
    failure_->problem = problem;
    failure_->value = value;
    failure_->expected = expected;
    return false;
  }

  bool entry(SnapshotEntry& out);

  Cursor& cursor_;
  // Set by the first failure that stops a read; left unset (and unwritten)
  // on the success path.
  std::optional<Failure> failure_;
};

// Field tables: each kind lists its fields once, with the key, whether it
// must be present and the member it fills. A field's index is its bit in the
// set of fields seen so far.
template <class M, class T>
struct FieldOf {
  std::string_view name;
  bool required;
  T M::*member;
};

template <class M, class T>
constexpr FieldOf<M, T> required_field(std::string_view name, T M::*member) {
  return {name, true, member};
}
template <class M, class T>
constexpr FieldOf<M, T> optional_field(std::string_view name, T M::*member) {
  return {name, false, member};
}

template <class M>
struct Schema;

template <>
struct Schema<DepthMessage> {
  static constexpr auto fields = std::tuple{required_field("symbol", &DepthMessage::symbol),
                                            required_field("position", &DepthMessage::position),
                                            required_field("operation", &DepthMessage::operation),
                                            required_field("side", &DepthMessage::side),
                                            required_field("price", &DepthMessage::price),
                                            required_field("size", &DepthMessage::size),
                                            optional_field("exchange", &DepthMessage::exchange)};
};

template <>
struct Schema<TradeMessage> {
  static constexpr auto fields = std::tuple{
      required_field("symbol", &TradeMessage::symbol), required_field("time", &TradeMessage::time),
      required_field("price", &TradeMessage::price), required_field("size", &TradeMessage::size),
      optional_field("exchange", &TradeMessage::exchange)};
};

template <>
struct Schema<RtVolumeMessage> {
  static constexpr auto fields =
      std::tuple{required_field("symbol", &RtVolumeMessage::symbol),
                 required_field("total_volume", &RtVolumeMessage::total_volume),
                 required_field("vwap", &RtVolumeMessage::vwap)};
};

template <>
struct Schema<ContractInfoMessage> {
  static constexpr auto fields =
      std::tuple{required_field("symbol", &ContractInfoMessage::symbol),
                 required_field("long_name", &ContractInfoMessage::long_name),
                 required_field("industry", &ContractInfoMessage::industry),
                 required_field("category", &ContractInfoMessage::category)};
};

template <>
struct Schema<SnapshotMessage> {
  static constexpr auto fields = std::tuple{required_field("symbol", &SnapshotMessage::symbol),
                                            required_field("bids", &SnapshotMessage::bids),
                                            required_field("asks", &SnapshotMessage::asks)};
};

template <>
struct Schema<DepthStatusMessage> {
  static constexpr auto fields =
      std::tuple{required_field("symbol", &DepthStatusMessage::symbol),
                 required_field("message", &DepthStatusMessage::message)};
};

template <>
struct Schema<SnapshotEntry> {
  static constexpr auto fields = std::tuple{required_field("position", &SnapshotEntry::position),
                                            required_field("side", &SnapshotEntry::side),
                                            required_field("price", &SnapshotEntry::price),
                                            required_field("size", &SnapshotEntry::size),
                                            optional_field("exchange", &SnapshotEntry::exchange)};
};

template <class M>
constexpr std::size_t kFieldCount = std::tuple_size_v<std::decay_t<decltype(Schema<M>::fields)>>;

// The keys of a kind and whether each must be present, by index.
struct Field {
  std::string_view name;
  bool required;
};
template <class M>
constexpr auto kFields = []<std::size_t... I>(std::index_sequence<I...>) {
  return std::array<Field, sizeof...(I)>{
      Field{std::get<I>(Schema<M>::fields).name, std::get<I>(Schema<M>::fields).required}...};
}
(std::make_index_sequence<kFieldCount<M>>());

// How a value is read follows from the member's type.
[[gnu::always_inline]] inline bool read_value(Reader& r, std::string& out) {
  return r.text(out);
}
[[gnu::always_inline]] inline bool read_value(Reader& r, std::int32_t& out) {
  return r.int32(out);
}
[[gnu::always_inline]] inline bool read_value(Reader& r, std::int64_t& out) {
  return r.int64(out);
}
[[gnu::always_inline]] inline bool read_value(Reader& r, double& out) {
  return r.number(out);
}
[[gnu::always_inline]] inline bool read_value(Reader& r, std::vector<SnapshotEntry>& out) {
  return r.entries(out);
}

template <std::size_t I, class M>
[[gnu::always_inline]] inline bool read_nth(M& m, Reader& r) {
  return read_value(r, m.*std::get<I>(Schema<M>::fields).member);
}

constexpr std::size_t kMostFields = 7;

// Reads field `index` (one the kind has) into `m`. One switch serves every
// kind: a case beyond the kind's fields falls through to the last field, in
// `default`, so each kind compiles to a jump over its own fields with no
// range check. It is flattened into the loop that finds the key: one call per
// field costs more than the field.
template <class M>
[[gnu::flatten, gnu::always_inline]] inline bool read_field(M& m, std::size_t index, Reader& r) {
  constexpr std::size_t last = kFieldCount<M> - 1;
  static_assert(last < kMostFields);
  switch (index) {
    case 0:
      if constexpr (0 < last)
        return read_nth<0>(m, r);
      [[fallthrough]];
    case 1:
      if constexpr (1 < last)
        return read_nth<1>(m, r);
      [[fallthrough]];
    case 2:
      if constexpr (2 < last)
        return read_nth<2>(m, r);
      [[fallthrough]];
    case 3:
      if constexpr (3 < last)
        return read_nth<3>(m, r);
      [[fallthrough]];
    case 4:
      if constexpr (4 < last)
        return read_nth<4>(m, r);
      [[fallthrough]];
    case 5:
      if constexpr (5 < last)
        return read_nth<5>(m, r);
      [[fallthrough]];
    default:
      return read_nth<last>(m, r);
  }
}

// Whether `key` reads `name`, a name whose length is known when this is
// inlined. Two overlapping word loads instead of the call to memcmp that GCC
// emits for lengths other than 1, 2, 4 and 8.
[[gnu::always_inline]] inline bool same_name(std::string_view key, std::string_view name) {
  if (key.size() != name.size())
    return false;
  const std::size_t n = name.size();
  const auto words_equal = [&]<class Word>(Word) {
    Word a_first, b_first, a_last, b_last;
    std::memcpy(&a_first, key.data(), sizeof(Word));
    std::memcpy(&b_first, name.data(), sizeof(Word));
    std::memcpy(&a_last, key.data() + n - sizeof(Word), sizeof(Word));
    std::memcpy(&b_last, name.data() + n - sizeof(Word), sizeof(Word));
    return a_first == b_first && a_last == b_last;
  };
  if (n >= 4 && n <= 8)
    return words_equal(std::uint32_t{});
  if (n > 8 && n <= 16)
    return words_equal(std::uint64_t{});
  return key == name;
}

// The index of the field named `key`, or the field count. Unrolled so that
// every comparison is against a name of known length.
template <class M, std::size_t... I>
std::size_t find_field(std::string_view key, std::index_sequence<I...>) {
  constexpr auto& fields = kFields<M>;
  std::size_t found = fields.size();
  static_cast<void>(((same_name(key, fields[I].name) ? (found = I, true) : false) || ...));
  return found;
}

// The fields of one map converted so far, by index, and the field expected
// next. The relay writes the fields of a kind in one fixed order, so the key
// of the successor of the last field is tried first (take_expected_key).
struct FieldsSeen {
  unsigned mask = 0;
  std::size_t expected = 0;
};

// Reads the value of field `index` into `m`; a field met twice fails.
template <class M>
[[gnu::always_inline]] inline bool convert_known(M& m, FieldsSeen& seen, std::size_t index,
                                                 Reader& r) {
  const unsigned bit = 1u << index;
  if (seen.mask & bit)
    return r.duplicate(kFields<M>[index].name);
  seen.mask |= bit;
  seen.expected = index + 1;
  return read_field(m, index, r);
}

// Reads the value of `key` into its field of `m`, or steps over it when `m`
// has no such field.
template <class M>
bool convert_field(M& m, FieldsSeen& seen, std::string_view key, Reader& r, int parent_level) {
  constexpr auto& fields = kFields<M>;
  const std::size_t index = find_field<M>(key, std::make_index_sequence<fields.size()>());
  if (index == fields.size())
    return r.skip(parent_level);
  return convert_known(m, seen, index, r);
}

// Steps over the next bytes when they are `name` written as a fixstr, the
// form the relay gives its keys. False, with nothing consumed, otherwise.
[[gnu::always_inline]] inline bool take_fixstr(Cursor& c, std::string_view name) {
  const std::size_t n = name.size();
  const unsigned char* const at = c.position();
  if (c.remaining() <= n || *at != (0xa0 | n))
    return false;
  if (!same_name(std::string_view(reinterpret_cast<const char*>(at + 1), n), name))
    return false;
  c.seek(at + 1 + n);
  return true;
}

// Steps over the key of the field expected next when that is what follows:
// the common case then costs one comparison and no key decoding.
template <class M, std::size_t... I>
[[gnu::always_inline]] inline bool take_expected_key(Cursor& c, const FieldsSeen& seen,
                                                     std::index_sequence<I...>) {
  return ((seen.expected == I && take_fixstr(c, kFields<M>[I].name)) || ...);
}
template <class M>
[[gnu::always_inline]] inline bool take_expected_key(Cursor& c, const FieldsSeen& seen) {
  return take_expected_key<M>(c, seen, std::make_index_sequence<kFieldCount<M>>());
}

template <class M>
constexpr unsigned required_mask() {
  unsigned mask = 0;
  for (std::size_t i = 0; i < kFieldCount<M>; ++i)
    mask |= kFields<M>[i].required ? 1u << i : 0u;
  return mask;
}

template <class M>
bool check_required(FieldsSeen seen, Reader& r) {
  constexpr unsigned required = required_mask<M>();
  if ((seen.mask & required) == required)
    return true;
  const auto& fields = kFields<M>;
  for (std::size_t i = 0; i < fields.size(); ++i) {
    if (fields[i].required && !(seen.mask & (1u << i)))
      return r.missing(fields[i].name);
  }
  return true;
}

// Map keys that are neither str nor bin cannot name a field: the entry is
// stepped over like any unknown key.
bool skip_entry_with_odd_key(const Value& key, Reader& r, int parent_level) {
  return r.skip_contents(key, parent_level) && r.skip(parent_level);
}

bool Reader::entries(std::vector<SnapshotEntry>& out) {
  Value list;
  if (!next(list))
    return false;
  if (list.type != Type::array)
    return invalid_type(list, "an array");
  out.reserve(std::min<std::size_t>(list.count, cursor_.remaining() / kMinEntryBytes));
  for (std::uint32_t i = 0; i < list.count; ++i) {
    if (!entry(out.emplace_back()))
      return false;
  }
  return true;
}

[[gnu::flatten]] bool Reader::entry(SnapshotEntry& out) {
  Value header;
  if (!next(header))
    return false;
  if (header.type == Type::array) {
    if (header.count < 4)
      return invalid_length(header.count, "struct SnapshotEntry with 5 elements");
    if (header.count > 5)
      return invalid_length(header.count, "fewer elements in array");
    return int32(out.position) && text(out.side) && number(out.price) && int64(out.size) &&
           (header.count == 4 || text(out.exchange));
  }
  if (header.type != Type::map)
    return invalid_type(header, "struct SnapshotEntry");
  FieldsSeen seen;
  for (std::uint32_t i = 0; i < header.count; ++i) {
    if (take_expected_key<SnapshotEntry>(cursor_, seen)) {
      if (!convert_known(out, seen, seen.expected, *this))
        return false;
      continue;
    }
    Value key;
    if (!next(key))
      return false;
    const bool ok = is_text(key) ? convert_field(out, seen, key.bytes, *this, kEntryLevel)
                                 : skip_entry_with_odd_key(key, *this, kEntryLevel);
    if (!ok)
      return false;
  }
  return check_required<SnapshotEntry>(seen, *this);
}

// Emplaces the kind numbered `kind` in `message` and hands it to `use`.
template <class F, std::size_t... I>
bool with_kind(std::size_t kind, L2Message& message, F&& use, std::index_sequence<I...>) {
  // A fresh envelope already holds the first kind: no need to replace it.
  const auto alternative =
      [&message]<std::size_t K>(
          std::integral_constant<std::size_t, K>) -> std::variant_alternative_t<K, L2Message>& {
    if (message.index() == K)
      return std::get<K>(message);
    return message.emplace<K>();
  };
  bool result = false;
  static_cast<void>(
      ((kind == I ? (result = use(alternative(std::integral_constant<std::size_t, I>())), true)
                  : false) ||
       ...));
  return result;
}
template <class F>
bool with_kind(std::size_t kind, L2Message& message, F&& use) {
  return with_kind(kind, message, std::forward<F>(use),
                   std::make_index_sequence<std::variant_size_v<L2Message>>());
}

// Like find_field, for the kind names.
template <std::size_t... I>
std::size_t find_kind(std::string_view name, std::index_sequence<I...>) {
  std::size_t found = kKindNames.size();
  static_cast<void>(((same_name(name, kKindNames[I]) ? (found = I, true) : false) || ...));
  return found;
}

// Reads the value of the first `type` key. False with a failure in `r` when
// it names no kind; `final` tells whether that failure ends decoding at once
// (the bytes themselves are broken) or only once the whole map is read.
std::optional<std::size_t> read_kind(Reader& r, bool& final) {
  Value value;
  final = true;
  if (!r.next(value))
    return std::nullopt;
  final = false;
  if (is_text(value)) {
    if (!is_valid_utf8(value.bytes)) {
      r.invalid_value(value, "a UTF-8 string");
      return std::nullopt;
    }
    const std::size_t kind = find_kind(value.bytes, std::make_index_sequence<kKindNames.size()>());
    if (kind == kKindNames.size()) {
      r.unknown_variant(value.bytes);
      return std::nullopt;
    }
    return kind;
  }
  // Only the unsigned formats count as a kind number.
  if (value.type == Type::uint) {
    if (value.uint() < kKindNames.size())
      return static_cast<std::size_t>(value.uint());
    r.invalid_value(value, "variant index 0 <= i < 6");
    return std::nullopt;
  }
  if (!r.skip_contents(value, kBodyLevel)) {
    final = true;  // broken bytes inside the value: that is what gets reported
    return std::nullopt;
  }
  r.invalid_type(value, "variant identifier");
  return std::nullopt;
}

// Error texts quote received bytes: keep control characters (and anything
// that is not UTF-8) out of log lines.
void append_escaped(std::string& out, std::string_view bytes) {
  const bool utf8 = is_valid_utf8(bytes);
  for (const char c : bytes) {
    const auto byte = static_cast<unsigned char>(c);
    if (c == '"' || c == '\\') {
      out += '\\';
      out += c;
    } else if (byte < 0x20 || byte == 0x7f || (byte >= 0x80 && !utf8)) {
      constexpr char kHex[] = "0123456789abcdef";
      out += "\\x";
      out += kHex[byte >> 4];
      out += kHex[byte & 0x0f];
    } else {
      out += c;
    }
  }
}

std::string describe_float(double value) {
  char buffer[32];
  const auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, value);
  std::string text(buffer, ec == std::errc{} ? end : buffer);
  if (text.find_first_of(".eni") == std::string::npos)
    text += ".0";
  return text;
}

std::string describe(const Value& value) {
  switch (value.type) {
    case Type::nil:
      return "nil";
    case Type::boolean:
      return value.boolean() ? "boolean `true`" : "boolean `false`";
    case Type::uint:
      return "integer `" + std::to_string(value.uint()) + "`";
    case Type::sint:
      return "integer `" + std::to_string(value.sint()) + "`";
    case Type::float32:
    case Type::float64:
      return "floating point `" + describe_float(value.number()) + "`";
    case Type::str: {
      std::string text = "string \"";
      append_escaped(text, value.bytes);
      return text + "\"";
    }
    case Type::bin:
      return "byte array";
    case Type::array:
      return "array";
    case Type::map:
      return "map";
    case Type::ext:
      return "extension value";
  }
  return "value";
}

std::string read_failure_text(Status status) {
  switch (status) {
    case Status::depth_limit:
      return "depth limit exceeded";
    case Status::reserved_marker:
      return "invalid MessagePack marker 0xc1";
    default:
      return "unexpected end of input";
  }
}

Error to_error(const Failure& failure) {
  switch (failure.problem) {
    case Problem::read:
      return Error{read_failure_text(failure.status)};
    case Problem::missing_field:
      return Error{"missing field `" + std::string(failure.name) + "`"};
    case Problem::duplicate_field:
      return Error{"duplicate field `" + std::string(failure.name) + "`"};
    case Problem::unknown_variant: {
      std::string text = "unknown variant `";
      append_escaped(text, failure.name);
      return Error{text + "`, expected " + std::string(kExpectedKinds)};
    }
    case Problem::invalid_type:
      return Error{"invalid type: " + describe(failure.value) + ", expected " +
                   std::string(failure.expected)};
    case Problem::invalid_value:
      return Error{"invalid value: " + describe(failure.value) + ", expected " +
                   std::string(failure.expected)};
    case Problem::invalid_length:
      return Error{"invalid length " + std::to_string(failure.count) + ", expected " +
                   std::string(failure.expected)};
  }
  return Error{"malformed message"};
}

// The state of decoding one top-level map.
struct Decoding {
  Decoding(Reader& reader, L2Envelope& out, const unsigned char* first, std::uint32_t count)
      : r(reader), envelope(out), body(first), entries(count) {}

  Reader& r;
  L2Envelope& envelope;
  const unsigned char* body;  // the first entry
  std::uint32_t entries;
  std::uint32_t next_entry = 0;
  bool have_seq = false;
  bool have_type = false;
  bool fields_before_type = false;
  bool converted = false;  // the first pass converted the body
  FieldsSeen seen;         // body fields converted so far
  std::optional<Failure> kind_failure;
  std::optional<Failure> field_failure;
};

// The first pass over the top-level map from entry `d.next_entry` on. It
// reads `seq`, finds `type` and checks the structure of everything
// (truncation, nesting). Body is void until the kind is known; once `type`
// is read ahead of every body field, as the relay sends it, the rest of the
// pass also converts the body into `*body`. A body failure found then is
// held back: a broken `seq`, trouble with `type` or broken bytes later in the
// map take precedence over it. False on a failure that ends decoding at once.
template <class Body>
bool body_pass(Decoding& d, Body& body);

template <class Body>
bool first_pass(Decoding& d, Body* body) {
  Reader& r = d.r;
  // Runs `convert` on the value of a body field. A failure is held back and
  // the value stepped over, so the rest of the map is still checked.
  const auto convert_body_field = [&](auto&& convert) {
    const unsigned char* const value_start = r.cursor().position();
    if (convert())
      return true;
    d.field_failure = r.failure();
    r.cursor().seek(value_start);
    return r.skip(kBodyLevel);
  };
  for (; d.next_entry < d.entries; ++d.next_entry) {
    if constexpr (!std::is_void_v<Body>) {
      if (!d.field_failure && take_expected_key<Body>(r.cursor(), d.seen)) {
        if (!convert_body_field([&] { return convert_known(*body, d.seen, d.seen.expected, r); }))
          return false;
        continue;
      }
    }
    Value key;
    if (!r.next(key))
      return false;
    if (!is_text(key)) {
      if (!skip_entry_with_odd_key(key, r, kBodyLevel))
        return false;
      continue;
    }
    if (key.bytes == "seq") {
      if (d.have_seq)
        return r.duplicate("seq");
      d.have_seq = true;
      if (!r.seq(d.envelope.seq))
        return false;
      continue;
    }
    if (key.bytes == "type") {
      if (d.have_type) {
        if (!d.kind_failure) {
          r.duplicate("type");
          d.kind_failure = r.failure();
        }
        if (!r.skip(kBodyLevel))
          return false;
        continue;
      }
      d.have_type = true;
      bool final = false;
      const std::optional<std::size_t> kind = read_kind(r, final);
      if (!kind) {
        if (final)
          return false;
        d.kind_failure = r.failure();
        continue;
      }
      if constexpr (std::is_void_v<Body>) {
        if (!d.fields_before_type) {
          ++d.next_entry;
          d.converted = true;
          return with_kind(*kind, d.envelope.message, [&](auto& m) { return body_pass(d, m); });
        }
        with_kind(*kind, d.envelope.message, [](auto&) { return true; });
      }
      continue;
    }
    if constexpr (!std::is_void_v<Body>) {
      if (!d.field_failure) {
        if (!convert_body_field(
                [&] { return convert_field(*body, d.seen, key.bytes, r, kBodyLevel); }))
          return false;
        continue;
      }
    } else {
      d.fields_before_type = d.fields_before_type || !d.have_type;
    }
    if (!r.skip(kBodyLevel))
      return false;
  }
  return true;
}

// The rest of the first pass once the kind is known, as the relay sends its
// messages: the one hot loop of decoding, compiled as a single function.
template <class Body>
[[gnu::flatten]] bool body_pass(Decoding& d, Body& body) {
  return first_pass(d, &body);
}

// Converts the body once the first pass has proved the structure sound and
// found the kind; only conversions can fail here.
template <class M>
bool second_pass(Decoding& d, M& body) {
  Reader& r = d.r;
  r.cursor().seek(d.body);
  for (std::uint32_t i = 0; i < d.entries; ++i) {
    Value key;
    if (!r.next(key))
      return false;
    bool ok;
    if (!is_text(key))
      ok = skip_entry_with_odd_key(key, r, kBodyLevel);
    else if (key.bytes == "seq" || key.bytes == "type")
      ok = r.skip(kBodyLevel);
    else
      ok = convert_field(body, d.seen, key.bytes, r, kBodyLevel);
    if (!ok)
      return false;
  }
  return true;
}

std::optional<Failure> decode_into(std::span<const std::byte> bytes, L2Envelope& envelope) {
  const auto* const begin = reinterpret_cast<const unsigned char*>(bytes.data());
  Cursor cursor(begin, begin + bytes.size());
  Reader r(cursor);

  Value top;
  if (!r.next(top))
    return r.failure();
  if (top.type != Type::map) {
    r.invalid_type(top, "a map");
    return r.failure();
  }
  Decoding d(r, envelope, cursor.position(), top.count);
  if (!first_pass<void>(d, nullptr))
    return r.failure();

  if (!d.have_seq) {
    r.missing("seq");
    return r.failure();
  }
  if (!d.have_type) {
    r.missing("type");
    return r.failure();
  }
  if (d.kind_failure)
    return d.kind_failure;
  if (d.field_failure)
    return d.field_failure;
  const bool complete = std::visit(
      [&](auto& m) {
        return (d.converted || second_pass(d, m)) &&
               check_required<std::decay_t<decltype(m)>>(d.seen, r);
      },
      envelope.message);
  if (!complete)
    return r.failure();
  return std::nullopt;
}

}  // namespace

Result<L2Envelope> decode_l2_message(std::span<const std::byte> bytes) {
  // Filled in place and returned by name: the envelope is not moved around.
  Result<L2Envelope> result{L2Envelope{}};
  if (const std::optional<Failure> failure = decode_into(bytes, result.value()))
    result = to_error(*failure);
  return result;
}

}  // namespace depthpane::feed

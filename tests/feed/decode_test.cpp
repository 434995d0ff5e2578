/*
 * Drives decode_l2_message with MessagePack bytes built on the spot and checks either the decoded
 * envelope or the exact error text. Each *_body() function returns the fields of one valid message
 * and has a partner returning the struct those fields must decode to, so the two must change
 * together. A case takes such a body, usually alters it, puts seq and type in front through
 * message(), and passes it to decode(), which serialises it and runs the decoder. Accepted and
 * rejected inputs sit in tables; the other tests loop over key orders, byte positions and input
 * lengths. No state passes between cases.
 */
#include "feed/decode.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "msgpack_builder.hpp"

namespace depthpane::feed {
namespace {

using namespace testing;

// The body fields of one valid message of each kind, and what they decode to.
Fields depth_body() {
  // The three integers differ (3, 1 and 200), so a decoder that stored one of them in another's
  // member would fail the comparison. Position comes before price here, and the case with two bad
  // fields relies on that order.
  return {{"symbol", str("AAPL")},  {"position", integer(3)},   {"operation", integer(1)},
          {"side", str("bid")},     {"price", float64(101.25)}, {"size", integer(200)},
          {"exchange", str("NSDQ")}};
}
DepthMessage depth_message() {
  // The values are positional, so they follow the order in which DepthMessage takes its members,
  // not the key names used in the body above.
  return {"AAPL", 3, 1, "bid", 101.25, 200, "NSDQ"};
}

Fields trade_body() {
  // The time travels as text and is expected back as the same text, milliseconds included; no test
  // here expects it to be parsed or normalised.
  return {{"symbol", str("AAPL")},
          {"time", str("2024-05-01 09:30:00.123")},
          {"price", float64(55.5)},
          {"size", integer(10)},
          {"exchange", str("ARCA")}};
}
TradeMessage trade_message() {
  return {"AAPL", "2024-05-01 09:30:00.123", 55.5, 10, "ARCA"};
}

Fields rt_volume_body() {
  // Both numbers are sent as floats, total_volume included, and the expected 123456.5 has a
  // fraction that would be lost if it passed through an integer.
  return {{"symbol", str("AAPL")}, {"total_volume", float64(123456.5)}, {"vwap", float64(101.5)}};
}
RtVolumeMessage rt_volume_message() {
  return {"AAPL", 123456.5, 101.5};
}

Fields contract_info_body() {
  return {{"symbol", str("AAPL")},
          {"long_name", str("Apple Inc.")},
          {"industry", str("Technology")},
          {"category", str("Computers")}};
}
ContractInfoMessage contract_info_message() {
  return {"AAPL", "Apple Inc.", "Technology", "Computers"};
}

// Builds a book entry in its map form, with named fields. The exchange key is written even when
// the string is empty, so a case about an absent exchange has to spell out its own map.
Piece entry_map(std::int32_t position, std::string side, double price, std::int64_t size,
                std::string exchange) {
  return map({{"position", integer(position)},
              {"side", str(std::move(side))},
              {"price", float64(price)},
              {"size", integer(size)},
              {"exchange", str(std::move(exchange))}});
}

Fields snapshot_body() {
  // Mixes the three entry shapes the decoder must take: a map, an array of four elements without
  // an exchange, and an array of five elements with one. Every case derived from this body
  // therefore also exercises the shapes it leaves untouched.
  return {{"symbol", str("AAPL")},
          {"bids", array({entry_map(0, "bid", 100.5, 300, "NSDQ"),
                          array({integer(1), str("bid"), float64(100.25), integer(100)})})},
          {"asks",
           array({array({integer(0), str("ask"), float64(100.75), integer(50), str("ARCA")})})}};
}
SnapshotMessage snapshot_message() {
  // The second bid was sent as a four-element array, so its exchange is expected to be an empty
  // string rather than an error.
  return {"AAPL",
          {{0, "bid", 100.5, 300, "NSDQ"}, {1, "bid", 100.25, 100, ""}},
          {{0, "ask", 100.75, 50, "ARCA"}}};
}

Fields depth_status_body() {
  // The body has a field called "message", which is unrelated to the message() helper and to the
  // envelope's member of the same name.
  return {{"symbol", str("AAPL")}, {"message", str("market depth restored")}};
}
DepthStatusMessage depth_status_message() {
  return {"AAPL", "market depth restored"};
}

// seq and type first, as the relay sends them.
Piece message(Piece seq, Piece type, Fields body) {
  // Only these two pieces are placed by the helper; nothing checks whether the body holds the same
  // keys. Cases rely on that to make duplicates: a body with its own "seq" yields a map with two
  // of them, and the helper's one comes first.
  Fields fields{{"seq", std::move(seq)}, {"type", std::move(type)}};
  // Appending keeps the body's order and any repeated keys, both of which matter to the cases
  // about field order and duplicates.
  fields.insert(fields.end(), body.begin(), body.end());
  return map(std::move(fields));
}
// Shorthand for cases that are not about the envelope. The fixed seq of 42 is what the accepted
// cases expect back, so changing it here means changing those tables too.
Piece message(const std::string& type, Fields body) {
  return message(uinteger(42), str(type), std::move(body));
}
// Gives a depth message in which one field has another value. For a key the body lacks, such as
// "ts", the field is added instead, and with "seq" or "type" that produces a duplicate, because
// message() has already written its own.
Piece depth_with(const std::string& key, Piece value) {
  return message("depth", with(depth_body(), key, std::move(value)));
}

Result<L2Envelope> decode(const Piece& input) {
  // The buffer lives only until this function returns, while callers go on reading the result.
  // Text in the envelope or in the error must therefore be owned by the result and not point into
  // the input.
  const auto bytes = bytes_of(input);
  return decode_l2_message(bytes);
}

// Works on its own copy, so the caller's fields keep their order. Applied to a body before
// message() is called, it leaves seq and type in front and reverses only what follows them.
Fields reversed(Fields fields) {
  std::reverse(fields.begin(), fields.end());
  return fields;
}

// One input that must decode, with the whole envelope expected from it. The name appears in the
// failure output through SCOPED_TRACE, and is the only way to tell which row of a table failed.
struct Accepted {
  std::string name;
  Piece input;
  std::uint64_t seq;
  L2Message message;
};

// Each row must decode to exactly the given seq and message. Equivalent wire forms of one value
// share one expected result, which is how the test shows that the form leaves no trace in the
// decoded struct.
TEST(DecodeL2Message, AcceptsEveryKindAndValueForm) {
  // The largest seq, 18446744073709551615, does not fit in a signed 64-bit integer, so a decoder
  // that went through int64 on the way would fail this row.
  const std::uint64_t max_seq = std::numeric_limits<std::uint64_t>::max();
  // A short name for the function, not a stored message; every depth() in the table builds a fresh
  // value.
  auto depth = depth_message;
  // Takes the standard depth message, applies one change to a copy and returns it. A row then
  // states only how its expected result differs from the usual one, for example a price of 101.0
  // when the input carries the integer 101.
  auto depth_where = [](auto change) {
    DepthMessage m = depth_message();
    change(m);
    return m;
  };
  // The raw() rows fix the MessagePack format byte: 0xd1, 0x01, 0x00 is an int16 holding 256, and
  // 0xff is the one-byte form of -1. The type numbers run from 0 for depth to 5 for depth_status.
  // A float32 0.1 must arrive as the double nearest to that float, about 0.100000001, not as 0.1.
  // In rows that write the map header by hand, pack_map() counts key and value pairs, so 11 covers
  // seq, type, seven body fields and two ignored pairs. Nesting counts the outer map: 1 + 1022
  // arrays gives 1023.
  const std::vector<Accepted> cases = {
      {"depth", message("depth", depth_body()), 42, depth()},
      {"trade", message("trade", trade_body()), 42, trade_message()},
      {"rt_volume", message("rt_volume", rt_volume_body()), 42, rt_volume_message()},
      {"contract_info", message("contract_info", contract_info_body()), 42,
       contract_info_message()},
      {"snapshot with map and array entries", message("snapshot", snapshot_body()), 42,
       snapshot_message()},
      {"depth_status", message("depth_status", depth_status_body()), 42, depth_status_message()},
      {"snapshot with empty lists",
       message("snapshot", {{"symbol", str("AAPL")}, {"bids", array({})}, {"asks", array({})}}), 42,
       SnapshotMessage{"AAPL", {}, {}}},
      {"depth without exchange", message("depth", without(depth_body(), "exchange")), 42,
       depth_where([](DepthMessage& m) { m.exchange.clear(); })},
      {"trade without exchange", message("trade", without(trade_body(), "exchange")), 42,
       TradeMessage{"AAPL", "2024-05-01 09:30:00.123", 55.5, 10, ""}},
      // seq
      {"seq 0", message(uinteger(0), str("depth"), depth_body()), 0, depth()},
      {"seq 2^64-1", message(uinteger(max_seq), str("depth"), depth_body()), max_seq, depth()},
      {"seq in a signed format",
       message(raw({0xd3, 0, 0, 0, 0, 0, 0, 0, 9}), str("depth"), depth_body()), 9, depth()},
      // type as a kind number, in every unsigned format
      {"type fixint 0", message(uinteger(42), raw({0x00}), depth_body()), 42, depth()},
      {"type uint8 1", message(uinteger(42), raw({0xcc, 0x01}), trade_body()), 42, trade_message()},
      {"type uint16 2", message(uinteger(42), raw({0xcd, 0x00, 0x02}), rt_volume_body()), 42,
       rt_volume_message()},
      {"type uint32 3", message(uinteger(42), raw({0xce, 0, 0, 0, 0x03}), contract_info_body()), 42,
       contract_info_message()},
      {"type uint64 4",
       message(uinteger(42), raw({0xcf, 0, 0, 0, 0, 0, 0, 0, 0x04}), snapshot_body()), 42,
       snapshot_message()},
      {"type fixint 5", message(uinteger(42), raw({0x05}), depth_status_body()), 42,
       depth_status_message()},
      {"type as bin", message(uinteger(42), bin("depth"), depth_body()), 42, depth()},
      // numbers
      {"integer price", depth_with("price", integer(101)), 42,
       depth_where([](DepthMessage& m) { m.price = 101.0; })},
      {"negative integer price", depth_with("price", integer(-5)), 42,
       depth_where([](DepthMessage& m) { m.price = -5.0; })},
      {"uint64 price", depth_with("price", raw({0xcf, 0, 0, 0, 0, 0, 0, 0, 7})), 42,
       depth_where([](DepthMessage& m) { m.price = 7.0; })},
      {"float32 price", depth_with("price", float32(1.5f)), 42,
       depth_where([](DepthMessage& m) { m.price = 1.5; })},
      {"float32 price widened, not rounded", depth_with("price", float32(0.1f)), 42,
       depth_where([](DepthMessage& m) { m.price = static_cast<double>(0.1f); })},
      // integers in every format that holds the value
      {"position int32 max", depth_with("position", integer(2147483647)), 42,
       depth_where([](DepthMessage& m) { m.position = 2147483647; })},
      {"position int32 min", depth_with("position", integer(-2147483648LL)), 42,
       depth_where([](DepthMessage& m) { m.position = std::numeric_limits<std::int32_t>::min(); })},
      {"position as uint64 format", depth_with("position", raw({0xcf, 0, 0, 0, 0, 0, 0, 0, 3})), 42,
       depth()},
      {"position as int64 format", depth_with("position", raw({0xd3, 0, 0, 0, 0, 0, 0, 0, 3})), 42,
       depth()},
      {"operation negative fixint", depth_with("operation", raw({0xff})), 42,
       depth_where([](DepthMessage& m) { m.operation = -1; })},
      {"size int64 max as uint64", depth_with("size", uinteger(9223372036854775807ULL)), 42,
       depth_where([](DepthMessage& m) { m.size = std::numeric_limits<std::int64_t>::max(); })},
      {"size int64 min", depth_with("size", integer(std::numeric_limits<std::int64_t>::min())), 42,
       depth_where([](DepthMessage& m) { m.size = std::numeric_limits<std::int64_t>::min(); })},
      {"size int16 format", depth_with("size", raw({0xd1, 0x01, 0x00})), 42,
       depth_where([](DepthMessage& m) { m.size = 256; })},
      // strings
      {"bin symbol", depth_with("symbol", bin("AAPL")), 42, depth()},
      {"UTF-8 text", depth_with("exchange", bin("B\xc3\xb6rse \xe2\x82\xac \xf0\x9f\x93\x88")), 42,
       depth_where(
           [](DepthMessage& m) { m.exchange = "B\xc3\xb6rse \xe2\x82\xac \xf0\x9f\x93\x88"; })},
      {"str8 text", depth_with("side", raw({0xd9, 3, 'b', 'i', 'd'})), 42, depth()},
      {"str32 text", depth_with("side", raw({0xdb, 0, 0, 0, 3, 'b', 'i', 'd'})), 42, depth()},
      {"long text", depth_with("exchange", str(std::string(300, 'x'))), 42,
       depth_where([](DepthMessage& m) { m.exchange = std::string(300, 'x'); })},
      {"empty text", depth_with("side", str("")), 42,
       depth_where([](DepthMessage& m) { m.side.clear(); })},
      // keys and layout
      {"extra top-level key", depth_with("ts", integer(1714555800)), 42, depth()},
      {"extra key holding nested values", depth_with("meta", map({{"a", array({nil(), map({})})}})),
       42, depth()},
      {"extension values skipped",
       depth_with("x", array({raw({0xd4, 1, 0}),
                              raw({0xd8, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}),
                              raw({0xc7, 2, 5, 0, 0}), raw({0xc8, 0, 1, 5, 0}),
                              raw({0xc9, 0, 0, 0, 1, 5, 0})})),
       42, depth()},
      {"extra key inside a map entry",
       message("snapshot",
               with(snapshot_body(), "bids",
                    array({map({{"position", integer(0)},
                                {"ts", str("x")},
                                {"side", str("bid")},
                                {"price", float64(100.5)},
                                {"size", integer(300)},
                                {"exchange", str("NSDQ")}}),
                           array({integer(1), str("bid"), float64(100.25), integer(100)})}))),
       42, snapshot_message()},
      {"map entry without exchange",
       message("snapshot", with(snapshot_body(), "asks",
                                array({map({{"position", integer(0)},
                                            {"side", str("ask")},
                                            {"price", float64(100.75)},
                                            {"size", integer(50)}})}))),
       42, SnapshotMessage{"AAPL", snapshot_message().bids, {{0, "ask", 100.75, 50, ""}}}},
      {"four-element entry",
       message("snapshot",
               {{"symbol", str("AAPL")},
                {"bids", array({})},
                {"asks", array({array({integer(3), str("ask"), float64(10.5), integer(200)})})}}),
       42, SnapshotMessage{"AAPL", {}, {{3, "ask", 10.5, 200, ""}}}},
      {"entry in bids with side ask kept as sent",
       message("snapshot", {{"symbol", str("AAPL")},
                            {"bids", array({entry_map(4, "ask", 99.0, 1, "")})},
                            {"asks", array({})}}),
       42, SnapshotMessage{"AAPL", {{4, "ask", 99.0, 1, ""}}, {}}},
      {"type after the body",
       map({{"symbol", str("AAPL")},
            {"position", integer(3)},
            {"operation", integer(1)},
            {"seq", uinteger(42)},
            {"side", str("bid")},
            {"price", float64(101.25)},
            {"size", integer(200)},
            {"exchange", str("NSDQ")},
            {"type", str("depth")}}),
       42, depth()},
      {"integer map keys ignored",
       sequence({with_packer([](Packer& p) { p.pack_map(11); }),
                 str("seq"),
                 uinteger(42),
                 str("type"),
                 str("depth"),
                 integer(7),
                 str("ignored"),
                 array({integer(1)}),
                 map({{"k", nil()}}),
                 str("symbol"),
                 str("AAPL"),
                 str("position"),
                 integer(3),
                 str("operation"),
                 integer(1),
                 str("side"),
                 str("bid"),
                 str("price"),
                 float64(101.25),
                 str("size"),
                 integer(200),
                 str("exchange"),
                 str("NSDQ")}),
       42, depth()},
      {"bin map keys",
       sequence({with_packer([](Packer& p) { p.pack_map(9); }), bin("seq"), uinteger(42),
                 bin("type"), str("depth"), bin("symbol"), str("AAPL"), bin("position"), integer(3),
                 bin("operation"), integer(1), bin("side"), str("bid"), bin("price"),
                 float64(101.25), bin("size"), integer(200), bin("exchange"), str("NSDQ")}),
       42, depth()},
      {"fields in reverse order", message("depth", reversed(depth_body())), 42, depth()},
      {"keys in the str8 and str16 forms",
       sequence({with_packer([](Packer& p) { p.pack_map(9); }), str("seq"), uinteger(42),
                 str("type"), str("depth"), raw({0xd9, 6, 's', 'y', 'm', 'b', 'o', 'l'}),
                 str("AAPL"), raw({0xda, 0, 8, 'p', 'o', 's', 'i', 't', 'i', 'o', 'n'}), integer(3),
                 str("operation"), integer(1), str("side"), str("bid"), str("price"),
                 float64(101.25), str("size"), integer(200), str("exchange"), str("NSDQ")}),
       42, depth()},
      {"bytes after the first value ignored",
       sequence({message("depth", depth_body()), raw({0xc1, 0xdf, 0xff, 0xff})}), 42, depth()},
      {"nesting 1023 levels deep",
       message("depth", with(depth_body(), "deep", nested_arrays(1022, integer(1)))), 42, depth()},
      {"nesting 1023 levels inside a snapshot entry",
       message("snapshot", with(snapshot_body(), "asks",
                                array({map({{"position", integer(0)},
                                            {"side", str("ask")},
                                            {"price", float64(100.75)},
                                            {"size", integer(50)},
                                            {"exchange", str("ARCA")},
                                            {"deep", nested_arrays(1020, nil())}})}))),
       42, snapshot_message()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto result = decode(c.input);
    // The assertion must come before the result is dereferenced below. It also ends the test at
    // the first rejected row, so later rows are not run; the error is printed to show why the
    // decoder refused.
    ASSERT_TRUE(result.ok()) << result.error();
    EXPECT_EQ(result->seq, c.seq);
    // Compares the whole variant, so a body decoded as the wrong kind fails here even if its
    // fields happen to look alike.
    EXPECT_EQ(result->message, c.message);
  }
}

// One input that must fail, with its complete error text. The wording is part of what is tested,
// so rewording an error in the decoder means updating the rows that expect it.
struct Rejected {
  std::string name;
  Piece input;
  std::string error;
};

// Shared loop for the tables of rejected inputs. An input that decodes by mistake ends this
// function and skips the rest of its table, since there is no error to compare; a wrong error text
// is recorded and the loop goes on.
void expect_errors(const std::vector<Rejected>& cases) {
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto result = decode(c.input);
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error(), c.error);
  }
}

// Covers failures outside the body: the top-level value, seq and type. The bodies are valid, so
// whatever error appears must come from the envelope.
TEST(DecodeL2Message, RejectsBadEnvelopes) {
  // Rows with a missing seq or type call map() directly, because message() would add both. Signed
  // formats are treated differently for the two keys: a non-negative int64 is a good seq in the
  // accepted table, while a signed 0 is no valid type here. An unknown type name is quoted with
  // its control characters and quotes escaped, so a newline shows up as \x0a and cannot break the
  // error into two lines.
  expect_errors({
      {"empty input", raw({}), "unexpected end of input"},
      {"top-level array", array({uinteger(42), str("depth")}),
       "invalid type: array, expected a map"},
      {"top-level string", str("depth"), "invalid type: string \"depth\", expected a map"},
      {"reserved marker", raw({0xc1}), "invalid MessagePack marker 0xc1"},
      {"missing seq with a valid body", map(with(depth_body(), "type", str("depth"))),
       "missing field `seq`"},
      {"negative seq", message(integer(-1), str("depth"), depth_body()),
       "invalid value: integer `-1`, expected u64"},
      {"float seq", message(float64(42.0), str("depth"), depth_body()),
       "invalid type: floating point `42.0`, expected u64"},
      {"string seq", message(str("42"), str("depth"), depth_body()),
       "invalid type: string \"42\", expected u64"},
      {"duplicate seq", depth_with("seq", uinteger(43)), "duplicate field `seq`"},
      {"missing type", map(with(depth_body(), "seq", uinteger(1))), "missing field `type`"},
      {"duplicate type", depth_with("type", str("depth")), "duplicate field `type`"},
      {"capitalised type", message("Depth", depth_body()),
       "unknown variant `Depth`, expected one of `depth`, `trade`, `rt_volume`, "
       "`contract_info`, `snapshot`, `depth_status`"},
      {"control characters in type escaped", message("de\npth\"", depth_body()),
       "unknown variant `de\\x0apth\\\"`, expected one of `depth`, `trade`, `rt_volume`, "
       "`contract_info`, `snapshot`, `depth_status`"},
      {"type number 6", message(uinteger(42), raw({0x06}), depth_body()),
       "invalid value: integer `6`, expected variant index 0 <= i < 6"},
      {"type number in a signed format", message(uinteger(42), raw({0xd0, 0x00}), depth_body()),
       "invalid type: integer `0`, expected variant identifier"},
      {"type nil", message(uinteger(42), nil(), depth_body()),
       "invalid type: nil, expected variant identifier"},
      {"type map", message(uinteger(42), map({}), depth_body()),
       "invalid type: map, expected variant identifier"},
      {"type as bin that is not UTF-8", message(uinteger(42), bin("dep\xfft"), depth_body()),
       "invalid value: byte array, expected a UTF-8 string"},
  });
}

// Covers failures inside a body whose seq and type are good, for missing, repeated, mistyped and
// out-of-range fields, malformed text and badly shaped snapshot entries.
TEST(DecodeL2Message, RejectsBadFields) {
  // Range rows sit one step outside the limit: 2147483648 is int32 max plus one. The uint64 with
  // all bits set would become -1 if it were cast before the check, so it must be compared
  // unsigned. Four- and five-element entries are valid, yet a short one is told that five are
  // expected, and a six-element one gets another wording. In the rows repeating a field "where the
  // next one is expected", the second size follows price, exactly where size normally stands, so a
  // key found in its usual place must still be checked for an earlier copy.
  expect_errors({
      {"missing symbol", message("depth", without(depth_body(), "symbol")),
       "missing field `symbol`"},
      {"missing price", message("depth", without(depth_body(), "price")), "missing field `price`"},
      {"trade missing time", message("trade", without(trade_body(), "time")),
       "missing field `time`"},
      {"rt_volume missing vwap", message("rt_volume", without(rt_volume_body(), "vwap")),
       "missing field `vwap`"},
      {"contract_info missing category",
       message("contract_info", without(contract_info_body(), "category")),
       "missing field `category`"},
      {"snapshot missing asks", message("snapshot", without(snapshot_body(), "asks")),
       "missing field `asks`"},
      {"depth_status missing message",
       message("depth_status", without(depth_status_body(), "message")), "missing field `message`"},
      {"duplicate price", message("depth", plus(depth_body(), "price", float64(1.0))),
       "duplicate field `price`"},
      {"duplicate optional exchange", message("depth", plus(depth_body(), "exchange", str("X"))),
       "duplicate field `exchange`"},
      {"float size", depth_with("size", float64(100.0)),
       "invalid type: floating point `100.0`, expected i64"},
      {"float32 position", depth_with("position", float32(3.0f)),
       "invalid type: floating point `3.0`, expected i32"},
      {"position above int32", depth_with("position", integer(2147483648LL)),
       "invalid value: integer `2147483648`, expected i32"},
      {"position below int32", depth_with("position", integer(-2147483649LL)),
       "invalid value: integer `-2147483649`, expected i32"},
      {"operation as uint64 above int32",
       depth_with("operation", raw({0xcf, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff})),
       "invalid value: integer `18446744073709551615`, expected i32"},
      {"size above int64", depth_with("size", uinteger(9223372036854775808ULL)),
       "invalid value: integer `9223372036854775808`, expected i64"},
      {"boolean size", depth_with("size", boolean(true)),
       "invalid type: boolean `true`, expected i64"},
      {"string price", depth_with("price", str("x")), "invalid type: string \"x\", expected f64"},
      {"nil price", depth_with("price", nil()), "invalid type: nil, expected f64"},
      {"nil exchange", depth_with("exchange", nil()), "invalid type: nil, expected a string"},
      {"integer symbol", depth_with("symbol", integer(5)),
       "invalid type: integer `5`, expected a string"},
      {"array side", depth_with("side", array({str("bid")})),
       "invalid type: array, expected a string"},
      {"extension side", depth_with("side", raw({0xd4, 1, 0})),
       "invalid type: extension value, expected a string"},
      {"bin symbol that is not UTF-8", depth_with("symbol", bin("AA\xc3(")),
       "invalid value: byte array, expected a UTF-8 string"},
      {"str symbol that is not UTF-8", depth_with("symbol", str("A\xed\xa0\x80")),
       "invalid value: string \"A\\xed\\xa0\\x80\", expected a UTF-8 string"},
      {"overlong UTF-8", depth_with("symbol", bin("\xc0\xaf")),
       "invalid value: byte array, expected a UTF-8 string"},
      {"UTF-8 cut short", depth_with("symbol", bin("AAPL\xe2\x82")),
       "invalid value: byte array, expected a UTF-8 string"},
      {"UTF-8 above U+10FFFF", depth_with("symbol", bin("\xf4\x90\x80\x80")),
       "invalid value: byte array, expected a UTF-8 string"},
      {"bids not an array", message("snapshot", with(snapshot_body(), "bids", map({}))),
       "invalid type: map, expected an array"},
      {"entry of three elements",
       message("snapshot", with(snapshot_body(), "asks",
                                array({array({integer(3), str("ask"), float64(10.5)})}))),
       "invalid length 3, expected struct SnapshotEntry with 5 elements"},
      {"entry of no elements",
       message("snapshot", with(snapshot_body(), "asks", array({array({})}))),
       "invalid length 0, expected struct SnapshotEntry with 5 elements"},
      {"entry of six elements",
       message("snapshot", with(snapshot_body(), "asks",
                                array({array({integer(3), str("ask"), float64(10.5), integer(200),
                                              str(""), integer(0)})}))),
       "invalid length 6, expected fewer elements in array"},
      {"entry that is a number",
       message("snapshot", with(snapshot_body(), "bids", array({integer(5)}))),
       "invalid type: integer `5`, expected struct SnapshotEntry"},
      {"map entry without size",
       message("snapshot", with(snapshot_body(), "bids",
                                array({map({{"position", integer(0)},
                                            {"side", str("bid")},
                                            {"price", float64(1.0)}})}))),
       "missing field `size`"},
      {"map entry with a duplicate side",
       message("snapshot", with(snapshot_body(), "bids",
                                array({map({{"position", integer(0)},
                                            {"side", str("bid")},
                                            {"side", str("ask")},
                                            {"price", float64(1.0)},
                                            {"size", integer(1)}})}))),
       "duplicate field `side`"},
      {"map entry repeating a field where the next one is expected",
       message("snapshot", with(snapshot_body(), "bids",
                                array({map({{"size", integer(1)},
                                            {"position", integer(0)},
                                            {"side", str("bid")},
                                            {"price", float64(1.0)},
                                            {"size", integer(2)}})}))),
       "duplicate field `size`"},
      {"depth repeating a field where the next one is expected",
       message("depth", {{"position", integer(3)},
                         {"symbol", str("AAPL")},
                         {"position", integer(4)},
                         {"operation", integer(1)},
                         {"side", str("bid")},
                         {"price", float64(101.25)},
                         {"size", integer(200)}}),
       "duplicate field `position`"},
      {"array entry with nil exchange",
       message("snapshot",
               with(snapshot_body(), "asks",
                    array({array({integer(3), str("ask"), float64(10.5), integer(200), nil()})}))),
       "invalid type: nil, expected a string"},
      {"one bad entry after good ones",
       message("snapshot",
               with(snapshot_body(), "asks",
                    array({entry_map(0, "ask", 1.0, 1, ""), entry_map(1, "ask", 2.0, 1, ""),
                           array({float64(2.5), str("ask"), float64(10.5), integer(200)})}))),
       "invalid type: floating point `2.5`, expected i32"},
  });
}

// A body failure is reported only when nothing earlier in decoding failed:
// broken bytes, seq, and type come first, wherever they stand in the map.
TEST(DecodeL2Message, ReportsFailuresInDecodingOrder) {
  // Position is the second field of the body, so its error is found before most other fields are
  // read. Each row then adds a later problem and states which of the two must win.
  const Fields bad_body = with(depth_body(), "position", str("x"));
  // The decoder cannot return at the first bad field: it has to hold that error and walk through
  // the rest of the map. For the row with a missing size, the wrong position is reported because
  // it was met first. In the nested snapshot row, the short entry array({integer(0)}) would be an
  // error by itself, but its sibling reaches 1024 levels (map, list, entry and 1021 arrays) and
  // that takes precedence. The row whose input ends announces four pairs and supplies three.
  expect_errors({
      {"bad body, no seq", map(with(bad_body, "type", str("depth"))), "missing field `seq`"},
      {"bad body, then a duplicate seq", message("depth", plus(bad_body, "seq", uinteger(1))),
       "duplicate field `seq`"},
      {"bad body, then a bad seq", map(plus(with(bad_body, "type", str("depth")), "seq", nil())),
       "invalid type: nil, expected u64"},
      {"bad body, then a duplicate type", message("depth", plus(bad_body, "type", str("trade"))),
       "duplicate field `type`"},
      {"bad type, then a duplicate type", message("Depth", plus(depth_body(), "type", str("x"))),
       "unknown variant `Depth`, expected one of `depth`, `trade`, `rt_volume`, "
       "`contract_info`, `snapshot`, `depth_status`"},
      {"bad body, then nesting too deep",
       message("depth", plus(bad_body, "deep", nested_arrays(1023, nil()))),
       "depth limit exceeded"},
      {"bad snapshot entry, then nesting too deep inside the same list",
       message("snapshot", with(snapshot_body(), "bids",
                                array({array({integer(0)}), array({nested_arrays(1021, nil())})}))),
       "depth limit exceeded"},
      {"bad body, then a reserved marker", message("depth", plus(bad_body, "x", raw({0xc1}))),
       "invalid MessagePack marker 0xc1"},
      {"bad body, then the input ends",
       sequence({with_packer([](Packer& p) { p.pack_map(4); }), str("seq"), uinteger(1),
                 str("type"), str("depth"), str("price"), str("x")}),
       "unexpected end of input"},
      {"missing field after an earlier bad one", message("depth", without(bad_body, "size")),
       "invalid type: string \"x\", expected i32"},
      {"two bad fields: the first is reported", message("depth", with(bad_body, "price", nil())),
       "invalid type: string \"x\", expected i32"},
  });
}

// The result must not depend on where `type` stands: decoding takes another
// road when the body comes first.
TEST(DecodeL2Message, TypePositionDoesNotChangeTheOutcome) {
  // Good bodies and broken ones are mixed, and the last row pairs the type "trade" with the fields
  // of a depth message. The loop below only compares outcomes with each other, so a new row needs
  // no expected value.
  const std::vector<std::pair<std::string, Fields>> bodies = {
      {"depth", depth_body()},
      {"trade", trade_body()},
      {"snapshot", snapshot_body()},
      {"depth", with(depth_body(), "position", str("x"))},
      {"depth", with(depth_body(), "price", nil())},
      {"depth", without(depth_body(), "side")},
      {"depth", plus(depth_body(), "size", integer(1))},
      {"snapshot", with(snapshot_body(), "asks", array({array({integer(1)})}))},
      {"trade", depth_body()},
  };
  for (const auto& [type, body] : bodies) {
    // This order is the reference: the type is known before any body field is read. The other two
    // layouts are compared with it.
    const auto type_first = decode(message(uinteger(7), str(type), body));
    Fields type_last = body;
    // Puts seq in front and leaves type for the very end, so the whole body goes by before the
    // decoder knows which kind it belongs to.
    type_last.emplace(type_last.begin(), "seq", uinteger(7));
    type_last.emplace_back("type", str(type));
    const auto type_at_end = decode(map(type_last));
    Fields type_between = body;
    // Inserts type after the first body field, so the kind becomes known partway through the body.
    // The body must hold at least one field for begin() + 1 to be a valid position. With seq
    // appended last, this layout also checks that seq may follow everything else.
    type_between.emplace(type_between.begin() + 1, "type", str(type));
    type_between.emplace_back("seq", uinteger(7));
    const auto type_in_middle = decode(map(type_between));
    for (const auto* other : {&type_at_end, &type_in_middle}) {
      // Both must succeed or both must fail. The message picks the error of whichever side failed,
      // since the other side has none to show, and it is evaluated only when the assertion fails.
      ASSERT_EQ(type_first.ok(), other->ok())
          << (type_first.ok() ? other->error() : type_first.error());
      if (type_first.ok()) {
        EXPECT_EQ(type_first->message, (*other)->message);
        // Dereferencing twice is needed here: once for the pointer from the loop and once for the
        // result, which gives access to the envelope.
        EXPECT_EQ((*other)->seq, 7u);
      } else {
        // For broken bodies the text must match as well, so the choice between several errors may
        // not depend on the layout either.
        EXPECT_EQ(type_first.error(), other->error());
      }
    }
  }
}

// The limit is 1023 open containers counted from the outermost map, and it must hold on every path
// that can meet a nested value, including values that are only skipped.
TEST(DecodeL2Message, EnforcesTheNestingLimitEverywhere) {
  // Places the value under an unknown key inside an entry. Three containers are already open there
  // (message map, asks list and entry map), so 1021 more arrays make 1024, while the accepted
  // table uses 1020 and stays at 1023.
  auto snapshot_with_entry_key = [](Piece value) {
    return message("snapshot", with(snapshot_body(), "asks",
                                    array({map({{"position", integer(0)},
                                                {"side", str("ask")},
                                                {"price", float64(1.0)},
                                                {"size", integer(1)},
                                                {"deep", std::move(value)}})})));
  };
  auto deep_maps = [](int depth) {
    // Returns a function that writes into a buffer, the form in which pieces are built.
    // MessagePack containers carry a count and no closing mark, so a chain of maps is just a
    // header and a key repeated, with one value at the end. That is why a loop is enough and no
    // recursion is needed.
    return [depth](msgpack::sbuffer& out) {
      for (int i = 0; i < depth; ++i) {
        Packer(out).pack_map(1);
        str("k")(out);
      }
      nil()(out);
    };
  };
  // At the top level one map is already open, so 1023 more levels break the limit. A nested array
  // as a map key or as the type would also be wrong for other reasons, but the depth error must be
  // the one reported. The million levels show that the limit stops the descent early: a decoder
  // recursing once per level could run out of stack long before the end.
  expect_errors({
      {"1024 levels of arrays", depth_with("deep", nested_arrays(1023, integer(1))),
       "depth limit exceeded"},
      {"1024 levels of maps", depth_with("deep", deep_maps(1023)), "depth limit exceeded"},
      {"1024 levels inside a snapshot entry", snapshot_with_entry_key(nested_arrays(1021, nil())),
       "depth limit exceeded"},
      {"1024 levels in a map key",
       sequence({with_packer([](Packer& p) { p.pack_map(1); }), nested_arrays(1023, nil()), nil()}),
       "depth limit exceeded"},
      {"1024 levels in an unknown type value", message(uinteger(1), nested_arrays(1023, nil()), {}),
       "depth limit exceeded"},
      {"a million levels", depth_with("deep", nested_arrays(1000000, nil())),
       "depth limit exceeded"},
  });
}

// Texts are checked for UTF-8 with an all-ASCII shortcut and then in
// eight-byte steps: a stray byte must be found at every position of texts of
// every length, next to other values or at the very end of the message.
TEST(DecodeL2Message, ChecksEveryByteOfATextWhereverItStands) {
  // Lengths up to 20 cover texts shorter than one eight-byte step, exactly one or two steps, and
  // two steps with up to four bytes left over.
  for (std::size_t length = 1; length <= 20; ++length) {
    for (std::size_t bad = 0; bad < length; ++bad) {
      std::string text(length, 'a');
      // The byte 0xff never occurs in UTF-8, so the text is invalid wherever it stands and
      // whatever surrounds it.
      text[bad] = '\xff';
      std::string valid(length, 'a');
      // Replacing one letter with two bytes makes the valid text one byte longer than the broken
      // one. At some positions the pair straddles an eight-byte boundary: with the odd one at 7,
      // its bytes are numbers 7 and 8. This catches a check that treats each step as complete in
      // itself.
      valid.replace(bad, 1, "\xc3\xa9");  // é: two bytes, both above 0x7f
      SCOPED_TRACE(::testing::Message() << length << " bytes, odd one at " << bad);
      // Symbol first: many bytes follow it. Exchange last: none do.
      for (const std::string key : {"symbol", "exchange"}) {
        SCOPED_TRACE(key);
        // The key is removed first and then put back at a chosen end, since with() would not
        // control where the field lands.
        auto body = without(depth_body(), key);
        auto with_text = [&](Piece value) {
          Fields fields = body;
          // Even at the front of the body the symbol still follows seq and type. At the end, the
          // exchange is the last value of the entire message, so reading a full eight bytes there
          // would run past the buffer.
          fields.insert(key == "symbol" ? fields.begin() : fields.end(), {key, std::move(value)});
          return message("depth", fields);
        };
        // The same broken text is sent as str and as bin, because both forms are accepted as text
        // and each has to be checked. Only the failure matters here; the wording is covered by the
        // table of bad fields.
        EXPECT_FALSE(decode(with_text(str(text))).ok());
        EXPECT_FALSE(decode(with_text(bin(text))).ok());
        const auto accepted = decode(with_text(str(valid)));
        // Without this half, a decoder that rejected every non-ASCII text would pass the two
        // checks above.
        ASSERT_TRUE(accepted.ok()) << accepted.error();
        const auto& m = std::get<DepthMessage>(accepted->message);
        EXPECT_EQ(key == "symbol" ? m.symbol : m.exchange, valid);
      }
    }
  }
}

// Cuts valid messages at each possible point, which places the end of input inside headers,
// lengths, keys, text and numbers in turn. The trade message carries an extension value so that
// skipped data is cut as well.
TEST(DecodeL2Message, RejectsTruncatedInputAtEveryLength) {
  for (const auto& input :
       {message("depth", depth_body()), message("snapshot", snapshot_body()),
        message("trade", with(trade_body(), "x", raw({0xc9, 0, 0, 0, 2, 1, 2, 3})))}) {
    const auto whole = bytes_of(input);
    // Confirms that the uncut message decodes, so that each failure below is due to the cut alone.
    ASSERT_TRUE(decode_l2_message(whole).ok());
    // The bound leaves out the full length, which is valid, and includes zero, the empty input.
    for (std::size_t length = 0; length < whole.size(); ++length) {
      SCOPED_TRACE(length);
      // A copy of exactly `length` bytes: reading past it is an ASan report.
      const std::vector<std::byte> prefix(whole.begin(), whole.begin() + length);
      const auto result = decode_l2_message(prefix);
      ASSERT_FALSE(result.ok());
      // A cut must not be mistaken for another fault, such as a missing field: the map announced
      // more pairs than the prefix holds, so the end of input is the right answer for each length.
      EXPECT_EQ(result.error(), "unexpected end of input");
    }
  }
}

// Announced lengths far beyond the input fail before anything is sized by them.
TEST(DecodeL2Message, RejectsHugeAnnouncedLengths) {
  // Writes a snapshot up to and including its bids. The header announces four pairs and exactly
  // four follow, so the outer map is complete and the failure has to come from the bids list. The
  // absent asks field must not be reported, as the input runs out earlier.
  const auto snapshot_head = [](Piece bids) {
    return sequence({with_packer([](Packer& p) { p.pack_map(4); }), str("seq"), uinteger(1),
                     str("type"), str("snapshot"), str("symbol"), str("AAPL"), str("bids"),
                     std::move(bids)});
  };
  // A compact valid entry of eight bytes: an array of four with position 1, side "bid", price 1
  // and size 1. Its size matters in the array16 row, where 32 entries are announced and five
  // follow. Those take 40 bytes, so comparing the count with the bytes left would not reject the
  // list; the decoder has to run out of input at the sixth entry.
  const auto entry = raw({0x94, 0x01, 0xa3, 'b', 'i', 'd', 0x01, 0x01});
  // Each row announces up to 4294967295 items or bytes while only a few follow. Reserving memory
  // from such a number would ask for gigabytes, and adding it to an offset could wrap around in 32
  // bits, so the length has to be checked against what remains of the input.
  expect_errors({
      {"map32 of 2^32-1 entries", raw({0xdf, 0xff, 0xff, 0xff, 0xff, 0xa3, 's', 'e', 'q', 0x01}),
       "unexpected end of input"},
      {"str32 of 2^32-1 bytes", depth_with("symbol", raw({0xdb, 0xff, 0xff, 0xff, 0xff, 'A'})),
       "unexpected end of input"},
      {"bin32 of 2^32-1 bytes", depth_with("x", raw({0xc6, 0xff, 0xff, 0xff, 0xff, 'A'})),
       "unexpected end of input"},
      {"ext32 of 2^32-1 bytes", depth_with("x", raw({0xc9, 0xff, 0xff, 0xff, 0xff, 1, 'A'})),
       "unexpected end of input"},
      {"array32 of 2^32-1 skipped values",
       depth_with("x", raw({0xdd, 0xff, 0xff, 0xff, 0xff, 0x01, 0x02})), "unexpected end of input"},
      {"bids array32 of 2^32-1 entries",
       snapshot_head(sequence({raw({0xdd, 0xff, 0xff, 0xff, 0xff}), entry, entry})),
       "unexpected end of input"},
      {"bids array16 longer than its entries",
       snapshot_head(sequence({raw({0xdc, 0x00, 0x20}), entry, entry, entry, entry, entry})),
       "unexpected end of input"},
  });
}

}  // namespace
}  // namespace depthpane::feed

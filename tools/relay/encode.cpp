/*
 * Turns market data and scripted JSON into the relay's wire messages: msgpack maps for the binary
 * ones and JSON text for the LULD band. The binary encoders append to the caller's string, so
 * earlier content stays. The market messages open with the same head of sequence number, type and
 * symbol, followed by their own fields. A map's size is written before its entries, so the
 * announced field count must match what is packed after it. encode_market_event() picks the
 * encoder by the kind of event, while scripted JSON is walked recursively. Sequence numbers come
 * from the caller; nothing is kept between calls.
 */
#include "relay/encode.hpp"

#include <msgpack.hpp>

#include <cstring>

namespace depthpane::relay {
namespace {

// msgpack-cxx writes through any object with this member.
struct StringSink {
  std::string& out;
  void write(const char* data, std::size_t size) { out.append(data, size); }
};

using Packer = msgpack::packer<StringSink>;

// Writes into room reserved beforehand: the firehose encodes millions of
// depth messages a second, and growing a string piece by piece costs more
// than the packing itself.
struct RawSink {
  // Next byte to write. There is no bounds check, so the caller must reserve enough room first.
  char* at;
  void write(const char* data, std::size_t size) {
    std::memcpy(at, data, size);
    at += size;
  }
};

template <class P>
void pack_text(P& packer, std::string_view text) {
  // A msgpack string is a length header followed by the bytes; both calls must be given the same
  // size.
  packer.pack_str(static_cast<std::uint32_t>(text.size()));
  packer.pack_str_body(text.data(), static_cast<std::uint32_t>(text.size()));
}

template <class P, std::size_t N>
void pack_key(P& packer, const char (&key)[N]) {
  // N includes the terminating zero of the literal, which must not go on the wire: "seq" has N = 4
  // and is packed with length 3.
  packer.pack_str(N - 1);
  packer.pack_str_body(key, N - 1);
}

template <class P>
void pack_head(P& packer, std::uint32_t fields, std::uint64_t seq, std::string_view type,
               std::string_view symbol) {
  // The 3 are seq, type and symbol; `fields` is what the caller packs afterwards. A depth message
  // passes 6 and so announces 9 entries. Adding a field to an encoder means raising its number
  // too, or a reader would take the wrong bytes for the next message.
  packer.pack_map(fields + 3);
  pack_key(packer, "seq");
  packer.pack_uint64(seq);
  pack_key(packer, "type");
  pack_text(packer, type);
  pack_key(packer, "symbol");
  pack_text(packer, symbol);
}

// msgpack-cxx's pack_double writes whole numbers as integers; a script that
// writes 100.0 means a float 64 on the wire. (pack_bin_body appends raw bytes.)
void pack_float64(Packer& packer, double value) {
  std::uint64_t bits = 0;
  std::memcpy(&bits, &value, sizeof bits);
  char bytes[9];
  // 0xcb is the msgpack marker for a float 64; the eight bytes after it are big-endian. Filling
  // from the last byte with shifts gives that order on any host: 100.0 becomes cb 40 59 and six
  // zero bytes.
  bytes[0] = static_cast<char>(0xcb);
  for (int i = 8; i >= 1; --i) {
    bytes[i] = static_cast<char>(bits & 0xFF);
    bits >>= 8;
  }
  packer.pack_bin_body(bytes, sizeof bytes);
}

std::string_view side_text(bool bid) {
  return bid ? "bid" : "ask";
}

// Packs one JSON value and, through recursion, what it holds. The number type chosen by the JSON
// parser decides the wire type, so 100 goes out as an integer and 100.0 as a float. Object members
// keep the order of the script.
void pack_json(Packer& packer, const nlohmann::ordered_json& value) {
  switch (value.type()) {
    case nlohmann::json::value_t::null:
    // A discarded value, the mark of a failed parse, has no msgpack form of its own and goes out
    // as nil.
    case nlohmann::json::value_t::discarded:
      packer.pack_nil();
      break;
    case nlohmann::json::value_t::boolean:
      if (value.get<bool>())
        packer.pack_true();
      else
        packer.pack_false();
      break;
    case nlohmann::json::value_t::number_integer:
      packer.pack_int64(value.get<std::int64_t>());
      break;
    case nlohmann::json::value_t::number_unsigned:
      packer.pack_uint64(value.get<std::uint64_t>());
      break;
    case nlohmann::json::value_t::number_float:
      pack_float64(packer, value.get<double>());
      break;
    case nlohmann::json::value_t::string:
      pack_text(packer, value.get_ref<const std::string&>());
      break;
    case nlohmann::json::value_t::binary: {
      const auto& bytes = value.get_binary();
      // Only the bytes are packed; a subtype held by the JSON value is not passed on.
      packer.pack_bin(static_cast<std::uint32_t>(bytes.size()));
      packer.pack_bin_body(reinterpret_cast<const char*>(bytes.data()),
                           static_cast<std::uint32_t>(bytes.size()));
      break;
    }
    case nlohmann::json::value_t::array:
      packer.pack_array(static_cast<std::uint32_t>(value.size()));
      for (const auto& element : value)
        pack_json(packer, element);
      break;
    case nlohmann::json::value_t::object:
      packer.pack_map(static_cast<std::uint32_t>(value.size()));
      for (const auto& [key, member] : value.items()) {
        pack_text(packer, key);
        pack_json(packer, member);
      }
      break;
  }
}

}  // namespace

void encode_depth(std::string& out, std::uint64_t seq, std::string_view symbol,
                  const DepthChange& change) {
  // Keys, the longest value formats and the texts, with room to spare.
  const std::size_t start = out.size();
  // The keys, numbers and fixed texts take at most 113 bytes besides the symbol's own characters,
  // which leaves 79 for the exchange name with its header. A new field or a longer name must still
  // fit, because RawSink does not check.
  out.resize(start + 192 + symbol.size());
  // The sink points into the string's buffer, so `out` must not be resized again until packing is
  // done. The packer refers to this sink and does not copy it, which is why sink.at shows the end
  // afterwards.
  RawSink sink{out.data() + start};
  msgpack::packer<RawSink> packer(sink);
  pack_head(packer, 6, seq, "depth", symbol);
  pack_key(packer, "position");
  packer.pack_int32(change.position);
  pack_key(packer, "operation");
  packer.pack_int32(static_cast<std::int32_t>(change.operation));
  pack_key(packer, "side");
  pack_text(packer, side_text(change.bid));
  pack_key(packer, "price");
  // pack_double may shorten a whole price to an integer, so a reader has to accept both forms
  // here.
  packer.pack_double(to_price(change.price));
  pack_key(packer, "size");
  packer.pack_int64(change.size);
  pack_key(packer, "exchange");
  pack_text(packer, exchange_name(change.exchange));
  // Cuts off the unused reserve. The difference is taken from the start of the string, so it
  // includes what was there before this message.
  out.resize(static_cast<std::size_t>(sink.at - out.data()));
}

void encode_trade(std::string& out, std::uint64_t seq, std::string_view symbol,
                  const TradePrint& trade, std::string_view time) {
  StringSink sink{out};
  Packer packer(sink);
  pack_head(packer, 4, seq, "trade", symbol);
  pack_key(packer, "time");
  pack_text(packer, time);
  pack_key(packer, "price");
  packer.pack_double(to_price(trade.price));
  pack_key(packer, "size");
  packer.pack_int64(trade.size);
  pack_key(packer, "exchange");
  pack_text(packer, exchange_name(trade.exchange));
}

void encode_rt_volume(std::string& out, std::uint64_t seq, std::string_view symbol,
                      const VolumeUpdate& volume) {
  StringSink sink{out};
  Packer packer(sink);
  pack_head(packer, 2, seq, "rt_volume", symbol);
  pack_key(packer, "total_volume");
  packer.pack_double(volume.total_volume);
  pack_key(packer, "vwap");
  packer.pack_double(volume.vwap);
}

void encode_contract_info(std::string& out, std::uint64_t seq, std::string_view symbol,
                          const CompanyInfo& company) {
  StringSink sink{out};
  Packer packer(sink);
  pack_head(packer, 3, seq, "contract_info", symbol);
  pack_key(packer, "long_name");
  pack_text(packer, company.long_name);
  pack_key(packer, "industry");
  pack_text(packer, company.industry);
  pack_key(packer, "category");
  pack_text(packer, company.category);
}

// Splits the rows into a "bids" and an "asks" array, keeping their order within each side. A side
// without rows is still written, as an empty array.
void encode_snapshot(std::string& out, std::uint64_t seq, std::string_view symbol,
                     const std::vector<DepthChange>& rows) {
  StringSink sink{out};
  Packer packer(sink);
  pack_head(packer, 2, seq, "snapshot", symbol);
  for (const bool bid : {true, false}) {
    pack_key(packer, bid ? "bids" : "asks");
    // The array header needs its length before the first element, so the rows are counted in one
    // pass and packed in a second.
    std::uint32_t count = 0;
    for (const auto& row : rows)
      count += row.bid == bid ? 1 : 0;
    packer.pack_array(count);
    for (const auto& row : rows) {
      if (row.bid != bid)
        continue;
      packer.pack_map(5);
      pack_key(packer, "position");
      packer.pack_int32(row.position);
      pack_key(packer, "side");
      pack_text(packer, side_text(row.bid));
      pack_key(packer, "price");
      packer.pack_double(to_price(row.price));
      pack_key(packer, "size");
      packer.pack_int64(row.size);
      pack_key(packer, "exchange");
      pack_text(packer, exchange_name(row.exchange));
    }
  }
}

void encode_depth_status(std::string& out, std::uint64_t seq, std::string_view symbol,
                         std::string_view message) {
  StringSink sink{out};
  Packer packer(sink);
  pack_head(packer, 1, seq, "depth_status", symbol);
  pack_key(packer, "message");
  pack_text(packer, message);
}

void encode_json_message(std::string& out, const nlohmann::ordered_json& message,
                         std::uint64_t automatic_seq) {
  StringSink sink{out};
  Packer packer(sink);
  // A message with its own seq, or one that is not an object, is packed exactly as given, and
  // automatic_seq is not used.
  if (!message.is_object() || message.contains("seq")) {
    pack_json(packer, message);
    return;
  }
  // One entry more than the script wrote, for the seq put in front: an object with 2 members
  // becomes a map of 3.
  packer.pack_map(static_cast<std::uint32_t>(message.size() + 1));
  pack_key(packer, "seq");
  packer.pack_uint64(automatic_seq);
  for (const auto& [key, member] : message.items()) {
    pack_text(packer, key);
    pack_json(packer, member);
  }
}

void encode_market_event(std::string& out, std::uint64_t seq, std::string_view symbol,
                         const MarketEvent& event, std::string_view trade_time) {
  // The last branch has no type test: a new event kind would land there and compile only if it has
  // a suitable `message`. trade_time is used for trades alone.
  std::visit(
      [&](const auto& e) {
        using T = std::decay_t<decltype(e)>;
        if constexpr (std::is_same_v<T, DepthChange>)
          encode_depth(out, seq, symbol, e);
        else if constexpr (std::is_same_v<T, TradePrint>)
          encode_trade(out, seq, symbol, e, trade_time);
        else if constexpr (std::is_same_v<T, VolumeUpdate>)
          encode_rt_volume(out, seq, symbol, e);
        else
          encode_depth_status(out, seq, symbol, e.message);
      },
      event);
}

std::string luld_band_text(std::string_view symbol, double limit_up, double limit_down,
                           std::string_view indicator) {
  // The ordered JSON type keeps the members in the order written here; the default one would sort
  // them by key.
  nlohmann::ordered_json band = {{"type", "Luld"},
                                 {"data",
                                  {{"symbol", symbol},
                                   {"limit_up", limit_up},
                                   {"limit_down", limit_down},
                                   {"indicator", indicator}}}};
  // Invalid UTF-8 in the symbol is replaced and does not throw.
  return band.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

}  // namespace depthpane::relay

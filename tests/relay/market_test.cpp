#include "relay/market.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <map>
#include <set>

#include "relay/encode.hpp"

namespace depthpane::relay {
namespace {

using Json = nlohmann::json;
using namespace std::string_literals;

Json decode(const std::string& bytes) {
  return Json::from_msgpack(bytes);
}

// The book a client builds from the relay's depth changes, with the checks
// that make it a plausible Level II book.
class ClientBook {
 public:
  struct Row {
    Ticks price = 0;
    std::int64_t size = 0;
    std::uint8_t exchange = 0;
  };

  void apply(const DepthChange& change) {
    auto& side = change.bid ? bids_ : asks_;
    const auto found = side.find(change.position);
    switch (change.operation) {
      case DepthOp::insert:
        ASSERT_EQ(found, side.end()) << "insert at occupied position " << change.position;
        side[change.position] = {change.price, change.size, change.exchange};
        break;
      case DepthOp::update:
        ASSERT_NE(found, side.end()) << "update of empty position " << change.position;
        EXPECT_EQ(found->second.price, change.price) << "a row never changes price";
        EXPECT_EQ(found->second.exchange, change.exchange) << "a row never changes venue";
        found->second.size = change.size;
        break;
      case DepthOp::remove:
        ASSERT_NE(found, side.end()) << "delete of empty position " << change.position;
        side.erase(found);
        break;
    }
  }

  void check() const {
    for (const auto* side : {&bids_, &asks_}) {
      std::map<Ticks, std::set<std::uint8_t>> levels;
      for (const auto& [position, row] : *side) {
        ASSERT_GE(position, 0);
        ASSERT_GT(row.size, 0);
        ASSERT_EQ(row.size % 100, 0);
        ASSERT_TRUE(levels[row.price].insert(row.exchange).second)
            << "one venue twice at " << row.price;
      }
      ASSERT_GE(levels.size(), 5u);
      ASSERT_LE(levels.size(), 10u);
      for (const auto& [price, venues] : levels)
        ASSERT_LE(venues.size(), 4u);
    }
    ASSERT_LT(best_bid(), best_ask()) << "crossed or locked book";
  }

  Ticks best_bid() const {
    Ticks best = 0;
    for (const auto& [position, row] : bids_)
      best = std::max(best, row.price);
    return best;
  }
  Ticks best_ask() const {
    Ticks best = std::numeric_limits<Ticks>::max();
    for (const auto& [position, row] : asks_)
      best = std::min(best, row.price);
    return best;
  }

 private:
  std::map<std::int32_t, Row> bids_;
  std::map<std::int32_t, Row> asks_;
};

std::string encoded(const MarketEvent& event) {
  std::string out;
  std::visit(
      [&](const auto& e) {
        using T = std::decay_t<decltype(e)>;
        if constexpr (std::is_same_v<T, DepthChange>)
          encode_depth(out, 1, "X", e);
        else if constexpr (std::is_same_v<T, TradePrint>)
          encode_trade(out, 1, "X", e, "");
        else if constexpr (std::is_same_v<T, VolumeUpdate>)
          encode_rt_volume(out, 1, "X", e);
        else
          encode_depth_status(out, 1, "X", e.message);
      },
      event);
  return out;
}

TEST(SyntheticMarket, LiveStreamKeepsAConsistentBelievableBook) {
  SyntheticMarket market(7, "AAPL");
  ClientBook book;
  for (const auto& row : market.snapshot())
    book.apply(row);
  ASSERT_NO_FATAL_FAILURE(book.check());

  double volume = market.volume().total_volume;
  std::set<Ticks> best_bids;
  std::set<std::uint8_t> venues;
  std::size_t trades = 0, inserts = 0, updates = 0, removes = 0, notes = 0;
  std::vector<MarketEvent> events;
  for (int step = 0; step < 100000; ++step) {
    events.clear();
    market.next(events);
    std::optional<TradePrint> trade;
    for (const auto& event : events) {
      if (const auto* t = std::get_if<TradePrint>(&event)) {
        ASSERT_TRUE(t->price == book.best_bid() || t->price == book.best_ask())
            << "trade away from the touch at step " << step;
        ASSERT_GT(t->size, 0);
        trade = *t;
        ++trades;
      } else if (const auto* change = std::get_if<DepthChange>(&event)) {
        if (trade && change == std::get_if<DepthChange>(&events[1])) {
          ASSERT_EQ(change->price, trade->price) << "a trade takes from the row it printed at";
          ASSERT_EQ(change->exchange, trade->exchange);
        }
        ASSERT_NO_FATAL_FAILURE(book.apply(*change));
        venues.insert(change->exchange);
        inserts += change->operation == DepthOp::insert;
        updates += change->operation == DepthOp::update;
        removes += change->operation == DepthOp::remove;
      } else if (const auto* v = std::get_if<VolumeUpdate>(&event)) {
        ASSERT_TRUE(trade.has_value()) << "volume moves only with a trade";
        volume += static_cast<double>(trade->size);
        ASSERT_DOUBLE_EQ(v->total_volume, volume);
        ASSERT_GT(v->vwap, 0.0);
      } else {
        ++notes;
      }
    }
    ASSERT_NO_FATAL_FAILURE(book.check()) << "after step " << step;
    best_bids.insert(book.best_bid());
    const double mid = static_cast<double>(book.best_bid() + book.best_ask()) / 2.0;
    ASSERT_LT(std::abs(mid / static_cast<double>(market.reference_price()) - 1.0), 0.03)
        << "the price wandered out of its band";
  }
  EXPECT_GT(trades, 10000u);
  EXPECT_GT(inserts, 5000u);
  EXPECT_GT(removes, 5000u);
  EXPECT_GT(updates, 30000u);
  EXPECT_GT(notes, 0u);
  EXPECT_GT(best_bids.size(), 10u) << "the touch should move";
  EXPECT_EQ(venues.size(), 9u) << "eight venues and rows without one";
}

TEST(SyntheticMarket, DepthOnlyStreamKeepsTheBookConsistent) {
  SyntheticMarket market(3, "MSFT");
  ClientBook book;
  for (const auto& row : market.snapshot())
    book.apply(row);
  for (int step = 0; step < 100000; ++step) {
    ASSERT_NO_FATAL_FAILURE(book.apply(market.next_depth()));
    ASSERT_NO_FATAL_FAILURE(book.check()) << "after step " << step;
  }
}

TEST(SyntheticMarket, SameSeedAndSymbolGiveTheSameStream) {
  auto stream = [](std::uint64_t seed, const std::string& symbol) {
    SyntheticMarket market(seed, symbol);
    std::vector<std::string> out;
    for (const auto& row : market.snapshot())
      out.push_back(encoded(row));
    std::vector<MarketEvent> events;
    for (int i = 0; i < 2000; ++i)
      market.next(events);
    for (const auto& e : events)
      out.push_back(encoded(e));
    return out;
  };
  EXPECT_EQ(stream(1, "AAPL"), stream(1, "AAPL"));
  EXPECT_NE(stream(1, "AAPL"), stream(2, "AAPL"));
  EXPECT_NE(stream(1, "AAPL"), stream(1, "MSFT"));
}

TEST(SyntheticMarket, CompanyInfoAndLuldBandAroundTheReference) {
  EXPECT_EQ(SyntheticMarket(1, "AAPL").company().long_name, "Apple Inc");
  const auto other = SyntheticMarket(1, "ZZZQ").company();
  EXPECT_EQ(other.long_name, "ZZZQ Holdings Inc");
  EXPECT_FALSE(other.industry.empty());
  EXPECT_FALSE(other.category.empty());

  for (const std::string symbol : {"AAPL", "MSFT", "TSLA", "QQQ"}) {
    SyntheticMarket market(5, symbol);
    LuldBand band(5, symbol);
    const double reference = to_price(market.reference_price());
    for (int i = 0; i < 1000; ++i) {
      ASSERT_LT(band.limit_down(), reference * 0.97) << symbol;
      ASSERT_GT(band.limit_up(), reference * 1.03) << symbol;
      ASSERT_NEAR(band.limit_up() - reference, reference - band.limit_down(), reference * 0.03);
      band.advance();
    }
    EXPECT_EQ(band.indicator(), "A");
  }
}

TEST(Encode, MarketMessagesCarrySeqTypeAndTheirFields) {
  std::string out;
  encode_depth(out, 42, "AAPL", {3, DepthOp::remove, false, 10125, 300, 1});
  EXPECT_EQ(decode(out), Json::parse(R"({"seq":42,"type":"depth","symbol":"AAPL","position":3,
      "operation":2,"side":"ask","price":101.25,"size":300,"exchange":"NSDQ"})"));

  out.clear();
  encode_trade(out, 43, "AAPL", {10125, 200, 0}, "09:30:01");
  EXPECT_EQ(decode(out), Json::parse(R"({"seq":43,"type":"trade","symbol":"AAPL",
      "time":"09:30:01","price":101.25,"size":200,"exchange":""})"));

  out.clear();
  encode_rt_volume(out, 44, "AAPL", {1234500.0, 101.5});
  EXPECT_EQ(decode(out), Json::parse(R"({"seq":44,"type":"rt_volume","symbol":"AAPL",
      "total_volume":1234500,"vwap":101.5})"));

  out.clear();
  encode_contract_info(out, 45, "AAPL", {"Apple Inc", "Technology", "Computers"});
  EXPECT_EQ(decode(out), Json::parse(R"({"seq":45,"type":"contract_info","symbol":"AAPL",
      "long_name":"Apple Inc","industry":"Technology","category":"Computers"})"));

  out.clear();
  encode_snapshot(
      out, 46, "AAPL",
      {{0, DepthOp::insert, true, 10100, 500, 2}, {1, DepthOp::insert, false, 10102, 100, 0}});
  EXPECT_EQ(decode(out), Json::parse(R"({"seq":46,"type":"snapshot","symbol":"AAPL",
      "bids":[{"position":0,"side":"bid","price":101.0,"size":500,"exchange":"ARCA"}],
      "asks":[{"position":1,"side":"ask","price":101.02,"size":100,"exchange":""}]})"));

  out.clear();
  encode_depth_status(out, 47, "AAPL", "ok");
  EXPECT_EQ(decode(out),
            Json::parse(R"({"seq":47,"type":"depth_status","symbol":"AAPL","message":"ok"})"));
}

TEST(Encode, ScriptedObjectsKeepOrderAndUseTheSmallestIntegerFormats) {
  using OJson = nlohmann::ordered_json;
  std::string out;
  encode_json_message(
      out,
      OJson::parse(
          R"({"type":0,"size":100.0,"n":-1,"big":18446744073709551615,"s":"é","nil":null,"t":true,"arr":[1,2]})"),
      7);
  const std::string expected =
      "\x89"s                                         // map of 9: seq first
      "\xa3seq\x07"                                   // automatic seq as positive fixint
      "\xa4type\x00"                                  // fixint 0
      "\xa4size\xcb\x40\x59\x00\x00\x00\x00\x00\x00"  // float 64, not an integer
      "\xa1n\xff"                                     // negative fixint
      "\xa3"
      "big\xcf\xff\xff\xff\xff\xff\xff\xff\xff"  // uint 64
      "\xa1s\xa2\xc3\xa9"
      "\xa3nil\xc0"
      "\xa1t\xc3"
      "\xa3"
      "arr\x92\x01\x02";
  EXPECT_EQ(out, std::string(expected.data(), expected.size()));

  out.clear();
  encode_json_message(out, OJson::parse(R"({"type":"trade","seq":-5})"), 7);
  EXPECT_EQ(out, "\x82\xa4type\xa5trade\xa3seq\xfb"s);  // as written

  out.clear();
  encode_json_message(out, OJson::parse(R"([1,"a"])"), 7);
  EXPECT_EQ(out, std::string("\x92\x01\xa1"
                             "a",
                             4));  // not an object: no seq
}

TEST(Encode, LuldBandText) {
  EXPECT_EQ(
      luld_band_text("AAPL", 105.25, 95.5, "A"),
      R"({"type":"Luld","data":{"symbol":"AAPL","limit_up":105.25,"limit_down":95.5,"indicator":"A"}})");
}

}  // namespace
}  // namespace depthpane::relay

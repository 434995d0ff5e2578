// Columns survive their compact encoding exactly, whatever changed between
// two of them.

#include <gtest/gtest.h>

#include <limits>
#include <vector>

#include "history/column_codec.hpp"

namespace depthpane::history {
namespace {

constexpr auto kMax = std::numeric_limits<std::int64_t>::max();
constexpr auto kMin = std::numeric_limits<std::int64_t>::min();

HistoryColumn column(std::int64_t time_ms, std::vector<LevelSize> bids,
                     std::vector<LevelSize> asks) {
  HistoryColumn c;
  c.time_ms = time_ms;
  c.bids = std::move(bids);
  c.asks = std::move(asks);
  return c;
}

TEST(ColumnCodec, ASeriesOfColumnsReadsBackAsWritten) {
  std::vector<HistoryColumn> series;
  series.push_back(column(1'700'000'000'000, {{1000, 5}, {1001, 7}}, {{1003, 2}}));
  // A level that comes, one that changes size, one that goes.
  series.push_back(column(1'700'000'000'100, {{999, 1}, {1001, 8}}, {{1003, 2}}));
  // One side empties; best prices, volume, VWAP and the band appear.
  auto figures = column(1'700'000'000'200, {{999, 1}}, {});
  figures.best_bid_key = 999;
  figures.total_volume = 12'345.0;
  figures.vwap = 10.0123;
  figures.luld = PriceBand{11.0, 9.0};
  series.push_back(figures);
  // Trades of each class, one at a price below zero, sizes at the limits.
  auto trades = column(1'700'000'000'300, {{999, 1}}, {{-5, kMax}});
  trades.best_bid_key = 999;
  trades.best_ask_key = -5;
  trades.total_volume = 12'345.0;
  trades.vwap = 10.0123;
  trades.luld = PriceBand{11.0, 9.0};
  trades.trades = {{1'700'000'000'250, 1000, 100, TradeClass::flat},
                   {1'700'000'000'260, 1002, kMax, TradeClass::up},
                   {1'700'000'000'299, -3, kMin, TradeClass::down}};
  series.push_back(trades);
  // The band goes away and the time stands still.
  auto no_band = trades;
  no_band.luld.reset();
  no_band.trades.clear();
  series.push_back(no_band);
  // Far-apart keys and a negative size.
  series.push_back(column(1'700'000'000'300, {{kMin + 1, -4}, {kMax, 1}}, {}));

  std::vector<std::uint8_t> bytes;
  ByteWriter out(bytes);
  CodecState writer;
  for (const auto& c : series)
    encode_column(c, writer, out);

  ByteReader in(bytes);
  CodecState reader;
  for (const auto& expected : series) {
    SCOPED_TRACE(expected.time_ms);
    EXPECT_EQ(decode_column(in, reader), expected);
  }
  EXPECT_TRUE(in.at_end());
}

TEST(ColumnCodec, AnUnchangedColumnTakesAFewBytes) {
  std::vector<LevelSize> levels;
  for (std::int64_t key = 100'000; key < 100'080; ++key)
    levels.push_back({key, key * 3});
  auto first = column(1'700'000'000'000, levels, levels);
  auto second = first;
  second.time_ms += 100;

  std::vector<std::uint8_t> bytes;
  ByteWriter out(bytes);
  CodecState state;
  encode_column(first, state, out);
  const auto whole = bytes.size();
  encode_column(second, state, out);
  EXPECT_LE(bytes.size() - whole, 6u);
}

}  // namespace
}  // namespace depthpane::history

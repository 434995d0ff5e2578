// A history restored at another keeper's mark goes on as that keeper did:
// the trades waiting for the next column, the class of the next trade (from
// the price of the one before) and the band come back with the columns.

#include "app/history_keeper.hpp"

#include <gtest/gtest.h>

#include <cstdint>

namespace depthpane::testing {
namespace {

constexpr std::size_t kSegment = history::HistoryStore::kColumnsPerSegment;

feed::TradeEvent trade_at(double price) {
  return {.time = "10:00:00", .exchange = "NSDQ", .price = price, .size = 100};
}

app::BookPicture book_with(std::int64_t size) {
  return {.bids = {{1000, size}}, .asks = {{1001, 5}}, .best_bid = 10.00, .best_ask = 10.01};
}

TEST(HistoryKeeper, RestoredAtAMarkItGoesOnAsTheKeeperThatMadeIt) {
  std::int64_t now_ms = 0;
  app::HistoryKeeper ahead;
  ahead.restart([&] { return now_ms; });
  ahead.set_band(history::PriceBand{11.0, 9.0});
  for (std::size_t i = 0; i < kSegment; ++i, now_ms += 100)
    ASSERT_TRUE(ahead.take_column(book_with(static_cast<std::int64_t>(i + 1)), true, 0, 0));
  ahead.add_trade(trade_at(10.05));
  auto mark = ahead.mark();
  ASSERT_TRUE(mark);
  // It reads on: a trade up from the last, and a column.
  ahead.add_trade(trade_at(10.06));
  ASSERT_TRUE(ahead.take_column(book_with(7), true, 0, 0));

  app::HistoryKeeper restored;
  restored.restart([&] { return now_ms; });
  ASSERT_TRUE(restored.restore(*mark, ahead));
  restored.add_trade(trade_at(10.06));
  const auto column = restored.take_column(book_with(7), true, 0, 0);
  ASSERT_TRUE(column);
  ASSERT_EQ(column->trades.size(), 2u) << "the trade that waited at the mark";
  EXPECT_EQ(column->trades[1].trade_class, history::TradeClass::up);
  EXPECT_EQ(column->luld, (history::PriceBand{11.0, 9.0}));
  EXPECT_EQ(restored.query(std::nullopt, std::nullopt, 10000).columns,
            ahead.query(std::nullopt, std::nullopt, 10000).columns);
}

TEST(HistoryKeeper, OnlyAtTheEndOfASegmentIsThereAMark) {
  app::HistoryKeeper keeper;
  ASSERT_TRUE(keeper.mark());  // nothing kept yet
  ASSERT_TRUE(keeper.take_column(book_with(1), true, 0, 0));
  EXPECT_FALSE(keeper.mark());
}

}  // namespace
}  // namespace depthpane::testing

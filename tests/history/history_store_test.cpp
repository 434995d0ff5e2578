// What the history keeps and how it reads back at any zoom: a small table of
// known columns per behaviour.

#include <gtest/gtest.h>

#include <algorithm>
#include <iterator>
#include <random>
#include <vector>

#include "history/history_store.hpp"

namespace depthpane::history {
namespace {

// Builds a column that has only a bid side. The bids must be listed from lowest to highest price,
// because the last one is taken as the best bid; with no bids, the best price key keeps its
// default.
HistoryColumn bids_at(std::int64_t time_ms, std::vector<LevelSize> bids,
                      std::vector<TradeMark> trades = {}) {
  HistoryColumn c;
  c.time_ms = time_ms;
  c.bids = std::move(bids);
  c.trades = std::move(trades);
  if (!c.bids.empty())
    c.best_bid_key = c.bids.back().price_key;
  return c;
}

// Appends the columns in the order given, which matters because the store does not let time go
// back. The default limits apply unless the caller passes its own.
HistoryStore store_of(const std::vector<HistoryColumn>& columns, HistoryLimits limits = {}) {
  HistoryStore store(limits);
  for (const auto& c : columns)
    store.append(c);
  return store;
}

struct Cell {
  // Matched exactly against a result column's time, so it must be the start of a slice or the time
  // of an unmerged column, not just a moment inside one.
  std::int64_t time_ms;
  std::int64_t price_key;
  std::int64_t size;  // 0: the price is absent from that column
};

// An absent price and a stored size of 0 look the same here, so the columns in these tests use
// sizes above 0 for levels that are present.
std::int64_t bid_size(const HistoryColumn& column, std::int64_t price_key) {
  for (const auto& level : column.bids)
    if (level.price_key == price_key)
      return level.size;
  return 0;
}

TEST(HistoryStore, QueriesAtEveryZoom) {
  // A level at 10.0000 that grows to a wall of 900 and shrinks; a level at
  // 10.0100 that appears at 300 ms and goes at 500 ms.
  const std::vector<HistoryColumn> columns{
      bids_at(0, {{100'000, 10}}),
      bids_at(100, {{100'000, 50}}),
      bids_at(200, {{100'000, 900}}),
      bids_at(300, {{100'000, 20}, {100'100, 5}}),
      bids_at(400, {{100'000, 20}, {100'100, 7}}),
      bids_at(500, {{100'000, 30}}),
  };
  const auto store = store_of(columns);

  struct Case {
    const char* name;
    std::int64_t from_ms, to_ms;
    std::size_t columns;
    // The times are compared as a complete list, so an extra or missing column fails the case,
    // while the cells only sample chosen prices.
    std::vector<std::int64_t> times;
    std::vector<Cell> cells;
  };
  // Both ends of a range count: 0 to 599 is 600 ms, so two columns asked make slices of 300 ms.
  // The first covers the columns at 0, 100 and 200 and shows 900. The second starts exactly at the
  // column of 300, so the 900 before it is not carried over and the largest size left is 30. When
  // the range holds no more columns than were asked for, they come back unmerged with their own
  // times.
  const Case cases[] = {
      {"every column, whole",
       0,
       500,
       6,
       {0, 100, 200, 300, 400, 500},
       {{300, 100'100, 5}, {500, 100'100, 0}, {200, 100'000, 900}}},
      {"a range starts with the column in force",
       250,
       450,
       10,
       {200, 300, 400},
       {{200, 100'000, 900}, {400, 100'100, 7}}},
      {"merged into two slices keeps each slice's largest size",
       0,
       599,
       2,
       {0, 300},
       {{0, 100'000, 900}, {300, 100'000, 30}, {0, 100'100, 0}, {300, 100'100, 7}}},
      {"one slice for everything", 0, 599, 1, {0}, {{0, 100'000, 900}, {0, 100'100, 7}}},
      // Three slices of 200 ms from 150: the book standing at 150 (50) counts in the first.
      {"a merged range starts from the book standing then",
       150,
       749,
       3,
       {150, 350, 550},
       {{150, 100'000, 900}, {350, 100'000, 30}, {350, 100'100, 7}, {550, 100'000, 30}}},
      {"before everything kept", -1000, -1, 5, {}, {}},
      {"no columns asked", 0, 500, 0, {}, {}},
      {"a range that ends before it starts", 500, 0, 5, {}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto result = store.query(c.from_ms, c.to_ms, c.columns);
    std::vector<std::int64_t> times;
    for (const auto& column : result)
      times.push_back(column.time_ms);
    EXPECT_EQ(times, c.times);
    for (const auto& cell : c.cells) {
      SCOPED_TRACE(testing::Message() << cell.time_ms << " " << cell.price_key);
      const auto at = std::find_if(result.begin(), result.end(), [&](const HistoryColumn& col) {
        return col.time_ms == cell.time_ms;
      });
      // Stops the test here, since the next line dereferences the iterator.
      ASSERT_NE(at, result.end());
      EXPECT_EQ(bid_size(*at, cell.price_key), cell.size);
    }
  }
}

TEST(HistoryStore, SlicesWithoutAColumnShowTheStandingBook) {
  // Quiet from 150 to 900: the slices between show the book of 150, and the
  // last slice starts from it too.
  const auto store =
      store_of({bids_at(0, {{100, 1}}), bids_at(100, {{100, 2}}), bids_at(120, {{100, 3}}),
                bids_at(150, {{100, 1}}), bids_at(900, {{100, 5}}), bids_at(950, {{100, 4}})});
  // Six columns for five asked forces a merge into slices of 200 ms. The first slice sees sizes 1,
  // 2, 3 and 1 and shows 3; the last starts from the standing 1, then sees 5 and 4, and shows 5.
  const auto result = store.query(0, 999, 5);
  ASSERT_EQ(result.size(), 5u);
  const std::int64_t expected[] = {3, 1, 1, 1, 5};
  for (std::size_t i = 0; i < result.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(result[i].time_ms, static_cast<std::int64_t>(i) * 200);
    EXPECT_EQ(bid_size(result[i], 100), expected[i]);
  }
}

TEST(HistoryStore, TradesKeepTheirClassAndMergeByPriceAndClass) {
  const auto store = store_of({
      bids_at(0, {{100, 1}}, {{0, 100, 10, TradeClass::flat}}),
      bids_at(100, {{100, 1}}, {{90, 101, 20, TradeClass::up}, {95, 100, 5, TradeClass::down}}),
      bids_at(200, {{100, 1}}, {{150, 101, 30, TradeClass::up}, {160, 101, 1, TradeClass::flat}}),
  });
  // Three columns fit in the ten asked for, so each keeps its own trades with their original times
  // and sizes.
  const auto whole = store.query(0, 200, 10);
  ASSERT_EQ(whole.size(), 3u);
  EXPECT_EQ(whole[1].trades, (std::vector<TradeMark>{{90, 101, 20, TradeClass::up},
                                                     {95, 100, 5, TradeClass::down}}));

  // Everything falls in one slice. The two up trades at 101 become one mark of 20 + 30 = 50 that
  // keeps the earlier time, 90. The flat trade at 101 and the two classes at 100 stay apart,
  // because price and class must both match.
  const auto merged = store.query(0, 299, 1);
  ASSERT_EQ(merged.size(), 1u);
  EXPECT_EQ(merged[0].trades, (std::vector<TradeMark>{{0, 100, 10, TradeClass::flat},
                                                      {90, 101, 50, TradeClass::up},
                                                      {95, 100, 5, TradeClass::down},
                                                      {160, 101, 1, TradeClass::flat}}));
}

TEST(HistoryStore, TheBoundDropsTheOldestColumnsFirst) {
  HistoryLimits limits;
  limits.max_bytes = 64 * 1024;
  HistoryStore store(limits);
  std::vector<LevelSize> levels;
  for (std::int64_t key = 0; key < 40; ++key)
    levels.push_back({1000 + key, 1});
  for (std::int64_t i = 0; i < 20'000; ++i) {
    levels[static_cast<std::size_t>(i % 40)].size = i + 1;  // one level changes a column
    store.append(bids_at(i * 100, levels));
    // Checked after every append, so the store may not go over its limit even for a moment before
    // it drops old columns.
    ASSERT_LE(store.memory_bytes(), limits.max_bytes);
  }
  const auto span = store.span();
  ASSERT_TRUE(span);
  EXPECT_EQ(span->last_ms, 1'999'900);
  EXPECT_GT(span->first_ms, 0);
  // Turns a segment's column count into time, which works only because this test appends one
  // column every 100 ms, starting at 0. The first time kept must then be a multiple of it.
  constexpr auto kSegmentMs = static_cast<std::int64_t>(HistoryStore::kColumnsPerSegment) * 100;
  EXPECT_EQ(span->first_ms % kSegmentMs, 0) << "whole segments go";
  EXPECT_EQ(store.column_count(), static_cast<std::size_t>((2'000'000 - span->first_ms) / 100));
  // What is kept still reads back exactly.
  const auto last = store.query(1'999'900, 1'999'900, 1);
  ASSERT_EQ(last.size(), 1u);
  // After the loop, `levels` still holds the sizes of the last column appended, so it serves as
  // the expected book.
  EXPECT_EQ(last[0].bids, levels);
}

// Over long ranges the store answers from its coarser copies. Whatever the
// zoom, no size is lost (each column's largest level shows in its slice or
// the one before, where the coarse entry holding it begins) and every traded
// share is counted once.
TEST(HistoryStore, EveryZoomKeepsEveryWallAndEveryTrade) {
  // The fixed seed gives the same columns on every run, so a failure can be repeated.
  std::mt19937_64 random(42);
  std::vector<HistoryColumn> columns;
  // Shares traded per class, indexed by the numeric value of `TradeClass`, which the loop draws
  // from 0 to 2.
  std::int64_t traded[3] = {0, 0, 0};
  for (std::int64_t i = 0; i < 5000; ++i) {
    std::vector<LevelSize> bids;
    for (std::int64_t key = 0; key < 30; ++key)
      bids.push_back({1000 + key, static_cast<std::int64_t>(random() % 100) + 1});
    // Ordinary sizes stop at 100, so a wall of a million or more is certain to be its column's
    // largest level.
    if (random() % 97 == 0)  // now and then a wall
      bids[random() % bids.size()].size = 1'000'000 + i;
    std::vector<TradeMark> trades;
    for (std::uint64_t t = random() % 3; t > 0; --t) {
      const auto trade_class = static_cast<TradeClass>(random() % 3);
      const auto size = static_cast<std::int64_t>(random() % 500) + 1;
      trades.push_back(
          {i * 100, 1000 + static_cast<std::int64_t>(random() % 30), size, trade_class});
      traded[static_cast<int>(trade_class)] += size;
    }
    // Irregular ticks: only those at which something changed make columns.
    columns.push_back(bids_at(i * 100 + static_cast<std::int64_t>(random() % 3) * 1000 * (i / 700),
                              bids, trades));
  }
  // The random delay grows with `i / 700`: none for the first 700 columns, up to 14 seconds for
  // the last ones. Columns are therefore generated out of order and must be sorted before they are
  // appended.
  std::sort(columns.begin(), columns.end(),
            [](const auto& a, const auto& b) { return a.time_ms < b.time_ms; });
  const auto store = store_of(columns);
  const std::int64_t from = columns.front().time_ms;
  const std::int64_t to = columns.back().time_ms;

  // Each count is below the 5000 columns stored, so every query has to merge, from light merging
  // at 4000 down to a single slice.
  for (const std::size_t asked : {std::size_t{4000}, std::size_t{600}, std::size_t{100},
                                  std::size_t{12}, std::size_t{3}, std::size_t{1}}) {
    SCOPED_TRACE(asked);
    const auto result = store.query(from, to, asked);
    ASSERT_FALSE(result.empty());
    ASSERT_LE(result.size(), asked);
    std::int64_t counted[3] = {0, 0, 0};
    for (const auto& column : result)
      for (const auto& trade : column.trades)
        counted[static_cast<int>(trade.trade_class)] += trade.size;
    EXPECT_EQ(std::vector<std::int64_t>(counted, counted + 3),
              std::vector<std::int64_t>(traded, traded + 3));

    for (const auto& column : columns) {
      const auto largest =
          std::max_element(column.bids.begin(), column.bids.end(),
                           [](const LevelSize& a, const LevelSize& b) { return a.size < b.size; });
      // The output column holding this time, and the one before it.
      auto holding = std::upper_bound(
          result.begin(), result.end(), column.time_ms,
          [](std::int64_t time, const HistoryColumn& c) { return time < c.time_ms; });
      ASSERT_NE(holding, result.begin());
      --holding;
      std::int64_t shown = bid_size(*holding, largest->price_key);
      if (holding != result.begin())
        shown = std::max(shown, bid_size(*std::prev(holding), largest->price_key));
      // At least, not equal: another column merged into the same slice may have had a larger size
      // at this price.
      ASSERT_GE(shown, largest->size) << "column at " << column.time_ms;
    }
  }
}

TEST(HistoryStore, TimeNeverGoesBack) {
  // The second column arrives with an earlier time. It is kept, but takes the time of the one
  // before it, so two columns stand at 1000 in the order they were appended.
  auto store = store_of({bids_at(1000, {{1, 1}}), bids_at(900, {{1, 2}})});
  EXPECT_EQ(store.span(), (TimeSpan{1000, 1000}));
  const auto result = store.query(1000, 1000, 5);
  ASSERT_EQ(result.size(), 2u);
  EXPECT_EQ(result[1].time_ms, 1000);
  EXPECT_EQ(bid_size(result[1], 1), 2);
}

// A copy taken at a segment's end is the store as it stood then: the columns
// appended after it go on the same way, and every zoom reads the same.
TEST(HistoryStore, APrefixAtASegmentEndGoesOnAsTheStoreDidThen) {
  constexpr std::size_t kSegment = HistoryStore::kColumnsPerSegment;
  std::vector<HistoryColumn> columns;
  // Three full segments and 40 columns more, so the original store has gone on past every point at
  // which a prefix is taken.
  for (std::int64_t i = 0; i < static_cast<std::int64_t>(3 * kSegment + 40); ++i)
    columns.push_back(
        bids_at(i * 100, {{1000 + i % 7, i + 1}, {1010, 5}}, {{i * 100, 1000, 1, {}}}));
  const HistoryStore whole = store_of(columns);

  for (std::size_t at : {std::size_t{0}, kSegment, 2 * kSegment}) {
    SCOPED_TRACE(at);
    auto prefix = whole.prefix(at);
    ASSERT_TRUE(prefix);
    // The reference is built from just the first `at` columns. Both stores then receive the same
    // remaining columns, so any state the prefix failed to restore would show up as a difference
    // in some query.
    HistoryStore then =
        store_of({columns.begin(), columns.begin() + static_cast<std::ptrdiff_t>(at)});
    EXPECT_EQ(prefix->appended(), at);
    EXPECT_EQ(prefix->column_count(), then.column_count());
    for (std::size_t i = at; i < columns.size(); ++i) {
      prefix->append(columns[i]);
      then.append(columns[i]);
    }
    for (std::size_t asked : {std::size_t{1}, std::size_t{7}, std::size_t{100}, columns.size()})
      EXPECT_EQ(prefix->query(0, columns.back().time_ms, asked),
                then.query(0, columns.back().time_ms, asked))
          << asked << " columns";
  }
  // Only at the end of a segment, and only of what was appended.
  EXPECT_FALSE(whole.prefix(kSegment + 1));
  EXPECT_FALSE(whole.prefix(4 * kSegment));
}

TEST(HistoryStore, NoPrefixReachesBackBeforeWhatTheBoundDropped) {
  HistoryLimits limits;
  limits.max_bytes = 16 * 1024;
  std::vector<LevelSize> levels;
  for (std::int64_t key = 0; key < 40; ++key)
    levels.push_back({1000 + key, 1});
  HistoryStore store(limits);
  for (std::int64_t i = 0; i < 5'000; ++i) {
    levels[static_cast<std::size_t>(i % 40)].size = i + 1;
    store.append(bids_at(i * 100, levels));
  }
  // `appended` also counts the columns since dropped, so the difference is the position of the
  // oldest one kept.
  const std::uint64_t first_kept = store.appended() - store.column_count();
  ASSERT_GT(first_kept, 0u);
  // The subtraction cannot wrap below zero: the check above rules out 0, and columns are dropped
  // in whole segments.
  EXPECT_FALSE(store.prefix(first_kept - HistoryStore::kColumnsPerSegment));
  // A prefix length is counted from the first column ever appended, not the first one kept. One
  // segment past the oldest kept column therefore yields a copy holding exactly that segment.
  auto kept = store.prefix(first_kept + HistoryStore::kColumnsPerSegment);
  ASSERT_TRUE(kept);
  EXPECT_EQ(kept->column_count(), HistoryStore::kColumnsPerSegment);
}

}  // namespace
}  // namespace depthpane::history

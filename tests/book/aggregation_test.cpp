#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <map>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "book/order_book.hpp"
#include "book/price_order.hpp"

namespace depthpane::book {
namespace {

using feed::DepthEvent;
using feed::DepthOperation;
using feed::Side;
using Pairs = std::vector<std::pair<std::string, std::int64_t>>;

constexpr double inf = std::numeric_limits<double>::infinity();
// NaN compares unequal to everything, itself included, so an expected value of NaN makes EXPECT_EQ
// fail.
constexpr double nan = std::numeric_limits<double>::quiet_NaN();

// One row to store. The position is the key within a side, so rows in one list need distinct
// positions or the later one replaces the earlier.
struct Row {
  std::int32_t position;
  double price;
  std::int64_t size;
  std::string exchange;
};

// Both sides get the same rows so that one book shows both orders.
OrderBook book_with(const std::vector<Row>& rows) {
  OrderBook book("TEST");
  for (const Row& r : rows) {
    for (const Side side : {Side::Bid, Side::Ask}) {
      // An Insert of size 0 removes the row at its position instead of storing it, so rows passed
      // to this helper need a non-zero size if they are to appear in the book.
      book.apply_event(
          DepthEvent{r.exchange, r.price, r.size, r.position, side, DepthOperation::Insert});
    }
  }
  return book;
}

// The price of the row of `side` that comes first in storage order among `positions`.
double first_visited_price(const SideMap& side, const std::vector<std::int32_t>& positions) {
  // A level takes the unrounded price of the first of its rows to be visited. Walking the same map
  // as the aggregation finds that row without fixing an iteration order in the test.
  for (const auto& [position, row] : side) {
    if (std::find(positions.begin(), positions.end(), position) != positions.end()) {
      return row.price;
    }
  }
  // Reached when a test names positions that its book does not hold. ADD_FAILURE lets the function
  // go on, so a value must still be returned.
  ADD_FAILURE() << "no row at the given positions";
  return nan;
}

// Keeps the order of the levels, so comparing the result checks the sorting as well as the prices.
std::vector<double> prices_of(const std::vector<AggregatedLevel>& levels) {
  std::vector<double> prices;
  for (const auto& level : levels) {
    prices.push_back(level.price);
  }
  return prices;
}

TEST(AggregationTest, PricesThatAgreeToFourDecimalsShareALevel) {
  // The key is the price times 10,000, rounded. 101234.1 and 101234.4 both give 101234, while
  // 101234.5 and 101235 both give 101235, so four prices make two levels.
  const OrderBook book = book_with({{0, 10.12341, 100, "NSDQ"},
                                    {1, 10.12344, 50, "ARCA"},
                                    {2, 10.12345, 7, "BATS"},  // rounds half away: 101235
                                    {3, 10.1235, 3, "IEX"}});
  const auto levels = book.aggregate_levels(Side::Bid, 10);
  ASSERT_EQ(levels.size(), 2U);
  // Bids run from the highest key down, so the 101235 level comes first, with a total of 7 + 3 =
  // 10.
  EXPECT_EQ(levels[0], (AggregatedLevel{first_visited_price(book.bids(), {2, 3}), 10,
                                        Pairs{{"BATS", 7}, {"IEX", 3}}}));
  EXPECT_EQ(levels[1], (AggregatedLevel{first_visited_price(book.bids(), {0, 1}), 150,
                                        Pairs{{"NSDQ", 100}, {"ARCA", 50}}}));
}

TEST(AggregationTest, EveryRowGivesItsOwnPairAndNegativeSizesCount) {
  // The two NSDQ rows must stay two pairs, and the row with an empty exchange name must stay too.
  // The total is 100 + 300 + 20 - 30 = 390, and the pairs run from the largest size to the
  // negative one.
  const OrderBook book = book_with(
      {{0, 10.0, 100, "NSDQ"}, {1, 10.0, 300, "NSDQ"}, {2, 10.0, 20, ""}, {3, 10.0, -30, "EDGX"}});
  const auto levels = book.aggregate_levels(Side::Ask, 10);
  ASSERT_EQ(levels.size(), 1U);
  EXPECT_EQ(
      levels[0],
      (AggregatedLevel{10.0, 390, Pairs{{"NSDQ", 300}, {"NSDQ", 100}, {"", 20}, {"EDGX", -30}}}));
}

TEST(AggregationTest, PairsOfEqualSizeKeepTheVisitingOrder) {
  // Enough rows in one level to leave any small-array special case.
  std::vector<Row> rows;
  for (std::int32_t p = 0; p < 40; ++p) {
    // Sizes cycle through 100, 200 and 300, which gives long runs of ties. The exchange names are
    // unique so that a pair can be traced back to its row.
    rows.push_back({p, 25.5, 100 * (1 + p % 3), "X" + std::to_string(p)});
  }
  const OrderBook book = book_with(rows);
  std::map<std::string, std::size_t> visit_rank;
  for (const auto& [position, row] : book.bids()) {
    // The size is read before the insertion, so the ranks count up from 0 in visiting order.
    visit_rank.emplace(row.exchange, visit_rank.size());
  }

  const auto levels = book.aggregate_levels(Side::Bid, 1);
  ASSERT_EQ(levels.size(), 1U);
  const Pairs& pairs = levels[0].exchanges;
  ASSERT_EQ(pairs.size(), 40U);
  for (std::size_t i = 1; i < pairs.size(); ++i) {
    // Sizes must not increase along the list; where two neighbours tie, the row visited earlier
    // must stand first, which an unstable sort would not ensure.
    ASSERT_GE(pairs[i - 1].second, pairs[i].second) << "at " << i;
    if (pairs[i - 1].second == pairs[i].second) {
      EXPECT_LT(visit_rank.at(pairs[i - 1].first), visit_rank.at(pairs[i].first)) << "at " << i;
    }
  }
  // Of the positions 0 to 39, 14 leave remainder 0 when divided by 3, and 13 each leave 1 and 2.
  EXPECT_EQ(levels[0].total_size, 14 * 100 + 13 * 200 + 13 * 300);
}

TEST(AggregationTest, LevelsAreOrderedPerSideAndCutToDepth) {
  std::vector<Row> rows;
  // 7 and 4 share no factor with 15, so both products run through 0 to 14 once: no position is
  // overwritten and the prices are 10.00 to 10.14, one row each. For p = 1 the position is 7 and
  // the price 10.04.
  for (std::int32_t p = 0; p < 15; ++p) {
    // Positions deliberately unrelated to price order.
    rows.push_back({(p * 7) % 15, 10.0 + 0.01 * ((p * 4) % 15), 100, "NSDQ"});
  }
  const OrderBook book = book_with(rows);

  std::vector<double> highest_ten;
  for (int k = 14; k >= 5; --k) {
    // Uses the same expression as the rows, so the doubles match exactly and need no tolerance.
    highest_ten.push_back(10.0 + 0.01 * k);
  }
  EXPECT_EQ(prices_of(book.aggregate_levels(Side::Bid, 10)), highest_ten);

  std::vector<double> lowest_three{10.0, 10.0 + 0.01, 10.0 + 0.02};
  EXPECT_EQ(prices_of(book.aggregate_levels(Side::Ask, 3)), lowest_three);
  // A depth beyond the number of levels gives all of them without padding, and depth 0 gives none.
  EXPECT_EQ(book.aggregate_levels(Side::Ask, 100).size(), 15U);
  EXPECT_TRUE(book.aggregate_levels(Side::Bid, 0).empty());

  const OrderBook small = book_with({{0, 10.02, 1, "A"}, {1, 10.00, 1, "B"}, {2, 10.01, 1, "C"}});
  EXPECT_EQ(prices_of(small.aggregate_levels(Side::Ask, 10)),
            (std::vector<double>{10.00, 10.01, 10.02}));
  EXPECT_EQ(prices_of(small.aggregate_levels(Side::Bid, 10)),
            (std::vector<double>{10.02, 10.01, 10.00}));
}

// One sort of each side (PriceOrder) gives the same levels at every depth.
void expect_price_order_agrees(const OrderBook& book) {
  for (const std::size_t depth :
       {std::size_t{0}, std::size_t{1}, std::size_t{2}, std::size_t{50}}) {
    EXPECT_EQ(PriceOrder(book.bids()).levels(depth, LevelOrder::descending),
              book.aggregate_levels(Side::Bid, depth))
        << "depth " << depth;
    EXPECT_EQ(PriceOrder(book.asks()).levels(depth, LevelOrder::ascending),
              book.aggregate_levels(Side::Ask, depth))
        << "depth " << depth;
  }
}

// A row without a price cannot stand on a ladder: it is skipped, not put at
// key 0, so the level at price 0 keeps its own price and size.
TEST(AggregationTest, RowsWithoutAPriceAreSkipped) {
  std::vector<Row> rows{{100, 10.00, 100, "NSDQ"}, {101, 9.99, 200, "ARCA"}, {102, 0.0, 50, "IEX"}};
  for (std::int32_t p = 0; p < 20; ++p) {
    rows.push_back({p, p % 2 == 0 ? nan : -nan, 1000, "BAD"});
  }
  const OrderBook book = book_with(rows);

  EXPECT_EQ(
      book.aggregate_levels(Side::Bid, 10),
      (std::vector<AggregatedLevel>{
          {10.00, 100, {{"NSDQ", 100}}}, {9.99, 200, {{"ARCA", 200}}}, {0.0, 50, {{"IEX", 50}}}}));
  EXPECT_EQ(prices_of(book.aggregate_levels(Side::Ask, 2)), (std::vector<double>{0.0, 9.99}));
  EXPECT_EQ(book.best_bid(), 10.00);
  EXPECT_EQ(book.best_ask(), 0.0);
  EXPECT_EQ(book.bids().size(), 23U);  // stored, only not shown
  expect_price_order_agrees(book);

  const OrderBook only_nan = book_with({{0, nan, 10, "BAD"}, {1, nan, 20, "BAD"}});
  EXPECT_TRUE(only_nan.aggregate_levels(Side::Bid, 10).empty());
  EXPECT_EQ(only_nan.best_bid(), std::nullopt);
  EXPECT_EQ(only_nan.best_ask(), std::nullopt);
  EXPECT_EQ(only_nan.spread(), std::nullopt);
}

// Infinite prices saturate their keys and so sort as the outermost levels,
// together with finite prices too large for a key.
TEST(AggregationTest, InfinitePricesSortAtTheEnds) {
  const OrderBook book = book_with({{0, 10.0, 3, "A"},
                                    {1, inf, 1, "B"},
                                    {2, 9.99, 4, "C"},
                                    {3, -inf, 5, "D"},
                                    {4, 1e300, 2, "E"},
                                    {5, 10.01, 6, "F"}});
  const double top = first_visited_price(book.bids(), {1, 4});

  const auto bids = book.aggregate_levels(Side::Bid, 10);
  ASSERT_EQ(bids.size(), 5U);
  EXPECT_EQ(prices_of(bids), (std::vector<double>{top, 10.01, 10.0, 9.99, -inf}));
  EXPECT_EQ(bids[0].total_size, 3);
  EXPECT_EQ(prices_of(book.aggregate_levels(Side::Bid, 2)), (std::vector<double>{top, 10.01}));
  EXPECT_EQ(
      prices_of(book.aggregate_levels(Side::Ask, 10)),
      (std::vector<double>{-inf, 9.99, 10.0, 10.01, first_visited_price(book.asks(), {1, 4})}));
  EXPECT_EQ(book.best_bid(), inf);
  EXPECT_EQ(book.best_ask(), -inf);
  expect_price_order_agrees(book);
}

TEST(AggregationTest, LevelSizesSaturateInsteadOfOverflowing) {
  constexpr auto max = std::numeric_limits<std::int64_t>::max();
  constexpr auto min = std::numeric_limits<std::int64_t>::min();
  const OrderBook book =
      book_with({{0, 10.0, max, "A"}, {1, 10.0, max, "B"}, {2, 9.0, min, "C"}, {3, 9.0, min, "D"}});
  const auto levels = book.aggregate_levels(Side::Bid, 10);
  ASSERT_EQ(levels.size(), 2U);
  EXPECT_EQ(levels[0].total_size, max);
  EXPECT_EQ(levels[1].total_size, min);
  expect_price_order_agrees(book);
}

TEST(BestPricesTest, LookAtEveryRowAndGiveTheSpread) {
  OrderBook book("TEST");
  for (std::int32_t p = 0; p < 30; ++p) {
    book.apply_event({"NSDQ", 10.0 - 0.01 * p, 100, p, Side::Bid, DepthOperation::Insert});
    book.apply_event({"NSDQ", 10.01 + 0.01 * p, 100, p, Side::Ask, DepthOperation::Insert});
  }
  // Asking for a single level must not narrow the search for the best prices or change the book.
  ASSERT_EQ(book.aggregate_levels(Side::Bid, 1).size(), 1U);
  EXPECT_EQ(book.best_bid(), 10.0);
  EXPECT_EQ(book.best_ask(), 10.01);
  // 10.01 - 10.0 is not exactly 0.01 in binary, hence the tolerance.
  EXPECT_NEAR(*book.spread(), 0.01, 1e-12);

  // Removing the whole ask side leaves a best bid but no spread.
  for (std::int32_t p = 0; p < 30; ++p) {
    // A Delete finds its row by side and position alone, so the price, size and exchange given
    // here do not matter.
    book.apply_event({"", 0.0, 0, p, Side::Ask, DepthOperation::Delete});
  }
  EXPECT_EQ(book.best_bid(), 10.0);
  EXPECT_EQ(book.best_ask(), std::nullopt);
  EXPECT_EQ(book.spread(), std::nullopt);
  EXPECT_TRUE(book.aggregate_levels(Side::Ask, 10).empty());
}

TEST(BestPricesTest, CrossedBookGivesANegativeSpread) {
  OrderBook book("TEST");
  book.apply_event({"NSDQ", 10.02, 100, 0, Side::Bid, DepthOperation::Insert});
  book.apply_event({"ARCA", 10.00, 100, 0, Side::Ask, DepthOperation::Insert});
  ASSERT_TRUE(book.spread().has_value());
  // The spread is ask minus bid, 10.00 - 10.02, and is reported as it is, without clamping to
  // zero.
  EXPECT_NEAR(*book.spread(), -0.02, 1e-12);
}

// A plain restatement of the aggregation rules (ordered map of keys, stable
// sort) to compare against on random books.
std::vector<AggregatedLevel> reference_levels(const SideMap& rows, std::size_t depth,
                                              LevelOrder order) {
  std::map<std::int64_t, AggregatedLevel> by_key;
  for (const auto& [position, row] : rows) {
    if (std::isnan(row.price)) {
      continue;
    }
    // try_emplace leaves an existing level alone and value-initialises a new one, so the price
    // comes from the first row visited and the total starts at zero.
    const auto [it, created] = by_key.try_emplace(price_key(row.price));
    if (created) {
      it->second.price = row.price;
    }
    // A plain sum without saturation. The random test keeps to sizes from -100 to 300, so it
    // cannot overflow there.
    it->second.total_size += row.size;
    it->second.exchanges.emplace_back(row.exchange, row.size);
  }
  std::vector<AggregatedLevel> levels;
  for (auto& [key, level] : by_key) {
    std::stable_sort(level.exchanges.begin(), level.exchanges.end(),
                     [](const auto& a, const auto& b) { return a.second > b.second; });
    levels.push_back(level);
  }
  // The map yields ascending keys. Reversing the levels leaves the pairs inside them in descending
  // size.
  if (order == LevelOrder::descending) {
    std::reverse(levels.begin(), levels.end());
  }
  levels.resize(std::min(depth, levels.size()));
  return levels;
}

// Every level's key and total, lowest price first, from the restatement.
std::vector<std::pair<std::int64_t, std::int64_t>> reference_totals(const SideMap& rows) {
  std::vector<std::pair<std::int64_t, std::int64_t>> totals;
  for (const auto& level : reference_levels(rows, rows.size(), LevelOrder::ascending))
    totals.emplace_back(price_key(level.price), level.total_size);
  return totals;
}

std::vector<std::pair<std::int64_t, std::int64_t>> price_order_totals(const PriceOrder& order) {
  std::vector<std::pair<std::int64_t, std::int64_t>> totals;
  order.for_each_level(
      [&totals](std::int64_t key, std::int64_t total) { totals.emplace_back(key, total); });
  return totals;
}

// Both ways of choosing the levels (a window of the best keys for display
// depths, a hash of all keys beyond) on both sides of their boundary, and the
// levels of one sort of the side (PriceOrder), which must equal them.
TEST(AggregationTest, RandomBooksMatchAPlainRestatement) {
  std::mt19937_64 random(20240611);
  const std::vector<std::string> exchanges{"NSDQ", "ARCA", "BATS", "EDGX", "IEX", "", "MEMX"};
  const std::vector<std::size_t> depths{0, 1, 10, 127, 128, 129, 200, 1000};
  for (int round = 0; round < 40; ++round) {
    // Few ticks give crowded levels, many ticks give more levels than a depth.
    const int ticks = round % 2 == 0 ? 60 : 400;
    OrderBook book("TEST");
    const int events = 50 + round * 60;
    for (int i = 0; i < events; ++i) {
      const auto tick = static_cast<int>(random() % static_cast<unsigned>(ticks));
      // Sub-tick offsets put several distinct prices into one level.
      const double price = 50.0 + 0.01 * tick + 0.00001 * static_cast<double>(random() % 4);
      const auto size = static_cast<std::int64_t>(random() % 5) * 100 - 100;
      const auto op = static_cast<DepthOperation>(random() % 3);
      book.apply_event({exchanges[random() % exchanges.size()], price, size,
                        static_cast<std::int32_t>(random() % 600),
                        random() % 2 == 0 ? Side::Bid : Side::Ask, op});
    }
    for (const std::size_t depth : depths) {
      EXPECT_EQ(book.aggregate_levels(Side::Bid, depth),
                reference_levels(book.bids(), depth, LevelOrder::descending))
          << "round " << round << " depth " << depth;
      EXPECT_EQ(aggregate_levels(book.asks(), depth, LevelOrder::ascending),
                reference_levels(book.asks(), depth, LevelOrder::ascending))
          << "round " << round << " depth " << depth;
      EXPECT_EQ(PriceOrder(book.bids()).levels(depth, LevelOrder::descending),
                reference_levels(book.bids(), depth, LevelOrder::descending))
          << "round " << round << " depth " << depth;
      EXPECT_EQ(PriceOrder(book.asks()).levels(depth, LevelOrder::ascending),
                reference_levels(book.asks(), depth, LevelOrder::ascending))
          << "round " << round << " depth " << depth;
    }
    EXPECT_EQ(price_order_totals(PriceOrder(book.bids())), reference_totals(book.bids()))
        << "round " << round;
  }
}

// One side sorted again and again as it changes, as the publications do: each
// sort starts from the order of the one before (ranks kept with the rows),
// which rows added, removed (the last row moving into the gap), repriced,
// unpriced or priced again have made stale. Every sort must still come out
// as a fresh copy's, whose rows have no ranks.
TEST(AggregationTest, ASideSortedAfterEachChangeMatchesAFreshCopy) {
  std::mt19937_64 random(20270103);
  const std::vector<std::string> exchanges{"NSDQ", "ARCA", "BATS"};
  OrderBook book("TEST");
  for (int step = 0; step < 6000; ++step) {
    // Sorts a few changes apart, then many: an order gone far out of date.
    const int changes_between_sorts = step < 3000 ? 7 : 211;
    const auto tick = static_cast<int>(random() % 80);
    const bool unpriced = random() % 25 == 0;
    const double price = unpriced ? std::nan("") : 50.0 + 0.01 * tick;
    const auto op = static_cast<DepthOperation>(random() % 3);
    book.apply_event({exchanges[random() % exchanges.size()], price,
                      static_cast<std::int64_t>(random() % 5) * 100 + 100,
                      static_cast<std::int32_t>(random() % 120),
                      random() % 2 == 0 ? Side::Bid : Side::Ask, op});
    if (step % changes_between_sorts != 0)
      continue;
    const OrderBook fresh = book;
    for (const SideMap* side : {&fresh.bids(), &fresh.asks()}) {
      side->price_ranks().count = 0;
      std::fill(side->price_ranks().of_slot.begin(), side->price_ranks().of_slot.end(),
                SideMap::kUnranked);
    }
    EXPECT_EQ(PriceOrder(book.bids()).levels(1000, LevelOrder::descending),
              PriceOrder(fresh.bids()).levels(1000, LevelOrder::descending))
        << "step " << step;
    EXPECT_EQ(price_order_totals(PriceOrder(book.asks())),
              price_order_totals(PriceOrder(fresh.asks())))
        << "step " << step;
    EXPECT_EQ(PriceOrder(book.asks()).levels(10, LevelOrder::ascending),
              reference_levels(book.asks(), 10, LevelOrder::ascending))
        << "step " << step;
  }
}

}  // namespace
}  // namespace depthpane::book

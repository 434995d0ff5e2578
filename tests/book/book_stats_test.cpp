/*
 * Checks the running figures that BookStats derives from successive publications: bid/ask pressure
 * with its z-score, the cumulative imbalance, and the up and down moves of the best bid. A test
 * feeds one object a series of update calls and compares both the returned StatsOutput and the
 * histories kept inside. The object carries state from call to call, so the order of the updates
 * is part of a test's input. The best bid is passed separately from the levels, so the prices made
 * up by levels_of need not agree with it.
 */
#include <cmath>
#include <cstdint>
#include <deque>
#include <optional>
#include <vector>

#include <gtest/gtest.h>

#include "book/book_stats.hpp"

namespace depthpane::book {
namespace {

using Levels = std::vector<AggregatedLevel>;

// Levels whose sizes add up to the given volumes; split over two levels so
// that the sum over levels matters.
Levels levels_of(std::int64_t volume) {
  if (volume == 0) {
    return {};
  }
  // Taking the half away from the whole keeps the sum exact for odd and negative volumes: 25
  // becomes 13 + 12, and -20 becomes -10 + -10.
  return {{10.0, volume - volume / 2, {}}, {9.99, volume / 2, {}}};
}

// Volumes are totals per side, and pressure is the expected ratio.
struct PressureCase {
  const char* name;
  std::int64_t bid_volume;
  std::int64_t ask_volume;
  double pressure;
};

class PressureTest : public ::testing::TestWithParam<PressureCase> {};

TEST_P(PressureTest, IsBidOverAskVolume) {
  BookStats stats;
  const auto out =
      stats.update(levels_of(GetParam().bid_volume), levels_of(GetParam().ask_volume), 10.0);
  EXPECT_DOUBLE_EQ(out.pressure, GetParam().pressure);
  // The reported pressure is also what enters the history. One entry is too few for a z-score.
  EXPECT_EQ(stats.pressure_history(), std::deque<double>{out.pressure});
  EXPECT_EQ(out.pressure_z, std::nullopt);
}

// An ask volume of zero or less gives the neutral 1.0 in place of a division, while a negative bid
// volume is divided as usual: -30 / 60 = -0.5. The names become part of the test names, so they
// must be unique and use only letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(Cases, PressureTest,
                         ::testing::Values(PressureCase{"more_bids", 300, 100, 3.0},
                                           PressureCase{"fewer_bids", 50, 200, 0.25},
                                           PressureCase{"no_bids", 0, 200, 0.0},
                                           PressureCase{"no_asks", 500, 0, 1.0},
                                           PressureCase{"both_empty", 0, 0, 1.0},
                                           PressureCase{"negative_ask_volume", 500, -20, 1.0},
                                           PressureCase{"negative_bid_volume", -30, 60, -0.5}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(PressureZTest, AppearsFromTheFifthPublication) {
  BookStats stats;
  const std::vector<std::int64_t> bid_volumes{100, 100, 100, 100, 200};
  std::vector<std::optional<double>> z_scores;
  for (const auto bids : bid_volumes) {
    z_scores.push_back(stats.update(levels_of(bids), levels_of(100), 10.0).pressure_z);
  }
  for (int i = 0; i < 4; ++i) {
    EXPECT_EQ(z_scores[i], std::nullopt) << "publication " << i + 1;
  }
  // Pressures 1, 1, 1, 1, 2: mean 1.2, population deviation 0.4.
  ASSERT_TRUE(z_scores[4].has_value());
  // (2 - 1.2) / 0.4 = 2. The newest pressure counts in its own mean and deviation. Dividing by n -
  // 1 instead would give a deviation of about 0.447 and a score of about 1.79.
  EXPECT_NEAR(*z_scores[4], 2.0, 1e-9);
}

TEST(PressureZTest, IsZeroForConstantPressure) {
  BookStats stats;
  std::optional<double> z;
  for (int i = 0; i < 5; ++i) {
    z = stats.update(levels_of(300), levels_of(100), 10.0).pressure_z;
  }
  // The deviation is zero here, so a plain division would be 0 / 0 and give NaN.
  EXPECT_EQ(z, 0.0);
}

TEST(PressureZTest, HistoryKeepsTheLatestTwentyPressures) {
  BookStats stats;
  std::optional<double> z;
  for (int i = 1; i <= 25; ++i) {
    // With an ask volume of 1 the pressure equals i, so the history shows directly which
    // publications it kept.
    z = stats.update(levels_of(i), levels_of(1), 10.0).pressure_z;
  }
  std::deque<double> expected;
  for (int i = 6; i <= 25; ++i) {
    expected.push_back(i);
  }
  EXPECT_EQ(stats.pressure_history(), expected);
  // 6..25: mean 15.5, population variance (20^2 - 1) / 12.
  ASSERT_TRUE(z.has_value());
  // The variance is 399 / 12 = 33.25, taken over the twenty kept values and not all 25, which
  // makes the score about 1.65.
  EXPECT_NEAR(*z, (25 - 15.5) / std::sqrt(399.0 / 12.0), 1e-12);
}

TEST(ImbalanceTest, EmptyBookChangesNothing) {
  BookStats stats;
  stats.update(levels_of(300), levels_of(100), 10.0);
  // The first update left (300 - 100) / 400 = 0.5. An empty book has no total to divide by, so it
  // adds no imbalance, although a neutral pressure is still reported.
  const auto out = stats.update({}, {}, std::nullopt);
  EXPECT_EQ(out.pressure, 1.0);
  EXPECT_EQ(stats.imbalance_window(), std::deque<double>{0.5});
  EXPECT_EQ(out.cumulative_delta, 0.5);
  EXPECT_EQ(stats.cumulative_delta(), 0.5);
}

TEST(ImbalanceTest, NonPositiveTotalChangesNothing) {
  BookStats stats;
  // The total is -40. Dividing by it would give (-100 - 60) / -40 = 4, outside the range of -1 to
  // 1 that ordinary volumes produce.
  const auto out = stats.update(levels_of(-100), levels_of(60), 10.0);
  EXPECT_TRUE(stats.imbalance_window().empty());
  EXPECT_EQ(out.cumulative_delta, 0.0);
}

TEST(ImbalanceTest, OnlyBidsClimbToOneHundredAndStay) {
  BookStats stats;
  for (int i = 1; i <= 150; ++i) {
    const auto out = stats.update(levels_of(400), {}, 10.0);
    // Bids alone give an imbalance of 1. From the 101st publication on, a 1 enters and a 1 leaves,
    // so the sum stays at 100.
    ASSERT_EQ(out.cumulative_delta, std::min(i, 100)) << "publication " << i;
  }
  EXPECT_EQ(stats.imbalance_window().size(), 100U);
}

// The delta is a running sum: every value that enters is added, every value
// that leaves is subtracted, in that order; it is never summed afresh.
TEST(ImbalanceTest, DeltaIsKeptIncrementally) {
  BookStats stats;
  std::deque<double> window;
  double expected = 0.0;
  double last = 0.0;
  for (int i = 0; i < 250; ++i) {
    // Bids run from 1 to 11 and asks from 1 to 7, so the total is positive and no publication is
    // skipped. The differing cycles vary the fractions and so the rounding.
    const std::int64_t bids = 1 + (i * 37) % 11;
    const std::int64_t asks = 1 + (i * 53) % 7;
    const double imbalance = static_cast<double>(bids - asks) / static_cast<double>(bids + asks);
    window.push_back(imbalance);
    expected += imbalance;
    // The new value is added before the oldest is subtracted. Floating-point addition depends on
    // order, so swapping the two steps could break the exact comparison below.
    if (window.size() > 100) {
      expected -= window.front();
      window.pop_front();
    }
    last = stats.update(levels_of(bids), levels_of(asks), 10.0).cumulative_delta;
    ASSERT_EQ(last, expected) << "publication " << i + 1;
  }
  EXPECT_EQ(stats.imbalance_window(), window);
  double fresh = 0.0;
  for (const double value : window) {
    fresh += value;
  }
  // The two sums drift apart in the last bits; the kept one is the running sum.
  EXPECT_NEAR(last, fresh, 1e-9);
  EXPECT_NE(last, fresh) << "choose values whose sums round differently";
}

// An empty optional in best_bids stands for a publication without a best bid.
struct TickCase {
  const char* name;
  std::vector<std::optional<double>> best_bids;
  std::uint32_t upticks;
  std::uint32_t downticks;
  std::optional<double> last_best_bid;
};

class TickTest : public ::testing::TestWithParam<TickCase> {};

TEST_P(TickTest, CountsMovesOfTheBestBid) {
  BookStats stats;
  StatsOutput out;
  // The volumes stay equal, so the best bid is the one input that changes.
  for (const auto bid : GetParam().best_bids) {
    out = stats.update(levels_of(100), levels_of(100), bid);
  }
  EXPECT_EQ(out.upticks, GetParam().upticks);
  EXPECT_EQ(out.downticks, GetParam().downticks);
  EXPECT_EQ(stats.last_best_bid(), GetParam().last_best_bid);
  EXPECT_LE(stats.tick_window().size(), 20U);
}

// Returns moves + 1 prices, as the first one is just the reference. Computing them from the start,
// without accumulating, lets the last one equal 10.0 + 0.01 * 30 exactly.
std::vector<std::optional<double>> steps(double start, double step, int moves) {
  std::vector<std::optional<double>> bids;
  for (int i = 0; i <= moves; ++i) {
    bids.push_back(start + step * i);
  }
  return bids;
}

// For 25 ups and 5 downs the prices climb to 10.25 and fall back to 10.20.
std::vector<std::optional<double>> up_then_down(int ups, int downs) {
  auto bids = steps(10.0, 0.01, ups);
  for (int i = 1; i <= downs; ++i) {
    bids.push_back(10.0 + 0.01 * (ups - i));
  }
  return bids;
}

// A bid is compared with the previous bid, not with the last one that ticked, so two half steps do
// not add up to a tick. A missing bid leaves the reference in place: 10.00, nothing, 10.05 counts
// as one uptick. Of 25 ups and 5 downs the window of 20 keeps the last 15 ups and all 5 downs.
INSTANTIATE_TEST_SUITE_P(
    Cases, TickTest,
    ::testing::Values(
        TickCase{"first_best_bid_only_sets_reference", {std::nullopt, 10.0}, 0, 0, 10.0},
        TickCase{"no_best_bid_ever", {std::nullopt, std::nullopt}, 0, 0, std::nullopt},
        TickCase{"half_threshold_step_is_no_tick", {10.0, 10.000005}, 0, 0, 10.000005},
        TickCase{"two_half_steps_are_still_no_tick", {10.0, 10.000005, 10.00001}, 0, 0, 10.00001},
        TickCase{"exactly_threshold_is_no_tick", {10.0, 10.0 + 0.00001}, 0, 0, 10.0 + 0.00001},
        TickCase{"one_cent_up", {10.00, 10.01}, 1, 0, 10.01},
        TickCase{"one_cent_up_and_back", {10.00, 10.01, 10.00}, 1, 1, 10.00},
        TickCase{"unchanged_is_no_tick", {10.00, 10.00, 10.00}, 0, 0, 10.00},
        TickCase{"side_empties_and_returns_higher",
                 {10.00, std::nullopt, std::nullopt, 10.05},
                 1,
                 0,
                 10.05},
        TickCase{"side_empties_and_returns_lower", {10.00, std::nullopt, 9.95}, 0, 1, 9.95},
        TickCase{"thirty_moves_up_keep_twenty", steps(10.0, 0.01, 30), 20, 0, 10.0 + 0.01 * 30},
        TickCase{"window_drops_oldest_moves", up_then_down(25, 5), 15, 5, 10.0 + 0.01 * 20}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(TickTest, WindowHoldsTheLatestDirectionsOldestFirst) {
  BookStats stats;
  for (const double bid : {10.0, 10.01, 10.0, 10.0, 10.02}) {
    // Ticks are recorded even with both sides empty. The moves are up, down, none and up, and the
    // unchanged bid leaves no entry.
    stats.update({}, {}, bid);
  }
  EXPECT_EQ(stats.tick_window(), (std::deque<int>{1, -1, 1}));
}

TEST(StatsOutputTest, ReportsTheFiguresOfTheSamePublication) {
  BookStats stats;
  const auto first = stats.update(levels_of(300), levels_of(100), 10.0);
  EXPECT_EQ(first.pressure, 3.0);
  EXPECT_EQ(first.cumulative_delta, 0.5);
  EXPECT_EQ(first.upticks, 0U);
  const auto second = stats.update(levels_of(100), levels_of(300), 10.01);
  EXPECT_EQ(second.pressure, 1.0 / 3.0);
  // The second imbalance is (100 - 300) / 400 = -0.5, which cancels the first.
  EXPECT_EQ(second.cumulative_delta, 0.0);
  EXPECT_EQ(second.upticks, 1U);
  EXPECT_EQ(second.downticks, 0U);
}

}  // namespace
}  // namespace depthpane::book

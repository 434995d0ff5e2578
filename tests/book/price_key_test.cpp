/*
 * Pins down how price_key turns a double price into a 64-bit integer: multiply by 10000, round
 * halves away from zero, clamp to the integer range, and give 0 for NaN. A table fixes the edge
 * cases by hand, then a seeded random sweep compares the same function with std::llround wherever
 * that result is defined.
 */
#include <cmath>
#include <cstdint>
#include <limits>
#include <random>

#include <gtest/gtest.h>

#include "book/order_book.hpp"

namespace depthpane::book {
namespace {

// The clamping ends: 1e15 * 10000 is 1e19, past the largest 64-bit value of about 9.22e18, so the
// key stops here.
constexpr auto max_key = std::numeric_limits<std::int64_t>::max();
constexpr auto min_key = std::numeric_limits<std::int64_t>::min();

struct KeyCase {
  const char* name;
  double price;
  std::int64_t key;
};

class PriceKeyTest : public ::testing::TestWithParam<KeyCase> {};

TEST_P(PriceKeyTest, MatchesExpectedKey) {
  EXPECT_EQ(price_key(GetParam().price), GetParam().key);
}

// The last argument names each test after its row, so names must be unique and use only letters,
// digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    Cases, PriceKeyTest,
    ::testing::Values(KeyCase{"below_fourth_decimal_half_down", 10.12341, 101234},
                      KeyCase{"below_fourth_decimal_half_up", 10.12344, 101234},
                      // Each of these times 10000 is exactly x.5 in binary floating point.
                      KeyCase{"half_rounds_up_from_zero", 0.00005, 1},
                      KeyCase{"negative_half_rounds_down", -0.00005, -1},
                      KeyCase{"half_on_even_goes_away_from_zero", 0.00025, 3},
                      KeyCase{"negative_half_on_even", -0.00025, -3},
                      KeyCase{"half_at_price_scale", 10.12345, 101235},
                      KeyCase{"negative_half_at_price_scale", -10.12345, -101235},
                      KeyCase{"half_on_even_at_price_scale", 10.00005, 100001},
                      // 12.34565 * 10000 is 123456.49999999999: the product is what rounds.
                      KeyCase{"product_just_below_half", 12.34565, 123456}, KeyCase{"zero", 0.0, 0},
                      KeyCase{"negative_zero", -0.0, 0},
                      KeyCase{"large_price_in_range", 9.2e14, 9200000000000000000},
                      KeyCase{"too_large_saturates", 1e15, max_key},
                      KeyCase{"too_small_saturates", -1e15, min_key},
                      KeyCase{"huge_saturates", 1e300, max_key},
                      KeyCase{"plus_infinity", std::numeric_limits<double>::infinity(), max_key},
                      KeyCase{"minus_infinity", -std::numeric_limits<double>::infinity(), min_key},
                      KeyCase{"not_a_number", std::numeric_limits<double>::quiet_NaN(), 0},
                      KeyCase{"negative_not_a_number", -std::numeric_limits<double>::quiet_NaN(),
                              0}),
    [](const auto& info) { return std::string(info.param.name); });

// Against the C library's rounding (also halves away from zero) wherever its
// result fits, over prices of every scale and values right at the halves.
TEST(PriceKeyTest, AgreesWithLlroundInRange) {
  // A fixed seed repeats the same draws on every run, so a failure can be reproduced.
  std::mt19937_64 random(99);
  std::uniform_real_distribution<double> mantissa(-1.0, 1.0);
  for (int i = 0; i < 200000; ++i) {
    // The exponent runs from -10 to 19, so some products are far out of range and get skipped
    // below.
    const double price = mantissa(random) * std::pow(10.0, static_cast<int>(random() % 30) - 10);
    // Gives odd multiples of half a key step, from -99.99995 to 99.99995; a draw of 1000000 gives
    // 0.5 / 10000 = 0.00005.
    const double halfway =
        (static_cast<double>(static_cast<std::int64_t>(random() % 2000000)) - 1000000.0 + 0.5) /
        10000.0;
    // The neighbour one double nearer zero catches rounding that adds 0.5 and truncates.
    for (const double p : {price, halfway, std::nextafter(halfway, 0.0)}) {
      // llround has no specified result outside the 64-bit range; 2^62 stays well inside it.
      if (std::fabs(p * 10000.0) < 0x1p62) {
        ASSERT_EQ(price_key(p), std::llround(p * 10000.0)) << "price " << p;
      }
    }
  }
}

}  // namespace
}  // namespace depthpane::book

/*
 * Checks SideMap against std::map by applying the same random inserts and erases to both and
 * comparing return values, sizes and contents. A second test covers a repeated insert and an erase
 * of an absent position.
 */
#include <cstdint>
#include <map>
#include <random>
#include <string>

#include <gtest/gtest.h>

#include "book/side_map.hpp"

namespace depthpane::book {
namespace {

// Sorts the rows by position so that storage order doesn't matter. A position met twice fails the
// test here, since the map would otherwise hide it.
std::map<std::int32_t, BookRow> contents(const SideMap& rows) {
  std::map<std::int32_t, BookRow> out;
  for (const auto& [position, row] : rows) {
    EXPECT_TRUE(out.emplace(position, row).second) << "position " << position << " twice";
  }
  return out;
}

// Removal moves the last row into the hole; the position index must follow
// every such move.
TEST(SideMapTest, RandomInsertsAndErasesMatchAnOrderedMap) {
  std::mt19937 random(5);
  SideMap rows;
  std::map<std::int32_t, BookRow> expected;
  for (int i = 0; i < 20000; ++i) {
    // Only 64 positions, -8 to 55, so inserts often hit existing rows and erases often find one.
    const auto position = static_cast<std::int32_t>(random() % 64) - 8;
    if (random() % 3 == 0) {
      EXPECT_EQ(rows.erase(position), expected.erase(position)) << "step " << i;
    } else {
      // The step number makes each row distinct, so a row left stale or moved to the wrong
      // position shows up.
      const BookRow row{"X" + std::to_string(random() % 5), static_cast<double>(i),
                        static_cast<std::int64_t>(i) + 1};
      const auto [slot, created] = rows.try_emplace(position);
      // Must run before expected is written below, or the position would always be found.
      EXPECT_EQ(created, !expected.contains(position)) << "step " << i;
      EXPECT_EQ(slot->first, position);
      slot->second = row;
      expected[position] = row;
    }
    ASSERT_EQ(rows.size(), expected.size()) << "step " << i;
    if (i % 97 == 0) {
      ASSERT_EQ(contents(rows), expected) << "step " << i;
    }
  }
  // Covers the steps after the last periodic comparison, at step 19982.
  EXPECT_EQ(contents(rows), expected);
  EXPECT_EQ(rows.empty(), expected.empty());
}

TEST(SideMapTest, TryEmplaceKeepsAnExistingRow) {
  SideMap rows;
  rows.try_emplace(7).first->second = BookRow{"NSDQ", 10.0, 100};
  const auto [slot, created] = rows.try_emplace(7);
  EXPECT_FALSE(created);
  EXPECT_EQ(slot->second, (BookRow{"NSDQ", 10.0, 100}));
  EXPECT_EQ(rows.erase(8), 0U);
  EXPECT_EQ(rows.erase(7), 1U);
  EXPECT_TRUE(rows.empty());
}

}  // namespace
}  // namespace depthpane::book

#pragma once

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include <boost/unordered/unordered_flat_map.hpp>

#include "book/book_types.hpp"
#include "book/price_key.hpp"
#include "book/saturating_add.hpp"

namespace depthpane::book {

namespace detail {

// Largest size first; pairs of equal size keep the order in which their rows
// were visited.
void sort_pairs_by_size(std::vector<std::pair<std::string, std::int64_t>>& pairs);

// A level that will be returned, before its exchange list is built.
struct LevelDraft {
  std::int64_t key;
  const BookRow* first;  // the first row visited; its price is the level price
  std::int64_t total_size;
  std::uint32_t row_count;
};

// Keys are unique per level and ordered like the prices they come from, so
// ordering by key orders by price without ties.
inline bool comes_before(std::int64_t a, std::int64_t b, LevelOrder order) {
  return order == LevelOrder::descending ? a > b : a < b;
}

// Display depths are small: keep a sorted window of the best `depth` keys
// seen so far. Once the window is full most rows are turned away by one
// comparison, and no hash table is needed. A key that falls out of the window
// can never come back (the window only gets better), so the first row of
// every key that stays is the first row visited with that key.
template <class Rows>
std::vector<LevelDraft> best_levels_in_window(const Rows& rows, std::size_t depth,
                                              LevelOrder order) {
  std::vector<LevelDraft> window;
  window.reserve(depth + 1);
  for (const auto& entry : rows) {
    const BookRow& row = entry.second;
    if (std::isnan(row.price)) {
      continue;
    }
    const auto key = price_key(row.price);
    if (window.size() == depth && comes_before(window.back().key, key, order)) {
      continue;
    }
    const auto it = std::lower_bound(window.begin(), window.end(), key,
                                     [order](const LevelDraft& level, std::int64_t k) {
                                       return comes_before(level.key, k, order);
                                     });
    if (it != window.end() && it->key == key) {
      it->total_size = saturating_add(it->total_size, row.size);
      ++it->row_count;
      continue;
    }
    window.insert(it, LevelDraft{key, &row, row.size, 1});
    if (window.size() > depth) {
      window.pop_back();
    }
  }
  return window;
}

// Any depth: group every row by key, then pick the best `depth` groups.
template <class Rows>
std::vector<LevelDraft> best_levels_by_hash(const Rows& rows, std::size_t depth, LevelOrder order) {
  std::vector<LevelDraft> groups;
  boost::unordered_flat_map<std::int64_t, std::uint32_t> group_of_key;
  for (const auto& entry : rows) {
    const BookRow& row = entry.second;
    if (std::isnan(row.price)) {
      continue;
    }
    const auto key = price_key(row.price);
    const auto [it, created] =
        group_of_key.try_emplace(key, static_cast<std::uint32_t>(groups.size()));
    if (created) {
      groups.push_back(LevelDraft{key, &row, row.size, 1});
    } else {
      LevelDraft& group = groups[it->second];
      group.total_size = saturating_add(group.total_size, row.size);
      ++group.row_count;
    }
  }
  const auto first_comes_before = [order](const LevelDraft& a, const LevelDraft& b) {
    return comes_before(a.key, b.key, order);
  };
  if (depth < groups.size()) {
    const auto kept_end = groups.begin() + static_cast<std::ptrdiff_t>(depth);
    std::nth_element(groups.begin(), kept_end, groups.end(), first_comes_before);
    groups.erase(kept_end, groups.end());
  }
  std::sort(groups.begin(), groups.end(), first_comes_before);
  return groups;
}

// Above this depth the window's inserts would cost more than hashing.
constexpr std::size_t window_depth_limit = 128;

}  // namespace detail

// Groups the rows of one side into price levels and returns the first `depth`
// of them in `order`. Generic over the map so that the benchmark can compare
// map types; the product uses it through aggregate_levels.
//
// Rows whose price is not a number are skipped: they have no place on a
// price ladder, and giving them key 0 would let a NaN become the price of the
// level at 0 and make the ladder order depend on where it was visited.
// Infinite prices are kept: their keys saturate, so they sort as the most
// extreme levels (sharing a level with any finite price that saturates too)
// and leave the order of every other level alone.
//
// Only the levels that are returned get their exchange lists built.
template <class Rows>
std::vector<AggregatedLevel> aggregate_rows(const Rows& rows, std::size_t depth, LevelOrder order) {
  if (depth == 0) {
    return {};
  }
  const std::vector<detail::LevelDraft> drafts =
      depth <= detail::window_depth_limit ? detail::best_levels_in_window(rows, depth, order)
                                          : detail::best_levels_by_hash(rows, depth, order);
  if (drafts.empty()) {
    return {};
  }
  std::vector<AggregatedLevel> levels(drafts.size());
  for (std::size_t i = 0; i < drafts.size(); ++i) {
    levels[i].price = drafts[i].first->price;
    levels[i].total_size = drafts[i].total_size;
    levels[i].exchanges.reserve(drafts[i].row_count);
  }
  // Visit the rows again in the same order so that each level's pairs stand
  // in visiting order before the stable sort by size.
  const std::int64_t last_key = drafts.back().key;
  for (const auto& entry : rows) {
    const BookRow& row = entry.second;
    if (std::isnan(row.price)) {
      continue;
    }
    const auto key = price_key(row.price);
    if (detail::comes_before(last_key, key, order)) {
      continue;
    }
    const auto it = std::lower_bound(drafts.begin(), drafts.end(), key,
                                     [order](const detail::LevelDraft& level, std::int64_t k) {
                                       return detail::comes_before(level.key, k, order);
                                     });
    if (it != drafts.end() && it->key == key) {
      levels[static_cast<std::size_t>(it - drafts.begin())].exchanges.emplace_back(row.exchange,
                                                                                   row.size);
    }
  }
  for (AggregatedLevel& level : levels) {
    detail::sort_pairs_by_size(level.exchanges);
  }
  return levels;
}

}  // namespace depthpane::book

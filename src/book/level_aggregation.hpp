#pragma once

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <numeric>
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
// Only the levels that are returned get their exchange lists built; the
// others are reduced to a key, so the cost is one hash probe per row plus
// the levels kept.
template <class Rows>
std::vector<AggregatedLevel> aggregate_rows(const Rows& rows, std::size_t depth, LevelOrder order) {
  constexpr auto not_kept = std::numeric_limits<std::uint32_t>::max();
  struct Group {
    std::int64_t key;
    const BookRow* first;  // its price is the level price
    std::int64_t total_size;
    std::uint32_t row_count;
    std::uint32_t output_index;
  };
  struct Visit {
    const BookRow* row;
    std::uint32_t group;
  };

  std::vector<Group> groups;
  std::vector<Visit> visits;
  visits.reserve(rows.size());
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
      groups.push_back(Group{key, &row, 0, 0, not_kept});
    }
    Group& group = groups[it->second];
    group.total_size = saturating_add(group.total_size, row.size);
    ++group.row_count;
    visits.push_back(Visit{&row, it->second});
  }

  // Keys are unique per group and ordered like the prices they come from, so
  // ordering by key orders by price without ties.
  std::vector<std::uint32_t> ranked(groups.size());
  std::iota(ranked.begin(), ranked.end(), 0U);
  const auto comes_first = [&groups, order](std::uint32_t a, std::uint32_t b) {
    return order == LevelOrder::descending ? groups[a].key > groups[b].key
                                           : groups[a].key < groups[b].key;
  };
  const std::size_t kept = std::min(depth, groups.size());
  if (kept < groups.size()) {
    std::partial_sort(ranked.begin(), ranked.begin() + static_cast<std::ptrdiff_t>(kept),
                      ranked.end(), comes_first);
  } else {
    std::sort(ranked.begin(), ranked.end(), comes_first);
  }

  std::vector<AggregatedLevel> levels(kept);
  for (std::size_t i = 0; i < kept; ++i) {
    Group& group = groups[ranked[i]];
    group.output_index = static_cast<std::uint32_t>(i);
    levels[i].price = group.first->price;
    levels[i].total_size = group.total_size;
    levels[i].exchanges.reserve(group.row_count);
  }
  for (const Visit& visit : visits) {
    const auto index = groups[visit.group].output_index;
    if (index != not_kept) {
      levels[index].exchanges.emplace_back(visit.row->exchange, visit.row->size);
    }
  }
  for (AggregatedLevel& level : levels) {
    detail::sort_pairs_by_size(level.exchanges);
  }
  return levels;
}

}  // namespace depthpane::book

#include "book/price_order.hpp"

#include <algorithm>
#include <boost/sort/pdqsort/pdqsort.hpp>
#include <cmath>

#include "book/level_aggregation.hpp"
#include "book/price_key.hpp"

namespace depthpane::book {
namespace {

// Sorts [first, last) by insertion while that takes at most `most_moves`
// moves; false, with the values all still there in some order, once it
// would take more.
bool insertion_sort_within(std::vector<std::uint64_t>::iterator first,
                           std::vector<std::uint64_t>::iterator last, std::size_t most_moves) {
  std::size_t moves = 0;
  for (auto next = first; next != last; ++next) {
    const std::uint64_t value = *next;
    auto at = next;
    for (; at != first && *(at - 1) > value; --at) {
      *at = *(at - 1);
      if (++moves > most_moves) {
        *(at - 1) = value;
        return false;
      }
    }
    *at = value;
  }
  return true;
}

}  // namespace

PriceOrder::PriceOrder(const SideMap& rows) : rows_(rows) {
  sorted_.reserve(rows.size());
  SideMap::PriceRanks& ranks = rows.price_ranks();
  const auto count = static_cast<std::uint32_t>(rows.size());
  const auto take = [&](std::uint32_t slot) {
    const double price = rows.begin()[slot].second.price;
    if (!std::isnan(price))
      sorted_.push_back({price_key(price), slot});
  };
  // The rows the last sort ranked, in its order, then those it did not.
  ranks.slot_of_rank.assign(ranks.count, SideMap::kUnranked);
  for (std::uint32_t slot = 0; slot < count; ++slot)
    if (const std::uint32_t rank = ranks.of_slot[slot]; rank < ranks.count)
      ranks.slot_of_rank[rank] = slot;
  for (const std::uint32_t slot : ranks.slot_of_rank)
    if (slot != SideMap::kUnranked)
      take(slot);
  const std::size_t ranked = sorted_.size();
  for (std::uint32_t slot = 0; slot < count; ++slot)
    if (ranks.of_slot[slot] >= ranks.count)
      take(slot);
  sort(ranked);
  std::fill(ranks.of_slot.begin(), ranks.of_slot.end(), SideMap::kUnranked);
  for (std::size_t i = 0; i < sorted_.size(); ++i)
    ranks.of_slot[sorted_[i].slot] = static_cast<std::uint32_t>(i);
  ranks.count = static_cast<std::uint32_t>(sorted_.size());
}

void PriceOrder::sort(std::size_t nearly_sorted) {
  if (sorted_.empty())
    return;
  const auto [lowest, highest] =
      std::minmax_element(sorted_.begin(), sorted_.end(),
                          [](const KeyedSlot& a, const KeyedSlot& b) { return a.key < b.key; });
  const std::int64_t base = lowest->key;
  // A side's prices lie close together: their distance from the lowest and
  // the slot fit one 64-bit number, which sorts about a fifth faster than a
  // pair compared field by field. Keys so far apart that they do not fit
  // (saturated ones of infinite prices) take the pair's order.
  if (static_cast<std::uint64_t>(highest->key) - static_cast<std::uint64_t>(base) <= UINT32_MAX) {
    std::vector<std::uint64_t> packed;
    packed.reserve(sorted_.size());
    for (const KeyedSlot& entry : sorted_)
      packed.push_back((static_cast<std::uint64_t>(entry.key) - static_cast<std::uint64_t>(base))
                           << 32 |
                       entry.slot);
    // The rows ranked before have mostly kept their places: insertion sorts
    // them in a pass or two. The rest sort alone, and the two merge.
    const auto middle = packed.begin() + static_cast<std::ptrdiff_t>(nearly_sorted);
    if (!insertion_sort_within(packed.begin(), middle, 4 * nearly_sorted))
      boost::sort::pdqsort(packed.begin(), middle);
    boost::sort::pdqsort(middle, packed.end());
    std::inplace_merge(packed.begin(), middle, packed.end());
    for (std::size_t i = 0; i < packed.size(); ++i)
      sorted_[i] = {base + static_cast<std::int64_t>(packed[i] >> 32),
                    static_cast<std::uint32_t>(packed[i])};
    return;
  }
  // Slots are unique, so this order has no ties and needs no stable sort.
  std::sort(sorted_.begin(), sorted_.end(), [](const KeyedSlot& a, const KeyedSlot& b) {
    return a.key != b.key ? a.key < b.key : a.slot < b.slot;
  });
}

AggregatedLevel PriceOrder::level_of(std::size_t first, std::size_t end) const {
  AggregatedLevel level;
  level.price = row(first).price;
  level.exchanges.reserve(end - first);
  for (std::size_t i = first; i < end; ++i) {
    const BookRow& entry = row(i);
    level.total_size = saturating_add(level.total_size, entry.size);
    level.exchanges.emplace_back(entry.exchange, entry.size);
  }
  detail::sort_pairs_by_size(level.exchanges);
  return level;
}

std::vector<AggregatedLevel> PriceOrder::levels(std::size_t depth, LevelOrder order) const {
  std::vector<AggregatedLevel> levels;
  if (order == LevelOrder::ascending) {
    for (std::size_t first = 0; first < sorted_.size() && levels.size() < depth;) {
      std::size_t end = first + 1;
      while (end < sorted_.size() && sorted_[end].key == sorted_[first].key)
        ++end;
      levels.push_back(level_of(first, end));
      first = end;
    }
    return levels;
  }
  for (std::size_t end = sorted_.size(); end > 0 && levels.size() < depth;) {
    std::size_t first = end - 1;
    while (first > 0 && sorted_[first - 1].key == sorted_[end - 1].key)
      --first;
    levels.push_back(level_of(first, end));
    end = first;
  }
  return levels;
}

}  // namespace depthpane::book

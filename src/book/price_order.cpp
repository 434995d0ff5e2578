#include "book/price_order.hpp"

#include <algorithm>
#include <boost/sort/pdqsort/pdqsort.hpp>
#include <cmath>

#include "book/level_aggregation.hpp"
#include "book/price_key.hpp"

namespace depthpane::book {

PriceOrder::PriceOrder(const SideMap& rows) : rows_(rows) {
  sorted_.reserve(rows.size());
  std::vector<std::uint32_t>& hint = rows.order_hint();
  const auto count = static_cast<std::uint32_t>(rows.size());
  std::vector<std::uint32_t> unpriced;
  const auto take = [&](std::uint32_t slot) {
    const double price = rows.begin()[slot].second.price;
    if (std::isnan(price))
      unpriced.push_back(slot);
    else
      sorted_.push_back({price_key(price), slot});
  };
  for (const std::uint32_t slot : hint)
    if (slot < count)
      take(slot);
  for (auto slot = static_cast<std::uint32_t>(hint.size()); slot < count; ++slot)
    take(slot);
  sort();
  hint.clear();
  for (const KeyedSlot& entry : sorted_)
    hint.push_back(entry.slot);
  hint.insert(hint.end(), unpriced.begin(), unpriced.end());
}

void PriceOrder::sort() {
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
    boost::sort::pdqsort(packed.begin(), packed.end());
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

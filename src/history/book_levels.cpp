/*
 * Collects one side's rows under their price keys, sorts them, and folds equal neighbours together
 * in place.
 */
#include "history/book_levels.hpp"

#include <algorithm>
#include <cmath>

#include "book/price_key.hpp"
#include "book/saturating_add.hpp"

namespace depthpane::history {

std::vector<LevelSize> book_levels(const book::SideMap& rows) {
  std::vector<LevelSize> levels;
  levels.reserve(rows.size());
  for (const auto& [position, row] : rows) {
    if (!std::isnan(row.price))
      levels.push_back({book::price_key(row.price), row.size});
  }
  std::sort(levels.begin(), levels.end(),
            [](const LevelSize& a, const LevelSize& b) { return a.price_key < b.price_key; });
  // Sum the rows of each price into its first entry.
  std::size_t kept = 0;
  // `kept` never passes `i`, so only entries already read are overwritten: sizes 10, 20 and 1 at
  // keys 5, 5 and 7 become 30 and 1.
  for (std::size_t i = 0; i < levels.size(); ++i) {
    if (kept > 0 && levels[kept - 1].price_key == levels[i].price_key)
      levels[kept - 1].size = book::saturating_add(levels[kept - 1].size, levels[i].size);
    else
      levels[kept++] = levels[i];
  }
  levels.resize(kept);
  // Size 0 means a removed level to the column codec, so none may remain.
  std::erase_if(levels, [](const LevelSize& level) { return level.size == 0; });
  return levels;
}

}  // namespace depthpane::history

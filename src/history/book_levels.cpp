/*
 * Flattens one side of the book into the zero-free, price-ordered level list that a history column
 * is encoded from.
 */
#include "history/book_levels.hpp"

namespace depthpane::history {

std::vector<LevelSize> book_levels(const book::PriceOrder& rows) {
  std::vector<LevelSize> levels;
  levels.reserve(rows.row_count());
  rows.for_each_level([&levels](std::int64_t key, std::int64_t size) {
    if (size != 0)
      levels.push_back({key, size});
  });
  return levels;
}

}  // namespace depthpane::history

#include "book/level_aggregation.hpp"

namespace depthpane::book::detail {

void sort_pairs_by_size(std::vector<std::pair<std::string, std::int64_t>>& pairs) {
  const auto larger = [](const auto& a, const auto& b) { return a.second > b.second; };
  // A level holds a handful of rows; insertion sort needs no buffer (which
  // std::stable_sort allocates on every call) and is stable as written: a
  // pair moves only past pairs that are strictly smaller.
  constexpr std::size_t insertion_sort_limit = 16;
  if (pairs.size() > insertion_sort_limit) {
    std::stable_sort(pairs.begin(), pairs.end(), larger);
    return;
  }
  for (std::size_t i = 1; i < pairs.size(); ++i) {
    if (!larger(pairs[i], pairs[i - 1])) {
      continue;
    }
    auto moving = std::move(pairs[i]);
    std::size_t j = i;
    for (; j > 0 && larger(moving, pairs[j - 1]); --j) {
      pairs[j] = std::move(pairs[j - 1]);
    }
    pairs[j] = std::move(moving);
  }
}

}  // namespace depthpane::book::detail

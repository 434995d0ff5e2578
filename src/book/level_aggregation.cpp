#include "book/level_aggregation.hpp"

namespace depthpane::book::detail {

void sort_pairs_by_size(std::vector<std::pair<std::string, std::int64_t>>& pairs) {
  std::stable_sort(pairs.begin(), pairs.end(),
                   [](const auto& a, const auto& b) { return a.second > b.second; });
}

}  // namespace depthpane::book::detail

#pragma once

#include <vector>

#include "book/price_order.hpp"
#include "history/history_column.hpp"

namespace depthpane::history {

// Every level of one side of the book: the rows' sizes summed per price key
// over exchanges, lowest price first. Prices that are not numbers are left
// out, as the ladder leaves them out, and so are levels whose sizes sum to 0.
std::vector<LevelSize> book_levels(const book::PriceOrder& rows);

}  // namespace depthpane::history

#pragma once

#include <optional>
#include <vector>

#include "history/history_column.hpp"
#include "history/history_store.hpp"
#include "page_protocol/payloads.hpp"

namespace depthpane::app {

namespace event_name {
inline constexpr std::string_view kHistoryColumn = "history-column";
}  // namespace event_name

// One column of the book's history as the page reads it: prices as numbers on
// the ladder's grid, each side's levels as [price, size] pairs lowest price
// first, trades with their class ("up", "down", "flat").
Json to_json(const history::HistoryColumn& column);

// The answer to `get_history`: what is kept (first and last column time, null
// when nothing is) and the columns asked for.
Json history_result_json(const std::optional<history::TimeSpan>& kept,
                         const std::vector<history::HistoryColumn>& columns);

}  // namespace depthpane::app

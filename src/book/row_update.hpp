#pragma once

#include "book/book_types.hpp"
#include "feed/feed_events.hpp"

namespace depthpane::book {

// Applies one depth event to the rows of its side. Insert and Update are the
// same operation: positions are opaque slots, so both simply set the slot.
// Generic over the map so that the benchmark can compare map types.
template <class Rows>
void apply_to_rows(Rows& rows, const feed::DepthEvent& event) {
  if (event.operation != feed::DepthOperation::Delete && event.size != 0) {
    // Assigning into an existing row reuses its string buffer; exchange codes
    // such as "NSDQ" fit the small-string buffer, so no allocation either way.
    BookRow& row = rows.try_emplace(event.position).first->second;
    row.exchange = event.exchange;
    row.price = event.price;
    row.size = event.size;
  } else {
    rows.erase(event.position);
  }
}

}  // namespace depthpane::book

#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "book/book_types.hpp"
#include "book/price_key.hpp"
#include "book/side_map.hpp"
#include "feed/feed_events.hpp"

namespace depthpane::book {

// Groups the rows of one side into price levels, keeps the first `depth` in
// `order` (descending for bids, ascending for asks). Rows whose price is not
// a number are skipped (see aggregate_rows).
std::vector<AggregatedLevel> aggregate_levels(const SideMap& rows, std::size_t depth,
                                              LevelOrder order);

// The Level II book of one symbol. Not synchronised: the owner holds a lock.
class OrderBook {
 public:
  explicit OrderBook(std::string symbol = {});

  const std::string& symbol() const { return symbol_; }
  // Every applied event counts, also a delete that found nothing.
  std::uint64_t update_count() const { return update_count_; }
  const SideMap& bids() const { return bids_; }
  const SideMap& asks() const { return asks_; }

  void apply_event(const feed::DepthEvent& event);

  // Bids highest price first, asks lowest price first.
  std::vector<AggregatedLevel> aggregate_levels(feed::Side side, std::size_t depth) const;

  // Over every row of the side, not only the levels a ladder shows.
  std::optional<double> best_bid() const;
  std::optional<double> best_ask() const;
  // best ask - best bid; negative for a crossed book.
  std::optional<double> spread() const;

 private:
  std::string symbol_;
  SideMap bids_;
  SideMap asks_;
  std::uint64_t update_count_ = 0;
};

}  // namespace depthpane::book

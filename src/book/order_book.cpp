/*
 * Keeps one symbol's bids and asks in two row maps. An event changes only the map of its side,
 * while levels, best prices and spread are worked out from the current rows at each call. No
 * derived result is stored, so none can go stale after an event.
 */
#include "book/order_book.hpp"

#include <utility>

#include "book/best_price.hpp"
#include "book/level_aggregation.hpp"
#include "book/row_update.hpp"

namespace depthpane::book {

std::vector<AggregatedLevel> aggregate_levels(const SideMap& rows, std::size_t depth,
                                              LevelOrder order) {
  return aggregate_rows(rows, depth, order);
}

OrderBook::OrderBook(std::string symbol) : symbol_(std::move(symbol)) {}

void OrderBook::apply_event(const feed::DepthEvent& event) {
  apply_to_rows(event.side == feed::Side::Bid ? bids_ : asks_, event);
  ++update_count_;
}

std::vector<AggregatedLevel> OrderBook::aggregate_levels(feed::Side side, std::size_t depth) const {
  // The book:: qualifier is needed: inside this member the plain name finds the member itself,
  // which hides the free function.
  return side == feed::Side::Bid ? book::aggregate_levels(bids_, depth, LevelOrder::descending)
                                 : book::aggregate_levels(asks_, depth, LevelOrder::ascending);
}

std::optional<double> OrderBook::best_bid() const {
  return best_price(bids_, LevelOrder::descending);
}

std::optional<double> OrderBook::best_ask() const {
  return best_price(asks_, LevelOrder::ascending);
}

std::optional<double> OrderBook::spread() const {
  const auto bid = best_bid();
  const auto ask = best_ask();
  if (!bid || !ask) {
    return std::nullopt;
  }
  return *ask - *bid;
}

}  // namespace depthpane::book

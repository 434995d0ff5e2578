/*
 * Checks how depth events change the rows of an order book. The parameterized test plays a list of
 * events into a fresh book, then compares the rows of both sides and the update count with the
 * expected ones. The cases show a position to be a plain key: Insert and Update both store or
 * replace the row there, size 0 or Delete removes it, and no other row moves.
 */
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "book/order_book.hpp"

namespace depthpane::book {
namespace {

using feed::DepthEvent;
using feed::DepthOperation;
using feed::Side;
using Rows = std::map<std::int32_t, BookRow>;

constexpr auto Insert = DepthOperation::Insert;
constexpr auto Update = DepthOperation::Update;
constexpr auto Delete = DepthOperation::Delete;

// Takes the arguments in the order the cases read best, which differs from the field order of
// DepthEvent.
DepthEvent event(DepthOperation op, Side side, std::int32_t position, double price,
                 std::int64_t size, std::string exchange = "ARCA") {
  return DepthEvent{std::move(exchange), price, size, position, side, op};
}

// Copying into an ordered map makes the comparison independent of the order in which the side
// stores its rows.
Rows rows_of(const SideMap& side) {
  return Rows(side.begin(), side.end());
}

// The maps hold the complete expected content of each side, so a stray row fails the case as
// surely as a missing one.
struct ApplyCase {
  const char* name;
  std::vector<DepthEvent> events;
  Rows bids;
  Rows asks;
};

class ApplyEventTest : public ::testing::TestWithParam<ApplyCase> {};

TEST_P(ApplyEventTest, LeavesExpectedRowsAndCountsEveryEvent) {
  OrderBook book("AAPL");
  for (const DepthEvent& e : GetParam().events) {
    book.apply_event(e);
  }
  EXPECT_EQ(rows_of(book.bids()), GetParam().bids);
  EXPECT_EQ(rows_of(book.asks()), GetParam().asks);
  // Events that change no row, such as a Delete at an empty position, are counted too.
  EXPECT_EQ(book.update_count(), GetParam().events.size());
}

// Ten NSDQ rows from 10.00 down to 9.91, followed by five EDGX rows from 9.50 down to 9.46 at
// positions 0 to 4.
std::vector<DepthEvent> ten_bid_rows_then_snapshot_of_five() {
  std::vector<DepthEvent> events;
  for (std::int32_t p = 0; p < 10; ++p) {
    events.push_back(event(Insert, Side::Bid, p, 10.0 - p * 0.01, 100 + p, "NSDQ"));
  }
  for (std::int32_t p = 0; p < 5; ++p) {
    events.push_back(event(Insert, Side::Bid, p, 9.5 - p * 0.01, 900 + p, "EDGX"));
  }
  return events;
}

// Positions 5 to 9 keep their old rows, as a shorter snapshot does not clear what lies beyond it.
// The side is then no longer in price order: position 0 holds 9.50 and position 5 holds 9.95. The
// prices repeat the expressions used for the events, so they match exactly.
Rows ten_rows_after_snapshot() {
  Rows rows;
  for (std::int32_t p = 0; p < 5; ++p) {
    rows[p] = BookRow{"EDGX", 9.5 - p * 0.01, 900 + p};
  }
  for (std::int32_t p = 5; p < 10; ++p) {
    rows[p] = BookRow{"NSDQ", 10.0 - p * 0.01, 100 + p};
  }
  return rows;
}

// An Insert at an occupied position does not push rows down: after IEX replaces NSDQ at 0, BATS is
// still at 1. A Delete removes its row even when its price and size differ from the stored ones,
// here 11.0 and 70 against 10.0 and 100. A negative size is stored like any other, since zero is
// the one size that removes.
INSTANTIATE_TEST_SUITE_P(
    Cases, ApplyEventTest,
    ::testing::Values(
        ApplyCase{"insert_into_empty",
                  {event(Insert, Side::Bid, 3, 10.0, 100)},
                  {{3, {"ARCA", 10.0, 100}}},
                  {}},
        ApplyCase{"update_at_empty_position_creates",
                  {event(Update, Side::Ask, 7, 10.5, 20)},
                  {},
                  {{7, {"ARCA", 10.5, 20}}}},
        ApplyCase{"insert_at_occupied_position_replaces",
                  {event(Insert, Side::Bid, 0, 10.0, 100, "NSDQ"),
                   event(Insert, Side::Bid, 1, 9.99, 200, "BATS"),
                   event(Insert, Side::Bid, 0, 9.98, 300, "IEX")},
                  {{0, {"IEX", 9.98, 300}}, {1, {"BATS", 9.99, 200}}},
                  {}},
        ApplyCase{"update_at_occupied_position_replaces",
                  {event(Insert, Side::Ask, 2, 10.0, 100, "NSDQ"),
                   event(Update, Side::Ask, 2, 10.01, 50, "")},
                  {},
                  {{2, {"", 10.01, 50}}}},
        ApplyCase{"insert_size_zero_removes",
                  {event(Insert, Side::Bid, 0, 10.0, 100), event(Insert, Side::Bid, 1, 9.9, 1),
                   event(Insert, Side::Bid, 0, 10.0, 0)},
                  {{1, {"ARCA", 9.9, 1}}},
                  {}},
        ApplyCase{"update_size_zero_removes",
                  {event(Insert, Side::Ask, 4, 10.0, 100), event(Update, Side::Ask, 4, 10.0, 0)},
                  {},
                  {}},
        ApplyCase{"delete_removes_whatever_its_size",
                  {event(Insert, Side::Bid, 5, 10.0, 100), event(Delete, Side::Bid, 5, 11.0, 70)},
                  {},
                  {}},
        ApplyCase{"delete_of_absent_position_changes_no_row",
                  {event(Insert, Side::Bid, 0, 10.0, 100), event(Delete, Side::Bid, 1, 10.0, 100),
                   event(Delete, Side::Ask, 0, 10.0, 100)},
                  {{0, {"ARCA", 10.0, 100}}},
                  {}},
        ApplyCase{"size_zero_at_empty_position_changes_no_row",
                  {event(Insert, Side::Bid, 8, 10.0, 0)},
                  {},
                  {}},
        ApplyCase{"negative_size_is_stored",
                  {event(Insert, Side::Ask, 0, 10.0, -40)},
                  {},
                  {{0, {"ARCA", 10.0, -40}}}},
        ApplyCase{"sides_are_separate",
                  {event(Insert, Side::Bid, 0, 10.0, 100), event(Insert, Side::Ask, 0, 10.1, 200),
                   event(Delete, Side::Ask, 0, 10.1, 0)},
                  {{0, {"ARCA", 10.0, 100}}},
                  {}},
        ApplyCase{
            "extreme_positions_are_plain_keys",
            {event(Insert, Side::Bid, INT32_MIN, 10.0, 1),
             event(Insert, Side::Bid, INT32_MAX, 9.0, 2), event(Insert, Side::Bid, -1, 8.0, 3)},
            {{INT32_MIN, {"ARCA", 10.0, 1}}, {-1, {"ARCA", 8.0, 3}}, {INT32_MAX, {"ARCA", 9.0, 2}}},
            {}},
        ApplyCase{"snapshot_inserts_leave_other_positions_in_place",
                  ten_bid_rows_then_snapshot_of_five(),
                  ten_rows_after_snapshot(),
                  {}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(OrderBookTest, NewBookIsEmptyAndKeepsItsSymbol) {
  const OrderBook book("MSFT");
  EXPECT_EQ(book.symbol(), "MSFT");
  EXPECT_EQ(book.update_count(), 0U);
  EXPECT_TRUE(book.bids().empty());
  EXPECT_TRUE(book.asks().empty());
  // A side without rows has no best price. An empty optional keeps that apart from a real price of
  // 0.
  EXPECT_EQ(book.best_bid(), std::nullopt);
  EXPECT_EQ(book.best_ask(), std::nullopt);
  EXPECT_EQ(book.spread(), std::nullopt);
  EXPECT_TRUE(book.aggregate_levels(Side::Bid, 10).empty());
  EXPECT_TRUE(book.aggregate_levels(Side::Ask, 10).empty());
  // A default-constructed book is valid and has an empty symbol.
  EXPECT_EQ(OrderBook().symbol(), "");
}

}  // namespace
}  // namespace depthpane::book

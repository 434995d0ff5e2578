/*
 * Turns stored history columns into the JSON that the page reads. Integer price keys become
 * decimal prices on the way out, and absent values become null instead of dropping their key. A
 * query's answer runs each column through the same conversion as a single column, so both have one
 * shape.
 */
#include "page_protocol/history_payloads.hpp"

namespace depthpane::app {
namespace {

// A key counts ten-thousandths: 1234500 becomes 123.45.
double price_of(std::int64_t key) {
  return static_cast<double>(key) / 10000.0;
}

// Only a missing key gives null; a key of 0 is written as the price 0.0.
Json price_or_null(const std::optional<std::int64_t>& key) {
  return key ? json_number(price_of(*key)) : Json(nullptr);
}

// Keeps the order it is given and does not sort. A level with key 101500 and size 300 becomes
// [10.15, 300].
Json levels(const std::vector<history::LevelSize>& side) {
  Json out = Json::array();
  for (const auto& level : side)
    out.push_back(Json::array({json_number(price_of(level.price_key)), level.size}));
  return out;
}

std::string_view class_text(history::TradeClass trade_class) {
  switch (trade_class) {
    case history::TradeClass::up:
      return "up";
    case history::TradeClass::down:
      return "down";
    case history::TradeClass::flat:
      break;
  }
  // Flat leaves the switch to end here, so a value outside the three cases also reads as "flat".
  return "flat";
}

}  // namespace

Json to_json(const history::HistoryColumn& column) {
  Json trades = Json::array();
  for (const auto& trade : column.trades) {
    Json mark = Json::object();
    mark["time_ms"] = trade.time_ms;
    mark["price"] = json_number(price_of(trade.price_key));
    mark["size"] = trade.size;
    mark["class"] = class_text(trade.trade_class);
    trades.push_back(std::move(mark));
  }
  Json out = Json::object();
  out["time_ms"] = column.time_ms;
  out["bids"] = levels(column.bids);
  out["asks"] = levels(column.asks);
  out["best_bid"] = price_or_null(column.best_bid_key);
  out["best_ask"] = price_or_null(column.best_ask_key);
  out["trades"] = std::move(trades);
  out["total_volume"] = json_number(column.total_volume);
  out["vwap"] = json_number(column.vwap);
  if (column.luld) {
    Json band = Json::object();
    band["limit_up"] = json_number(column.luld->limit_up);
    band["limit_down"] = json_number(column.luld->limit_down);
    out["luld"] = std::move(band);
  } else {
    // The key stays present without a band, so readers test for null.
    out["luld"] = nullptr;
  }
  return out;
}

Json history_result_json(const std::optional<history::TimeSpan>& kept,
                         const std::vector<history::HistoryColumn>& columns) {
  Json list = Json::array();
  for (const auto& column : columns)
    list.push_back(to_json(column));
  Json out = Json::object();
  out["first_ms"] = kept ? Json(kept->first_ms) : Json(nullptr);
  out["last_ms"] = kept ? Json(kept->last_ms) : Json(nullptr);
  out["columns"] = std::move(list);
  return out;
}

}  // namespace depthpane::app

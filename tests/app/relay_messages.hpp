/*
 * Builds the JSON messages that a simulated relay sends to the code under test. Each builder
 * returns a plain object with a type and a symbol, and send wraps such an object into a scenario
 * step, so a test lists the steps in the order the relay is to play them. Nothing is checked here:
 * a test may pass odd positions, sides or prices as they are.
 */
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "page_protocol/payloads.hpp"
#include "relay/scenario.hpp"

namespace depthpane::testing {

using app::Json;

// Relay messages as scenario steps (the relay adds `seq`).
inline relay::Step send(Json message) {
  return relay::step::Send{std::move(message)};
}

inline Json depth_message(const std::string& symbol, std::int32_t position, int operation,
                          const std::string& side, double price, std::int64_t size,
                          const std::string& exchange) {
  Json m = Json::object();
  m["type"] = "depth";
  m["symbol"] = symbol;
  m["position"] = position;
  m["operation"] = operation;
  m["side"] = side;
  m["price"] = price;
  m["size"] = size;
  m["exchange"] = exchange;
  return m;
}

// Tests fill this by position, as in {0, "bid", 10.00, 300, "NSDQ"}, so reordering the fields
// breaks their lists.
struct Row {
  std::int32_t position;
  std::string side;
  double price;
  std::int64_t size;
  std::string exchange;
};

inline Json snapshot_message(const std::string& symbol, const std::vector<Row>& bids,
                             const std::vector<Row>& asks) {
  // Rows travel as bare arrays, so the order of values is the format: position, side, price, size,
  // exchange. Starting from Json::array() makes an empty side [] rather than null.
  auto rows = [](const std::vector<Row>& list) {
    Json out = Json::array();
    for (const auto& r : list)
      out.push_back(Json::array({r.position, r.side, r.price, r.size, r.exchange}));
    return out;
  };
  Json m = Json::object();
  m["type"] = "snapshot";
  m["symbol"] = symbol;
  m["bids"] = rows(bids);
  m["asks"] = rows(asks);
  return m;
}

inline Json trade_message(const std::string& symbol, const std::string& time, double price,
                          std::int64_t size, const std::string& exchange) {
  Json m = Json::object();
  m["type"] = "trade";
  m["symbol"] = symbol;
  m["time"] = time;
  m["price"] = price;
  m["size"] = size;
  m["exchange"] = exchange;
  return m;
}

inline Json rt_volume_message(const std::string& symbol, double total_volume, double vwap) {
  Json m = Json::object();
  m["type"] = "rt_volume";
  m["symbol"] = symbol;
  m["total_volume"] = total_volume;
  m["vwap"] = vwap;
  return m;
}

inline Json contract_info_message(const std::string& symbol, const std::string& long_name,
                                  const std::string& industry, const std::string& category) {
  Json m = Json::object();
  m["type"] = "contract_info";
  m["symbol"] = symbol;
  m["long_name"] = long_name;
  m["industry"] = industry;
  m["category"] = category;
  return m;
}

}  // namespace depthpane::testing

#include "page_protocol/payloads.hpp"

#include <cmath>

namespace depthpane::app {
namespace {

Json optional_number(const std::optional<double>& value) {
  return value ? json_number(*value) : Json(nullptr);
}

Json optional_text(const std::optional<std::string>& value) {
  return value ? Json(*value) : Json(nullptr);
}

Json optional_integer(const std::optional<std::int64_t>& value) {
  return value ? Json(*value) : Json(nullptr);
}

void add_feed_status(Json& out, const feed::FeedStatus& status) {
  out["state"] = feed::to_text(status.state);
  out["last_message_ms"] = optional_integer(status.last_message_ms);
  out["next_attempt_ms"] = optional_integer(status.next_attempt_ms);
  out["error"] = optional_text(status.error);
}

Json levels(const std::vector<book::AggregatedLevel>& list) {
  Json out = Json::array();
  for (const auto& level : list)
    out.push_back(to_json(level));
  return out;
}

}  // namespace

Json json_number(double value) {
  return std::isfinite(value) ? Json(value) : Json(nullptr);
}

Json to_json(const book::AggregatedLevel& level) {
  Json exchanges = Json::array();
  for (const auto& [name, size] : level.exchanges)
    exchanges.push_back(Json::array({name, size}));
  Json out = Json::object();
  out["price"] = json_number(level.price);
  out["total_size"] = level.total_size;
  out["exchanges"] = std::move(exchanges);
  return out;
}

Json to_json(const CompanyInfoPayload& payload) {
  Json out = Json::object();
  out["long_name"] = payload.long_name;
  out["industry"] = payload.industry;
  out["category"] = payload.category;
  return out;
}

Json to_json(const StatePayload& payload) {
  Json out = Json::object();
  out["symbol"] = optional_text(payload.symbol);
  out["connected"] = payload.connected;
  out["depth"] = payload.depth;
  out["ibkr_rows"] = payload.ibkr_rows;
  out["company_info"] = payload.company_info ? to_json(*payload.company_info) : Json(nullptr);
  out["stats_visible"] = payload.stats_visible;
  out["always_on_top"] = payload.always_on_top;
  Json feeds = Json::object();
  feeds["l2"] = to_json(payload.feeds.l2);
  feeds["luld"] = to_json(payload.feeds.luld);
  out["feeds"] = std::move(feeds);
  out["luld_enabled"] = payload.luld_enabled;
  out["chart_visible"] = payload.chart_visible;
  out["replay"] = payload.replay ? to_json(*payload.replay) : Json(nullptr);
  return out;
}

Json to_json(const AlertPayload& payload) {
  Json out = Json::object();
  out["time_ms"] = payload.time_ms;
  out["kind"] = payload.kind;
  out["symbol"] = payload.symbol;
  out["text"] = payload.text;
  return out;
}

Json to_json(const ReplayStatusPayload& payload) {
  Json out = Json::object();
  out["file"] = payload.file;
  out["symbol"] = payload.symbol;
  out["start_ms"] = payload.start_ms;
  out["duration_ms"] = payload.duration_ms;
  out["position_ms"] = payload.position_ms;
  out["playing"] = payload.playing;
  out["speed"] = payload.speed;
  out["ended"] = payload.ended;
  out["damage"] = optional_text(payload.damage);
  out["reset"] = payload.reset;
  return out;
}

Json to_json(const SettingsPayload& payload) {
  Json out = Json::object();
  out["remote"] = payload.remote;
  out["api_key"] = payload.api_key;
  out["luld_ws_url"] = payload.luld_ws_url;
  return out;
}

Json to_json(const ConnectionStatusPayload& payload) {
  Json out = Json::object();
  out["connected"] = payload.connected;
  out["symbol"] = optional_text(payload.symbol);
  out["ibkr_rows"] = payload.ibkr_rows;
  return out;
}

Json to_json(const DepthUpdatePayload& payload) {
  Json out = Json::object();
  out["bids"] = levels(payload.bids);
  out["asks"] = levels(payload.asks);
  out["spread"] = optional_number(payload.spread);
  out["best_bid"] = optional_number(payload.best_bid);
  out["best_ask"] = optional_number(payload.best_ask);
  out["update_count"] = payload.update_count;
  out["pressure"] = json_number(payload.pressure);
  out["pressure_z"] = optional_number(payload.pressure_z);
  out["cumulative_delta"] = json_number(payload.cumulative_delta);
  out["upticks"] = payload.upticks;
  out["downticks"] = payload.downticks;
  out["total_volume"] = json_number(payload.total_volume);
  out["vwap"] = json_number(payload.vwap);
  return out;
}

Json to_json(const TradeUpdatePayload& payload) {
  Json out = Json::object();
  out["time"] = payload.time;
  out["price"] = json_number(payload.price);
  out["size"] = payload.size;
  out["exchange"] = payload.exchange;
  return out;
}

Json to_json(const LuldUpdatePayload& payload) {
  Json out = Json::object();
  out["symbol"] = payload.symbol;
  out["limit_up"] = json_number(payload.limit_up);
  out["limit_down"] = json_number(payload.limit_down);
  out["indicator"] = optional_text(payload.indicator);
  return out;
}

Json to_json(const LuldConnectionStatusPayload& payload) {
  Json out = Json::object();
  out["connected"] = payload.connected;
  return out;
}

Json to_json(const feed::FeedStatus& status) {
  Json out = Json::object();
  add_feed_status(out, status);
  return out;
}

Json to_json(const FeedStatusPayload& payload) {
  Json out = Json::object();
  out["feed"] = payload.feed;
  add_feed_status(out, payload.status);
  return out;
}

}  // namespace depthpane::app

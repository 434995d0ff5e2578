/*
 * Turns the payload structs into the JSON the page reads, by two routes. Most overloads fill an
 * ordered Json object, so the order of the assignments is the order of the keys in the output. The
 * depth update skips that tree and goes through JsonText, where the order of the calls shapes the
 * text directly. On both routes an absent optional becomes null under its key instead of the key
 * being left out.
 */
#include "page_protocol/payloads.hpp"

#include <cmath>

#include "page_protocol/json_text.hpp"

namespace depthpane::app {
namespace {

Json optional_text(const std::optional<std::string>& value) {
  return value ? Json(*value) : Json(nullptr);
}

Json optional_integer(const std::optional<std::int64_t>& value) {
  return value ? Json(*value) : Json(nullptr);
}

// Appends to an object the caller has already made, so keys set before the call stay ahead of
// these four.
void add_feed_status(Json& out, const feed::FeedStatus& status) {
  out["state"] = feed::to_text(status.state);
  out["last_message_ms"] = optional_integer(status.last_message_ms);
  out["next_attempt_ms"] = optional_integer(status.next_attempt_ms);
  out["error"] = optional_text(status.error);
}

// Writes one array value, so the caller must have written its key first. Levels keep the order of
// the vector, and an empty vector gives []. A level at price 10 with 300 shares, all on exchange
// "X", becomes {"price":10.0,"total_size":300,"exchanges":[["X",300]]}.
void write_levels(JsonText& out, const std::vector<book::AggregatedLevel>& levels) {
  out.begin_array();
  for (const auto& level : levels) {
    out.begin_object().key("price").number(level.price);
    out.key("total_size").integer(level.total_size);
    out.key("exchanges").begin_array();
    for (const auto& [name, size] : level.exchanges)
      out.begin_array().text(name).integer(size).end_array();
    out.end_array().end_object();
  }
  out.end_array();
}

// One value is written on either path, as the key before it needs; a present value that is not
// finite also ends up as null, through number().
void write_optional(JsonText& out, const std::optional<double>& value) {
  if (value)
    out.number(*value);
  else
    out.null();
}

}  // namespace

// The null is put into the tree itself, so code that inspects the Json before it is dumped sees it
// too.
Json json_number(double value) {
  return std::isfinite(value) ? Json(value) : Json(nullptr);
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
  // The optional is dereferenced only when it holds a value; the page gets null otherwise.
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

// Each key() must be followed by exactly one value, since key() suppresses the comma before
// whatever comes next. It returns the writer itself, which is how the helpers receive it
// positioned behind their key.
std::string to_json_text(const DepthUpdatePayload& payload) {
  JsonText out;
  out.begin_object();
  write_levels(out.key("bids"), payload.bids);
  write_levels(out.key("asks"), payload.asks);
  write_optional(out.key("spread"), payload.spread);
  write_optional(out.key("best_bid"), payload.best_bid);
  write_optional(out.key("best_ask"), payload.best_ask);
  out.key("update_count").integer(payload.update_count);
  out.key("pressure").number(payload.pressure);
  write_optional(out.key("pressure_z"), payload.pressure_z);
  out.key("cumulative_delta").number(payload.cumulative_delta);
  // Widened explicitly: a 32-bit unsigned argument converts equally well to both integer()
  // overloads, and the call would be ambiguous.
  out.key("upticks").integer(std::uint64_t{payload.upticks});
  out.key("downticks").integer(std::uint64_t{payload.downticks});
  out.key("total_volume").number(payload.total_volume);
  out.key("vwap").number(payload.vwap);
  // take() moves the string out, so the writer must not be used afterwards.
  return out.end_object().take();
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

// The feed's name is set first and therefore leads the object, followed by the same keys as the
// form without a name.
Json to_json(const FeedStatusPayload& payload) {
  Json out = Json::object();
  out["feed"] = payload.feed;
  add_feed_status(out, payload.status);
  return out;
}

}  // namespace depthpane::app

#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "book/order_book.hpp"
#include "feed/feed_status.hpp"

namespace depthpane::app {

// JSON whose objects keep their keys in insertion order: the page and the
// scripts that read the headless output see the keys in the documented order.
using Json = nlohmann::ordered_json;

namespace event_name {
inline constexpr std::string_view kConnectionStatus = "connection-status";
inline constexpr std::string_view kDepthUpdate = "depth-update";
inline constexpr std::string_view kTradeUpdate = "trade-update";
inline constexpr std::string_view kCompanyInfo = "company-info";
inline constexpr std::string_view kLuldUpdate = "luld-update";
inline constexpr std::string_view kLuldConnectionStatus = "luld-connection-status";
inline constexpr std::string_view kFeedStatus = "feed-status";
inline constexpr std::string_view kReplayStatus = "replay-status";
inline constexpr std::string_view kAlert = "alert";
inline constexpr std::string_view kWatchSettings = "watch-settings";
}  // namespace event_name

struct CompanyInfoPayload {
  std::string long_name;
  std::string industry;
  std::string category;
  bool operator==(const CompanyInfoPayload&) const = default;
};

// The status of the L2 feed and of the LULD feed, in `get_state`.
struct FeedStatuses {
  feed::FeedStatus l2;
  feed::FeedStatus luld;
};

// Where a replay stands. Times of the recording are in ms since it started.
struct ReplayStatusPayload {
  std::string file;  // the file's name, without its folder
  std::string symbol;
  std::int64_t start_ms = 0;  // when the recording started, ms since the Unix epoch
  std::uint64_t duration_ms = 0;
  std::uint64_t position_ms = 0;
  bool playing = false;
  double speed = 1.0;  // 0: as fast as possible
  bool ended = false;
  std::optional<std::string> damage;
  // What the page holds is behind the replay (a seek, or more than a front
  // end is sent at once): it reloads.
  bool reset = false;
  bool operator==(const ReplayStatusPayload&) const = default;
};

struct StatePayload {
  std::optional<std::string> symbol;
  bool connected = false;
  std::uint64_t depth = 0;
  std::int32_t ibkr_rows = 0;
  std::optional<CompanyInfoPayload> company_info;
  bool stats_visible = true;
  bool always_on_top = false;
  FeedStatuses feeds;
  bool luld_enabled = false;
  bool chart_visible = false;
  std::optional<ReplayStatusPayload> replay;
};

struct SettingsPayload {
  std::string remote;
  std::string api_key;  // empty when no key is set
  std::string luld_ws_url;
};

struct ConnectionStatusPayload {
  bool connected = false;
  std::optional<std::string> symbol;
  std::int32_t ibkr_rows = 0;
};

struct DepthUpdatePayload {
  std::vector<book::AggregatedLevel> bids;  // best first
  std::vector<book::AggregatedLevel> asks;  // best first
  std::optional<double> spread;
  std::optional<double> best_bid;
  std::optional<double> best_ask;
  std::uint64_t update_count = 0;
  double pressure = 1.0;
  std::optional<double> pressure_z;
  double cumulative_delta = 0.0;
  std::uint32_t upticks = 0;
  std::uint32_t downticks = 0;
  double total_volume = 0.0;
  double vwap = 0.0;
};

struct TradeUpdatePayload {
  std::string time;
  double price = 0.0;
  std::int64_t size = 0;
  std::string exchange;
};

struct LuldUpdatePayload {
  std::string symbol;
  double limit_up = 0.0;
  double limit_down = 0.0;
  std::optional<std::string> indicator;
};

// One alert that fired.
struct AlertPayload {
  std::int64_t time_ms = 0;  // ms since the Unix epoch (a replay: the recording's time)
  std::string kind;          // "price", "print", "resting" or "luld"
  std::string symbol;
  std::string text;  // what happened, for a person
  bool operator==(const AlertPayload&) const = default;
};

struct LuldConnectionStatusPayload {
  bool connected = false;
};

struct FeedStatusPayload {
  std::string_view feed;  // "l2" or "luld"
  feed::FeedStatus status;
};

// A 64-bit float as JSON: null when it is not finite.
Json json_number(double value);

Json to_json(const CompanyInfoPayload& payload);
Json to_json(const StatePayload& payload);
Json to_json(const SettingsPayload& payload);
Json to_json(const ConnectionStatusPayload& payload);
// Written as text at once (ten a second), in the form emit_event writes.
std::string to_json_text(const DepthUpdatePayload& payload);
Json to_json(const ReplayStatusPayload& payload);
Json to_json(const AlertPayload& payload);
Json to_json(const TradeUpdatePayload& payload);
Json to_json(const LuldUpdatePayload& payload);
Json to_json(const LuldConnectionStatusPayload& payload);
// A feed's status without the name of the feed (the form `get_state` uses).
Json to_json(const feed::FeedStatus& status);
Json to_json(const FeedStatusPayload& payload);

}  // namespace depthpane::app

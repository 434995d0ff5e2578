#pragma once

#include <algorithm>

// The session that the round-trip tests record through depthpane-headless
// and replay into a second one, and what two such sessions must agree on.

#include <sys/wait.h>

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "headless_process.hpp"
#include "page_protocol/payloads.hpp"
#include "recording_files.hpp"
#include "relay/relay_server.hpp"
#include "relay_messages.hpp"

namespace depthpane::testing {

inline constexpr const char* kRecordingKey = "rec-key-7Q2wZ9xK";
inline constexpr int kMarketMessages = 600;
inline constexpr int kBands = 3;
// The last messages of the recorded session, recognisable in the events.
inline constexpr const char* kLastTradeTime = "15:59:59-last";
inline constexpr double kLastVolume = 987654321.0;
inline constexpr double kLastLevelPrice = 0.5;

// The market and three scripted messages on `l2` (the WebSocket or the QUIC
// endpoint), three bands on the LULD endpoint.
inline relay::Scenario recorded_session(relay::Endpoint l2) {
  relay::Scenario scenario;
  scenario.on(0,
              {relay::step::AwaitSubscribe{}, relay::step::Market{kMarketMessages},
               send(trade_message("ABAT", kLastTradeTime, 1.25, 7, "ZZ")),
               send(rt_volume_message("ABAT", kLastVolume, 12.5)),
               send(depth_message("ABAT", 9999, 0, "bid", kLastLevelPrice, 11, "ZZ"))},
              l2);
  scenario.on(0, {relay::step::AwaitSubscribe{}, relay::step::Market{kBands}},
              relay::Endpoint::luld);
  return scenario;
}

// A relay on a free loopback port that requires the key and serves the
// recorded session, its L2 messages on `l2`.
inline relay::RelayOptions recording_relay_options(relay::Endpoint l2) {
  relay::RelayOptions options;
  options.port = 0;
  options.api_key = kRecordingKey;
  options.messages_per_second = 3000;
  options.luld_interval = std::chrono::milliseconds(20);
  options.scenario = recorded_session(l2);
  return options;
}

// A client of `relay` for `symbol`, over QUIC when `quic` says so.
inline std::vector<std::string> client_arguments(const relay::RelayServer& relay,
                                                 const std::string& symbol, bool quic = false) {
  // A display depth beyond the market's levels, so that the last level shows.
  std::vector<std::string> arguments{symbol,
                                     "--remote",
                                     relay.url(relay::Endpoint::l2),
                                     "--luld-ws-url",
                                     relay.url(relay::Endpoint::luld),
                                     "--luld-enabled",
                                     "--depth",
                                     "200"};
  if (quic)
    arguments.insert(arguments.end(),
                     {"--protocol", "quic", "--quic-url", relay.url(relay::Endpoint::quic)});
  return arguments;
}

// True once the events show the whole session: the last trade, every band,
// and a book update with the last level. (Not the last volume: it comes on
// a channel of its own, and when the tick that publishes the last level
// comes before it is taken, no later update carries it, the book being
// unchanged.)
inline bool session_complete(const std::vector<Json>& lines) {
  using app::event_name::kDepthUpdate;
  bool last_trade = false, last_book = false;
  int bands = 0;
  for (const auto& line : lines) {
    if (is_event(line, app::event_name::kTradeUpdate) && line["payload"]["time"] == kLastTradeTime)
      last_trade = true;
    if (is_event(line, app::event_name::kLuldUpdate))
      ++bands;
    if (is_event(line, kDepthUpdate))
      for (const auto& level : line["payload"]["bids"])
        last_book = last_book || level["price"] == kLastLevelPrice;
  }
  return last_trade && last_book && bands == kBands;
}

// What two sessions must agree on: every event but the book updates, in
// order per event (the L2 and LULD feeds are separate connections, so their
// events interleave as they happen to), and the book of the last update. The
// order-flow figures of a book update, its volume and its VWAP are left out:
// they depend on how the messages fell into the 100 ms ticks.
struct Published {
  std::map<std::string, std::vector<std::string>> events;
  std::string final_book;
};

inline Published published(const HeadlessProcess& process) {
  using namespace app::event_name;
  Published out;
  std::optional<Json> last_update;
  for (const auto& line : process.out.lines()) {
    if (is_event(line, kDepthUpdate))
      last_update = line["payload"];
    else if (is_event(line, kTradeUpdate) || is_event(line, kCompanyInfo) ||
             is_event(line, kLuldUpdate) || is_event(line, kConnectionStatus))
      out.events[line["event"].get<std::string>()].push_back(line["payload"].dump());
  }
  if (last_update) {
    Json book;
    for (const char* field : {"bids", "asks", "spread", "best_bid", "best_ask", "update_count"})
      book[field] = (*last_update)[field];
    out.final_book = book.dump();
  }
  return out;
}

// Plays the recording at `path` in depthpane-headless as fast as it can,
// through to its end, with the display depth of client_arguments.
inline bool replay_to_the_end(HeadlessProcess& viewer) {
  if (!viewer.call("replay_set_speed", Json{{"speed", 0}}).first.contains("result") ||
      !viewer.call("replay_play").first.contains("result"))
    return false;
  // The end may come before the reply to replay_play is written: the replay
  // goes on as soon as the play is done, while the reply is on its way.
  return viewer.out.wait_until(
      [](const std::vector<Json>& lines) {
        return std::any_of(lines.begin(), lines.end(), [](const Json& line) {
          return is_event(line, app::event_name::kReplayStatus) && line["payload"]["ended"] == true;
        });
      },
      std::chrono::seconds(30));
}

inline std::vector<std::string> viewer_replay_arguments(const std::filesystem::path& path) {
  return {"--replay", path.string(), "--depth", "200"};
}

inline bool exited_cleanly(HeadlessProcess& process) {
  process.close_stdin();
  if (!process.wait_exit(std::chrono::seconds(20)))
    return false;
  auto status = process.exit_status();
  return status && WIFEXITED(*status) && WEXITSTATUS(*status) == 0;
}

inline std::vector<std::string> bytes_of(const Recording& recording, record::Source source) {
  std::vector<std::string> out;
  for (const auto& r : recording.records)
    if (r.source == source)
      out.push_back(r.bytes);
  return out;
}

}  // namespace depthpane::testing

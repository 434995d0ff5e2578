#pragma once

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "page_protocol/payloads.hpp"
#include "page_protocol/shell.hpp"
#include "settings/watch_settings.hpp"

namespace depthpane::app {

// The trader's alert rules, evaluated on what the page is sent (each trade,
// each published book, each LULD band). A rule fires once when its
// condition comes to hold and again only after it has stopped holding: a
// price through its level, a level of large size near the top (each side on
// its own), the price near a LULD limit (each limit on its own). A print of
// large size is an event in itself: each one fires. Rules for another symbol
// than the one shown are passed over. Thread-safe: one lock, held only here.
class AlertWatch {
 public:
  // New rules, all waiting for their condition to come to hold.
  void set_rules(std::vector<AlertRule> rules);
  // A new connection (or replay) of `symbol`: every rule waits again, and
  // nothing of the symbol before is remembered.
  void restart(std::optional<std::string> symbol);

  std::vector<AlertPayload> on_trade(const TradeUpdatePayload& trade, std::int64_t now_ms);
  std::vector<AlertPayload> on_book(const DepthUpdatePayload& book, std::int64_t now_ms);
  std::vector<AlertPayload> on_band(const LuldUpdatePayload& band, std::int64_t now_ms);

 private:
  // Whether each rule's condition held when last looked at: one flag for a
  // price rule, one a side for a resting rule, one a limit for a LULD rule.
  struct Holding {
    bool first = false;
    bool second = false;
  };

  // Which rules each event looks at: those of the symbol shown, by kind, so
  // that a trade looks at no book rule and compares no symbol.
  void sort_rules();
  void check_luld(std::int64_t now_ms, std::vector<AlertPayload>& raised);
  AlertPayload alert(const AlertRule& rule, std::int64_t now_ms, std::string text) const;

  std::mutex mutex_;
  std::vector<AlertRule> rules_;
  std::vector<Holding> holding_;
  std::vector<std::size_t> trade_rules_;  // price and print
  std::vector<std::size_t> book_rules_;   // resting
  std::vector<std::size_t> luld_rules_;
  std::optional<std::string> symbol_;
  std::optional<double> last_price_;
  std::optional<LuldUpdatePayload> band_;
};

// Sends each alert to the page as an `alert` event and tells the desktop.
void raise_alerts(Shell& shell, const std::vector<AlertPayload>& alerts);

}  // namespace depthpane::app

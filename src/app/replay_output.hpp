#pragma once

#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "page_protocol/payloads.hpp"
#include "page_protocol/shell.hpp"

namespace depthpane::app {

// The events of a replay on their way to the front end's shell. Played fast,
// or jumping to another time, a replay makes far more events than a page can
// draw; while held they wait and are sent together on release: the newest of
// each event that replaces the one before (book, band, company information,
// connection), the trades, and no more history columns than a page takes at
// once. A release after a jump, or after more trades than time and sales
// shows or more columns came, sends a `replay-status` with `reset` (the page
// clears time and sales and reloads the chart) and then the last trades that
// time and sales shows, kept for this whether held or not. Alerts wait too
// (the first few), and go with a release unless it is a reset: a jump does
// not raise the alerts of the span it jumped over; the desktop is told of the
// newest of them with the release.
class ReplayOutput final : public Shell {
 public:
  // Trades that time and sales shows, columns a page takes from one release.
  static constexpr std::size_t kMostTrades = 200;
  static constexpr std::size_t kMostColumns = 64;
  // Alerts sent from one release: a fast replay can set off many.
  static constexpr std::size_t kMostAlerts = 20;

  explicit ReplayOutput(std::shared_ptr<Shell> front);

  void emit(std::string_view event, std::string payload_json) override;
  void emit_unless_replaced(std::string_view event, std::function<std::string()> payload) override;
  void notify_desktop(std::string_view summary, std::string_view body) override;
  void set_main_title(std::string_view title) override;
  Result<void> set_always_on_top(bool enabled) override;
  Result<void> close_window() override;
  std::string_view name() const override;

  // From now on events wait for release().
  void hold();
  // Sends what waits, with `status` as the `replay-status` event (its
  // `reset` set when something was left out or `reset` asks for it), and
  // stops holding when `keep_holding` is false.
  void release(ReplayStatusPayload status, bool keep_holding);
  // Sends `status` at once, behind anything not held.
  void send_status(const ReplayStatusPayload& status);
  // The trades that a reset would send now, oldest first; and such a list
  // taken in place of them (a replay that went back to its start takes none,
  // one that went on from a checkpoint takes the checkpoint's).
  std::vector<std::string> recent_trades();
  void replace_recent_trades(const std::vector<std::string>& trades);

 private:
  // A payload's text, made when first needed: a held book that a newer one
  // replaces, or a trade beyond what is sent, is never serialized.
  class Payload {
   public:
    explicit Payload(std::string text) : text_(std::move(text)) {}
    explicit Payload(std::function<std::string()> make) : make_(std::move(make)) {}
    const std::string& text();

   private:
    std::function<std::string()> make_;
    std::string text_;
  };
  struct Event {
    std::string name;
    Payload payload;
  };

  void take(std::string_view event, Payload payload);
  void remember_trade(Payload payload);

  std::shared_ptr<Shell> front_;
  std::mutex mutex_;
  bool holding_ = false;
  bool left_out_ = false;
  std::vector<Event> latest_;          // one per event name, in the order first held
  std::deque<Payload> recent_trades_;  // oldest first
  std::size_t held_trades_ = 0;        // the newest of recent_trades_
  std::vector<Event> columns_;
  std::vector<Event> alerts_;  // the first kMostAlerts held
  struct Notification {
    std::string summary;
    std::string body;
  };
  std::optional<Notification> notification_;  // the newest held
};

}  // namespace depthpane::app

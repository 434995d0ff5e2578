/*
 * Turns trades, published books and LULD bands into alerts for the symbol shown. Each event
 * handler takes the lock, visits just the rules whose indices `sort_rules` listed for that event,
 * and returns the alerts for `raise_alerts` to send. An index from those lists addresses `rules_`
 * and `holding_` alike, so the two must keep the same length and order. Trades and bands meet in
 * `check_luld`, which works on the last price and last band stored, whichever of them came second.
 */
#include "app/alert_watch.hpp"

#include <fmt/format.h>

#include <utility>

#include "page_protocol/emit.hpp"

namespace depthpane::app {
namespace {

using Kind = AlertRule::Kind;

// Indexed by the numeric value of the rule's kind, so the order here has to follow the
// enumerators' order.
constexpr std::string_view kKindNames[] = {"price", "print", "resting", "luld"};

// Prices as a quote shows them: cents from a dollar up, four places below.
std::string price_text(double price) {
  // For example 12.5 reads "12.50" and 0.1234 stays "0.1234", where two places would show "0.12".
  return price >= 1.0 ? fmt::format("{:.2f}", price) : fmt::format("{:.4f}", price);
}

// True when the flag turns from false to true; the flag follows `now`.
bool comes_to_hold(bool& held, bool now) {
  // The old flag has to be read before it is overwritten. The inputs false, true, true, false,
  // true fire at the second and the fifth.
  const bool fired = now && !held;
  held = now;
  return fired;
}

// The largest level of at least `size` among the first `levels`, if any.
const book::AggregatedLevel* large_level(const std::vector<book::AggregatedLevel>& side,
                                         const AlertRule& rule) {
  const book::AggregatedLevel* found = nullptr;
  const std::size_t count = std::min(side.size(), static_cast<std::size_t>(rule.levels));
  // The strict comparison keeps the earlier of two equal levels: with sizes 500, 900, 900 and a
  // rule size of 600, the result is index 1.
  for (std::size_t i = 0; i < count; ++i)
    if (side[i].total_size >= rule.size && (!found || side[i].total_size > found->total_size))
      found = &side[i];
  return found;
}

}  // namespace

void AlertWatch::set_rules(std::vector<AlertRule> rules) {
  std::lock_guard lock(mutex_);
  rules_ = std::move(rules);
  // Cleared flags mean that a condition already true raises an alert at the next event that checks
  // it.
  holding_.assign(rules_.size(), Holding{});
  sort_rules();
}

void AlertWatch::restart(std::optional<std::string> symbol) {
  std::lock_guard lock(mutex_);
  holding_.assign(rules_.size(), Holding{});
  symbol_ = std::move(symbol);
  // Without these resets the old symbol's price could be measured against the new symbol's band.
  // `check_luld` does nothing until both have arrived again.
  last_price_.reset();
  band_.reset();
  sort_rules();
}

// The caller must already hold `mutex_`, which is not recursive. To be called again whenever the
// rules or the symbol change, as the lists hold positions in `rules_`.
void AlertWatch::sort_rules() {
  trade_rules_.clear();
  book_rules_.clear();
  luld_rules_.clear();
  // With no symbol the lists stay empty, so a listed index implies that `symbol_` is set. The
  // handlers rely on this when they dereference it.
  if (!symbol_)
    return;
  for (std::size_t i = 0; i < rules_.size(); ++i) {
    const AlertRule& rule = rules_[i];
    if (rule.symbol && *rule.symbol != *symbol_)
      continue;
    if (rule.kind == Kind::resting)
      book_rules_.push_back(i);
    else if (rule.kind == Kind::luld)
      luld_rules_.push_back(i);
    else
      trade_rules_.push_back(i);
  }
}

AlertPayload AlertWatch::alert(const AlertRule& rule, std::int64_t now_ms, std::string text) const {
  return {.time_ms = now_ms,
          .kind = std::string(kKindNames[static_cast<std::size_t>(rule.kind)]),
          .symbol = symbol_.value_or(""),
          .text = std::move(text)};
}

std::vector<AlertPayload> AlertWatch::on_trade(const TradeUpdatePayload& trade,
                                               std::int64_t now_ms) {
  std::vector<AlertPayload> raised;
  std::lock_guard lock(mutex_);
  // Stored whether or not a trade rule exists, and before `check_luld`, which reads it.
  last_price_ = trade.price;
  for (const std::size_t i : trade_rules_) {
    const AlertRule& rule = rules_[i];
    if (rule.kind == Kind::price) {
      const bool above = rule.direction == AlertRule::Direction::above;
      // Touching the level counts in both directions: a trade at 10.00 meets a rule at 10.00 above
      // as well as one below.
      const bool through = above ? trade.price >= rule.price : trade.price <= rule.price;
      if (comes_to_hold(holding_[i].first, through))
        raised.push_back(
            alert(rule, now_ms,
                  fmt::format("{} traded at {}, at or {} {}", *symbol_, price_text(trade.price),
                              above ? "above" : "below", price_text(rule.price))));
    } else if (rule.kind == Kind::print && trade.size >= rule.size) {
      raised.push_back(
          alert(rule, now_ms,
                fmt::format("{} print of {} at {}{}", *symbol_, trade.size, price_text(trade.price),
                            trade.exchange.empty() ? "" : " on " + trade.exchange)));
    }
  }
  check_luld(now_ms, raised);
  return raised;
}

std::vector<AlertPayload> AlertWatch::on_book(const DepthUpdatePayload& book, std::int64_t now_ms) {
  std::vector<AlertPayload> raised;
  std::lock_guard lock(mutex_);
  for (const std::size_t i : book_rules_) {
    const AlertRule& rule = rules_[i];
    const auto* bid = large_level(book.bids, rule);
    const auto* ask = large_level(book.asks, rule);
    const std::string where = rule.levels == 1
                                  ? std::string("at the top")
                                  : fmt::format("within {} levels of the top", rule.levels);
    const auto text = [&](const book::AggregatedLevel& level, const char* side) {
      return fmt::format("{} {} resting on the {} at {}, {}", *symbol_, level.total_size, side,
                         price_text(level.price), where);
    };
    // A null level clears the flag, and the flag fires only on a non-null one, so `text` never
    // dereferences null.
    if (comes_to_hold(holding_[i].first, bid != nullptr))
      raised.push_back(alert(rule, now_ms, text(*bid, "bid")));
    if (comes_to_hold(holding_[i].second, ask != nullptr))
      raised.push_back(alert(rule, now_ms, text(*ask, "ask")));
  }
  return raised;
}

std::vector<AlertPayload> AlertWatch::on_band(const LuldUpdatePayload& band, std::int64_t now_ms) {
  std::vector<AlertPayload> raised;
  std::lock_guard lock(mutex_);
  band_ = band;
  check_luld(now_ms, raised);
  return raised;
}

// Called with `mutex_` held; appends to the caller's list.
void AlertWatch::check_luld(std::int64_t now_ms, std::vector<AlertPayload>& raised) {
  // A price of zero or less would break the division below. Returning here leaves the flags as
  // they were.
  if (luld_rules_.empty() || !last_price_ || !band_ || *last_price_ <= 0)
    return;
  const double price = *last_price_;
  // How far the price is from each limit, in percent of the price; at or
  // beyond a limit it is no distance at all.
  const double to_up = (band_->limit_up - price) / price * 100;
  // With a price of 100 and limits of 105 and 98, the distances are 5 and 2, so a rule of 2
  // percent fires for the lower limit alone. Past a limit the distance is negative and still meets
  // the rule.
  const double to_down = (price - band_->limit_down) / price * 100;
  for (const std::size_t i : luld_rules_) {
    const AlertRule& rule = rules_[i];
    const auto text = [&](const char* limit, double value) {
      return fmt::format("{} at {} is within {:g} % of the LULD limit {} {}", *symbol_,
                         price_text(price), rule.percent, limit, price_text(value));
    };
    // A limit of zero or less never counts as near and clears its flag.
    if (comes_to_hold(holding_[i].first, band_->limit_up > 0 && to_up <= rule.percent))
      raised.push_back(alert(rule, now_ms, text("up", band_->limit_up)));
    if (comes_to_hold(holding_[i].second, band_->limit_down > 0 && to_down <= rule.percent))
      raised.push_back(alert(rule, now_ms, text("down", band_->limit_down)));
  }
}

// Works on the returned list, after the handler has released its lock, so a slow shell does not
// hold up the evaluation of other events.
void raise_alerts(Shell& shell, const std::vector<AlertPayload>& alerts) {
  for (const auto& alert : alerts) {
    emit_event(shell, event_name::kAlert, to_json(alert));
    shell.notify_desktop(alert.symbol + " alert", alert.text);
  }
}

}  // namespace depthpane::app

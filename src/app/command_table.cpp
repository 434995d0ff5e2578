/*
 * Ties each page command's name to its start order, its parameters and the coroutine that carries
 * it out. A handler reads its arguments from a `CheckedArgs`, so the keys and kinds it asks for
 * must match its table entry, or the read throws. Handlers answer with a JSON value, with null
 * when there is nothing to tell, or with an error. They work on the shared `AppState`, either
 * directly or through the connection, LULD, settings and replay procedures.
 */
#include "app/command_table.hpp"

#include <algorithm>
#include <limits>
#include <string>

#include "app/connection.hpp"
#include "app/luld_control.hpp"
#include "app/save_settings_command.hpp"
#include "app/watch_commands.hpp"
#include "page_protocol/history_payloads.hpp"

namespace depthpane::app {

namespace asio = boost::asio;

namespace {

using Reply = asio::awaitable<Result<Json>>;
using StatePointer = std::shared_ptr<AppState>;

// Gives a procedure without a result of its own the reply form of a command: JSON null for
// success, the error text otherwise.
Result<Json> done(const Result<void>& outcome) {
  if (!outcome)
    return Error{outcome.error()};
  return Json(nullptr);
}

// The commands that start and stop a symbol's tasks run their procedures
// (connection.hpp, luld_control.hpp, save_settings_command.hpp); the others
// read or set one value and are written out here.

Reply connect(StatePointer state, CheckedArgs args) {
  // Handlers take `state` and `args` by value, so both live in the coroutine's frame. The
  // reference that `args.text` returns therefore stays valid while the procedure is awaited.
  co_return done(
      co_await connect_command(state, args.text("symbol"), args.unsigned_integer("depth")));
}

Reply disconnect(StatePointer state, CheckedArgs) {
  co_return done(co_await disconnect_command(state));
}

Reply set_depth(StatePointer state, CheckedArgs args) {
  // A request for 3 stores 10, and one for 25 stores 25. The depth is stored before the flag is
  // raised, so whoever sees the flag finds the new depth.
  state->depth.set(std::max(args.unsigned_integer("depth"), kMinimumDepth));
  state->depth_changed = true;
  // With a replay, the command completes only once the replay has answered the request to show the
  // book.
  if (auto replay = state->replay.get())
    co_return done(co_await replay->ask({.kind = ReplayRequest::Kind::show_book}));
  co_return Json(nullptr);
}

Reply set_stats_visible(StatePointer state, CheckedArgs args) {
  state->stats_visible.set(args.boolean("visible"));
  co_return Json(nullptr);
}

Reply set_always_on_top(StatePointer state, CheckedArgs args) {
  const bool enabled = args.boolean("enabled");
  // The flag keeps the requested value even when the window refuses.
  state->always_on_top.set(enabled);
  // The reply carries the window's refusal, if any, to the page.
  co_return done(state->shell().set_always_on_top(enabled));
}

Reply set_luld_enabled(StatePointer state, CheckedArgs args) {
  co_return done(co_await set_luld_enabled_command(state, args.boolean("enabled")));
}

// Empty when no replay is set. The control is copied out of its guard first, so `status` runs on a
// pointer of its own.
std::optional<ReplayStatusPayload> replay_status(AppState& state) {
  auto control = state.replay.get();
  if (!control)
    return std::nullopt;
  return control->status();
}

// One consistent snapshot of what the page shows at start-up.
StatePayload state_snapshot(AppState& state) {
  // Always taken in this order, and all held until every value is read.
  auto symbol = state.symbol.lock();
  // Code that holds two of these locks at once must take them in this same order, or it can
  // deadlock with this function.
  auto connected = state.connected.lock();
  auto depth = state.depth.lock();
  auto ibkr_rows = state.ibkr_rows.lock();
  auto company_info = state.company_info.lock();
  auto stats_visible = state.stats_visible.lock();
  auto always_on_top = state.always_on_top.lock();
  auto luld_enabled = state.luld_enabled.lock();
  auto chart_visible = state.chart_visible.lock();
  // The guards live until the function returns, so the copies are made while all nine are held.
  // The feed and replay statuses are fetched within that time too.
  return StatePayload{.symbol = *symbol,
                      .connected = *connected,
                      .depth = *depth,
                      .ibkr_rows = *ibkr_rows,
                      .company_info = *company_info,
                      .stats_visible = *stats_visible,
                      .always_on_top = *always_on_top,
                      .feeds = {.l2 = state.feed_status->status(FeedName::l2),
                                .luld = state.feed_status->status(FeedName::luld)},
                      .luld_enabled = *luld_enabled,
                      .chart_visible = *chart_visible,
                      .replay = replay_status(state)};
}

Reply get_state(StatePointer state, CheckedArgs) {
  co_return to_json(state_snapshot(*state));
}

Reply get_settings(StatePointer state, CheckedArgs) {
  SettingsPayload payload;
  {
    // One lock covers the whole record, so the three values belong together even while a save is
    // under way. The block ends the lock before the JSON is built.
    auto settings = state->settings.lock();
    payload = {.remote = settings->remote,
               .api_key = settings->api_key.value_or(""),
               .luld_ws_url = settings->luld_ws_url};
  }
  co_return to_json(payload);
}

Reply save_settings(StatePointer state, CheckedArgs args) {
  co_return done(co_await save_settings_command(state, args.text("remote"), args.text("apiKey"),
                                                args.text("luldWsUrl")));
}

// The core sends `history-column` only while the page shows the chart.
Reply set_chart_visible(StatePointer state, CheckedArgs args) {
  state->chart_visible.set(args.boolean("visible"));
  co_return Json(nullptr);
}

// More columns than a screen has pixels would only cost the page.
constexpr std::uint64_t kMostHistoryColumns = 10000;

Reply get_history(StatePointer state, CheckedArgs args) {
  const std::uint64_t columns = args.unsigned_integer("columns");
  // Accepts 1 and 10000, refuses 0 and 10001, and does so before the history is queried.
  if (columns == 0 || columns > kMostHistoryColumns)
    co_return Error{"invalid args `columns` for command `get_history`: expected 1 to " +
                    std::to_string(kMostHistoryColumns)};
  // Times beyond the signed range are later than any column.
  const auto time = [&](std::string_view key) {
    // Without the cap, 2^63 would turn negative in the cast and so become a time before every
    // column; it becomes 2^63 - 1 instead. The explicit template argument is needed because the
    // two operands differ in type.
    return static_cast<std::int64_t>(std::min<std::uint64_t>(
        args.unsigned_integer(key), std::numeric_limits<std::int64_t>::max()));
  };
  auto answer = state->history->query(time("fromMs"), time("toMs"), columns);
  co_return history_result_json(answer.kept, answer.columns);
}

// The replay commands hand their request to the replay's task and reply once
// it is done.
Reply ask_replay(AppState& state, ReplayRequest request) {
  // The shared pointer is kept in this coroutine's frame, so the control survives the wait even if
  // the state lets go of it meanwhile. `state` is a plain reference: the awaiting handler keeps it
  // alive through its own pointer.
  auto control = state.replay.get();
  if (!control)
    co_return Error{"Not replaying a recording"};
  co_return done(co_await control->ask(request));
}

Reply replay_play(StatePointer state, CheckedArgs) {
  // Awaited here instead of passing the awaitable on, so that this frame, and with it `state`,
  // lasts until the replay has answered.
  co_return co_await ask_replay(*state, {.kind = ReplayRequest::Kind::play});
}

Reply replay_pause(StatePointer state, CheckedArgs) {
  co_return co_await ask_replay(*state, {.kind = ReplayRequest::Kind::pause});
}

constexpr double kSlowestReplay = 0.1;
constexpr double kFastestReplay = 1000.0;

Reply replay_set_speed(StatePointer state, CheckedArgs args) {
  const double speed = args.number("speed");
  // Zero is let through as a value of its own outside the range, so 0 and 0.1 pass while 0.05 and
  // 1001 do not. Writing the range test as a negation also refuses NaN, for which every comparison
  // is false.
  if (speed != 0 && !(speed >= kSlowestReplay && speed <= kFastestReplay))
    co_return Error{
        "invalid args `speed` for command `replay_set_speed`: expected 0 or 0.1 to 1000"};
  co_return co_await ask_replay(*state, {.kind = ReplayRequest::Kind::set_speed, .speed = speed});
}

Reply replay_seek(StatePointer state, CheckedArgs args) {
  // The position is passed on as given; no upper bound is checked here.
  co_return co_await ask_replay(*state, {.kind = ReplayRequest::Kind::seek,
                                         .position_ms = args.unsigned_integer("positionMs")});
}

Reply replay_step(StatePointer state, CheckedArgs) {
  co_return co_await ask_replay(*state, {.kind = ReplayRequest::Kind::step});
}

Reply get_watch_settings(StatePointer state, CheckedArgs) {
  co_return watch_settings_json(*state);
}

Reply set_watch_settings(StatePointer state, CheckedArgs args) {
  // The qualifier selects the function of namespace `app`, not this handler of the same name.
  co_return done(app::set_watch_settings(*state, args.object("settings")));
}

Reply close_window(StatePointer state, CheckedArgs) {
  // Listed as `at_once`, so closing does not wait behind a connect that is still running.
  co_return done(state->shell().close_window());
}

}  // namespace

// Built on the first call, which the language makes thread-safe for a local static, and constant
// from then on. Pointers to its entries therefore stay valid while the program runs.
const std::vector<Command>& command_table() {
  using enum ArgKind;
  using enum Order;
  using enum Presence;
  // Name, when it starts, its arguments (keyed as the page sends them: two
  // words in camel case; required unless marked `optional`), and its handler
  // above.
  static const std::vector<Command> table{
      {"connect", ordered, {{"symbol", text}, {"depth", unsigned_integer}}, connect},
      {"disconnect", ordered, {}, disconnect},
      {"set_depth", ordered, {{"depth", unsigned_integer}}, set_depth},
      {"set_stats_visible", ordered, {{"visible", boolean}}, set_stats_visible},
      {"set_always_on_top", ordered, {{"enabled", boolean}}, set_always_on_top},
      {"set_luld_enabled", ordered, {{"enabled", boolean}}, set_luld_enabled},
      {"get_state", at_once, {}, get_state},
      {"get_settings", at_once, {}, get_settings},
      {"save_settings",
       ordered,
       {{"remote", text}, {"apiKey", text}, {"luldWsUrl", text}},
       save_settings},
      {"close_window", at_once, {}, close_window},
      {"set_chart_visible", ordered, {{"visible", boolean}}, set_chart_visible},
      {"get_history",
       at_once,
       {{"fromMs", unsigned_integer}, {"toMs", unsigned_integer}, {"columns", unsigned_integer}},
       get_history},
      {"replay_play", ordered, {}, replay_play},
      {"replay_pause", ordered, {}, replay_pause},
      {"replay_set_speed", ordered, {{"speed", number}}, replay_set_speed},
      {"replay_seek", ordered, {{"positionMs", unsigned_integer}}, replay_seek},
      {"replay_step", ordered, {}, replay_step},
      {"get_watch_settings", at_once, {}, get_watch_settings},
      {"set_watch_settings", ordered, {{"settings", object}}, set_watch_settings},
  };
  return table;
}

// Null means an unknown name, which the caller has to handle: `CommandRunner::submit` queues such
// a call as an ordered one. The name must match exactly, including case.
const Command* find_command(std::string_view name) {
  const auto& table = command_table();
  const auto found = std::find_if(table.begin(), table.end(),
                                  [name](const Command& command) { return command.name == name; });
  return found == table.end() ? nullptr : &*found;
}

}  // namespace depthpane::app

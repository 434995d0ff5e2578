#include "app/commands.hpp"

#include <fmt/format.h>
#include <algorithm>

#include "app/command_args.hpp"
#include "app/connection.hpp"
#include "app/luld_control.hpp"
#include "app/save_settings_command.hpp"

namespace depthpane::app {

namespace asio = boost::asio;

namespace {

Result<Json> done(const Result<void>& outcome) {
  if (!outcome)
    return Error{outcome.error()};
  return Json(nullptr);
}

Result<Json> set_depth(AppState& state, std::uint64_t depth) {
  state.depth.set(std::max(depth, kMinimumDepth));
  state.depth_changed = true;
  return Json(nullptr);
}

Result<Json> set_always_on_top(AppState& state, bool enabled) {
  // The flag keeps the requested value even when the window refuses.
  state.always_on_top.set(enabled);
  return done(state.shell().set_always_on_top(enabled));
}

SettingsPayload get_settings(AppState& state) {
  auto settings = state.settings.lock();
  return SettingsPayload{.remote = settings->remote,
                         .api_key = settings->api_key.value_or(""),
                         .luld_ws_url = settings->luld_ws_url};
}

}  // namespace

StatePayload get_state(AppState& state) {
  // Always taken in this order, and all held until every value is read.
  auto symbol = state.symbol.lock();
  auto connected = state.connected.lock();
  auto depth = state.depth.lock();
  auto ibkr_rows = state.ibkr_rows.lock();
  auto company_info = state.company_info.lock();
  auto stats_visible = state.stats_visible.lock();
  auto always_on_top = state.always_on_top.lock();
  auto luld_enabled = state.luld_enabled.lock();
  return StatePayload{.symbol = *symbol,
                      .connected = *connected,
                      .depth = *depth,
                      .ibkr_rows = *ibkr_rows,
                      .company_info = *company_info,
                      .stats_visible = *stats_visible,
                      .always_on_top = *always_on_top,
                      .feeds = {.l2 = state.feed_status->status(FeedName::l2),
                                .luld = state.feed_status->status(FeedName::luld)},
                      .luld_enabled = *luld_enabled};
}

asio::awaitable<Result<Json>> invoke_command(std::shared_ptr<AppState> state, std::string name,
                                             Json args_json) {
  CommandArgs args(name, args_json);
  if (auto object = args.check_object(); !object)
    co_return Error{object.error()};

  if (name == "connect") {
    auto symbol = args.text("symbol");
    if (!symbol)
      co_return Error{symbol.error()};
    auto depth = args.unsigned_integer("depth");
    if (!depth)
      co_return Error{depth.error()};
    co_return done(co_await connect_command(state, std::move(*symbol), *depth));
  }
  if (name == "disconnect")
    co_return done(co_await disconnect_command(state));
  if (name == "set_depth") {
    auto depth = args.unsigned_integer("depth");
    if (!depth)
      co_return Error{depth.error()};
    co_return set_depth(*state, *depth);
  }
  if (name == "set_stats_visible") {
    auto visible = args.boolean("visible");
    if (!visible)
      co_return Error{visible.error()};
    state->stats_visible.set(*visible);
    co_return Json(nullptr);
  }
  if (name == "set_always_on_top") {
    auto enabled = args.boolean("enabled");
    if (!enabled)
      co_return Error{enabled.error()};
    co_return set_always_on_top(*state, *enabled);
  }
  if (name == "set_luld_enabled") {
    auto enabled = args.boolean("enabled");
    if (!enabled)
      co_return Error{enabled.error()};
    co_return done(co_await set_luld_enabled_command(state, *enabled));
  }
  if (name == "get_state")
    co_return to_json(get_state(*state));
  if (name == "get_settings")
    co_return to_json(get_settings(*state));
  if (name == "save_settings") {
    auto remote = args.text("remote");
    if (!remote)
      co_return Error{remote.error()};
    auto api_key = args.text("apiKey");
    if (!api_key)
      co_return Error{api_key.error()};
    auto luld_ws_url = args.text("luldWsUrl");
    if (!luld_ws_url)
      co_return Error{luld_ws_url.error()};
    co_return done(co_await save_settings_command(state, std::move(*remote), std::move(*api_key),
                                                  std::move(*luld_ws_url)));
  }
  if (name == "close_window")
    co_return done(state->shell().close_window());
  co_return Error{fmt::format("command `{}` not found", name)};
}

}  // namespace depthpane::app

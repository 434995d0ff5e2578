/*
 * Starts and stops the task that receives LULD bands, and switches it on a command. Starting
 * leaves a shutdown sender and a task handle in the state; stopping takes both out again and waits
 * for the task before it clears what the task had set. The command runs both steps under the
 * connect lock.
 */
#include "app/luld_control.hpp"

#include <optional>
#include <utility>

#include "luld/luld_client.hpp"
#include "page_protocol/emit.hpp"
#include "runtime/log.hpp"
#include "settings/endpoint_url.hpp"

namespace depthpane::app {

namespace asio = boost::asio;

void start_luld(const std::shared_ptr<AppState>& state, std::string symbol) {
  runtime::ShutdownSender shutdown(false);
  auto receiver = shutdown.subscribe(state->executor());
  state->luld_shutdown.set(std::move(shutdown));
  std::string url;
  {
    // URL and key are read under one lock, so both come from the same settings; the block ends the
    // lock before the client is set up.
    auto settings = state->settings.lock();
    url = with_api_key(settings->luld_ws_url, settings->api_key);
  }
  auto options = state->options().luld;
  options.status = state->feed_status->start(FeedName::luld);
  // The history's columns carry the band while it is shown; the alerts
  // look at each one.
  options.on_band = [history = state->history, alerts = state->alerts,
                     shell = state->shared_shell()](const LuldUpdatePayload& band) {
    history->set_band(history::PriceBand{band.limit_up, band.limit_down});
    raise_alerts(*shell, alerts->on_band(band, history->now_ms()));
  };
  state->luld_task.set(runtime::TaskHandle::spawn(
      state->executor(), luld_client_task(std::move(symbol), std::move(url), std::move(receiver),
                                          state->shared_shell(), options)));
}

asio::awaitable<void> stop_luld(AppState& state) {
  // Taking the sender out of its field means a second stop finds none and skips the signal; the
  // handle below works likewise.
  if (auto shutdown = state.luld_shutdown.exchange(std::nullopt))
    shutdown->send(true);
  if (auto task = state.luld_task.exchange(std::nullopt))
    co_await task->cancel_and_wait();
  // Cleared only after the task has ended, since a band arriving later would set it again.
  state.history->set_band(std::nullopt);
  state.feed_status->stop(FeedName::luld);
  emit_event(state.shell(), event_name::kLuldConnectionStatus,
             to_json(LuldConnectionStatusPayload{.connected = false}));
  log::app()->info("LULD WS disconnected");
}

asio::awaitable<Result<void>> set_luld_enabled_command(std::shared_ptr<AppState> state,
                                                       bool enabled) {
  auto held = co_await state->connect_lock.lock();
  state->luld_enabled.set(enabled);
  if (!enabled) {
    co_await stop_luld(*state);
    co_return Result<void>{};
  }
  // A replay plays the bands it recorded; it has no relay to ask.
  const bool connected = state->connected.get() && !state->replay.get();
  const auto symbol = connected ? state->symbol.get() : std::nullopt;
  // Without a symbol, or in a replay, only the flag changes.
  if (symbol) {
    co_await stop_luld(*state);
    start_luld(state, *symbol);
  }
  co_return Result<void>{};
}

}  // namespace depthpane::app

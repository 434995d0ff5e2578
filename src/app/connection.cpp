/*
 * Starts and stops the live connection for one symbol: its transport, publishers and status
 * refresher, whose handles and stop signal are kept in AppState. A connect first runs the same
 * teardown as a disconnect, then resets the per-symbol state, creates one shutdown signal and one
 * set of channels, and hands their ends to the new tasks. The teardown takes no connection lock
 * itself, so its callers here hold `connect_lock` around it. The two commands refuse during a
 * replay and otherwise wrap these procedures.
 */
#include "app/connection.hpp"

#include <algorithm>
#include <utility>

#include "app/luld_control.hpp"
#include "app/publishers.hpp"
#include "app/symbol_text.hpp"
#include "feed/feed_channels.hpp"
#include "page_protocol/emit.hpp"
#include "quic_client/quic_feed_task.hpp"
#include "record/session_recording.hpp"
#include "runtime/log.hpp"
#include "runtime/redact.hpp"
#include "settings/endpoint_url.hpp"
#include "ws_client/ws_feed_task.hpp"

namespace depthpane::app {

namespace asio = boost::asio;

namespace {

// Symbol and row setting are read from the state at the time of the call, so a connect must store
// the new symbol before it calls this.
void emit_connection_status(AppState& state, bool connected) {
  ConnectionStatusPayload status{
      .connected = connected, .symbol = state.symbol.get(), .ibkr_rows = state.ibkr_rows.get()};
  emit_event(state.shell(), event_name::kConnectionStatus, to_json(status));
}

// Starts the transport that feeds `senders`: QUIC when `protocol` is exactly
// "quic", else the WebSocket. Nobody keeps its handle: it ends through its
// shutdown signal, or (WebSocket) by itself once its consumers are gone.
void start_transport(AppState& state, const std::string& symbol, const ConnectionSettings& settings,
                     runtime::ShutdownReceiver shutdown, feed::FeedSenders senders,
                     std::shared_ptr<feed::FeedStatusReporter> status) {
  if (settings.protocol == "quic") {
    log::app()->info("L2 GUI: connecting via QUIC to {} for {}", redact_api_key(settings.quic_url),
                     symbol);
    // A copy: the recorder and status reporter set below belong to this connection alone and leave
    // the shared options as they were.
    auto options = state.options().quic_feed;
    options.recorder = record::recorder_for(symbol, options.recorder);
    options.status = std::move(status);
    // The key travels in the auth line, not in the URL.
    runtime::TaskHandle::spawn(
        state.executor(),
        quic_client::quic_feed_task(symbol, settings.quic_url, settings.api_key,
                                    std::move(shutdown), std::move(senders), options));
    return;
  }
  // From here the URL may carry the key in clear text, so it must not be logged as it stands.
  auto url = with_api_key(settings.remote, settings.api_key);
  auto options = state.options().ws_feed;
  options.recorder = record::recorder_for(symbol, options.recorder);
  options.status = std::move(status);
  runtime::TaskHandle::spawn(state.executor(),
                             ws_client::ws_feed_task(symbol, std::move(url), std::move(shutdown),
                                                     std::move(senders), options));
}

asio::awaitable<void> stop_task(Guarded<std::optional<runtime::TaskHandle>>& field) {
  // The handle leaves the field before the wait, so a repeated stop finds nullopt and returns at
  // once.
  if (auto task = field.exchange(std::nullopt))
    co_await task->cancel_and_wait();
}

}  // namespace

std::string connected_title(const std::string& symbol) {
  return symbol + " \u2014 vmL2";
}

// Each step accepts an empty field, so this can run when nothing is connected, as it does on the
// first connect. The book, symbol and company info keep their last values until the next connect
// replaces them.
asio::awaitable<void> stop_procedure(AppState& state) {
  // The commands refuse during a replay but `stop_before_exit` does not, so a replay still running
  // at exit ends here.
  co_await stop_task(state.replay_task);
  co_await stop_task(state.replay_index_task);
  // No handle to the transport is kept, so cancelling the tasks below cannot reach it; this signal
  // does.
  if (auto shutdown = state.l2_shutdown.exchange(std::nullopt))
    shutdown->send(true);
  // From here on nothing the old transport reports reaches the page.
  state.feed_status->stop(FeedName::l2);
  co_await stop_task(state.depth_task);
  co_await stop_task(state.trade_task);
  co_await stop_task(state.rt_volume_task);
  co_await stop_task(state.company_info_task);
  co_await stop_task(state.feed_status_task);
  co_await stop_luld(state);
  state.connected.set(false);
  // Zeroed only after the volume task has ended: a late volume event could otherwise put the old
  // symbol's total back.
  state.total_volume.set(0.0);
  state.vwap.set(0.0);
  state.alerts->restart(std::nullopt);
}

asio::awaitable<Result<void>> connect_procedure(std::shared_ptr<AppState> state,
                                                std::string symbol) {
  // Held until this coroutine returns. A second connect waits here, then tears down the connection
  // this one has started.
  auto held = co_await state->connect_lock.lock();
  co_await stop_procedure(*state);

  // A depth request left over from the old symbol would otherwise make the first tick publish
  // before any event has been applied. This and the resets below fall between the two sets of
  // tasks, so no publisher is writing the same fields.
  state->depth_changed = false;
  state->book.set(book::OrderBook(symbol));
  state->stats.set(book::BookStats{});
  state->symbol.set(symbol);
  state->company_info.set(std::nullopt);
  state->history->restart();
  state->alerts->restart(symbol);
  // One snapshot for the whole connection; settings changed later count from the next connect.
  const auto settings = state->settings.get();

  const auto& executor = state->executor();
  runtime::ShutdownSender shutdown(false);
  // All receivers are taken before the sender moves into the state, after which the local one can
  // no longer be used. The transport and the four publishers get one each; the status refresher
  // gets none and ends by cancellation alone.
  auto transport_shutdown = shutdown.subscribe(executor);
  auto depth_shutdown = shutdown.subscribe(executor);
  auto trade_shutdown = shutdown.subscribe(executor);
  auto volume_shutdown = shutdown.subscribe(executor);
  auto company_shutdown = shutdown.subscribe(executor);
  state->l2_shutdown.set(std::move(shutdown));
  auto [senders, receivers] = feed::make_feed_channels(executor);

  // Set before the tasks start, because the depth publisher sets it to false when its stream ends;
  // set later, it could hide a stream that ended at once. It does not mean that the relay has
  // answered.
  state->connected.set(true);
  emit_connection_status(*state, true);
  // The feed's "connecting" follows the connection's status, never precedes it.
  start_transport(*state, symbol, settings, std::move(transport_shutdown), std::move(senders),
                  state->feed_status->start(FeedName::l2));
  state->feed_status_task.set(runtime::TaskHandle::spawn(
      executor, feed_status_refresher(state->feed_status, state->options().feed_status_refresh)));
  state->shell().set_main_title(connected_title(symbol));

  state->depth_task.set(runtime::TaskHandle::spawn(
      executor, depth_publisher(state, std::move(receivers.depth), std::move(depth_shutdown),
                                state->options().make_ticks(executor))));
  state->trade_task.set(runtime::TaskHandle::spawn(
      executor, trade_publisher(state->shared_shell(), state->history, state->alerts,
                                std::move(receivers.trade), std::move(trade_shutdown))));
  state->rt_volume_task.set(runtime::TaskHandle::spawn(
      executor,
      volume_recorder(state, std::move(receivers.rt_volume), std::move(volume_shutdown))));
  state->company_info_task.set(runtime::TaskHandle::spawn(
      executor, company_info_publisher(state, std::move(receivers.contract_info),
                                       std::move(company_shutdown))));
  // Started last and only when enabled; `stop_procedure` calls `stop_luld` either way.
  if (state->luld_enabled.get())
    start_luld(state, symbol);
  co_return Result<void>{};
}

asio::awaitable<void> stop_before_exit(std::shared_ptr<AppState> state) {
  auto held = co_await state->connect_lock.lock();
  co_await stop_procedure(*state);
}

asio::awaitable<Result<void>> connect_command(std::shared_ptr<AppState> state, std::string symbol,
                                              std::uint64_t depth) {
  if (state->replay.get())
    co_return Error{std::string(kNoConnectInReplay)};
  // For example, " abc " becomes "ABC", and a symbol of blanks alone becomes empty. That is
  // refused before anything is stored, so the running connection and its depth stay as they are.
  auto normalized = normalize_symbol(symbol);
  if (normalized.empty())
    co_return Error{"Symbol cannot be empty"};
  // A depth of 3 is stored as 10, and 50 stays 50. The depth publisher reads the value at each
  // publication, so it can already apply to the old connection while this connect waits for the
  // lock.
  state->depth.set(std::max(depth, kMinimumDepth));
  co_return co_await connect_procedure(std::move(state), std::move(normalized));
}

asio::awaitable<Result<void>> disconnect_command(std::shared_ptr<AppState> state) {
  if (state->replay.get())
    co_return Error{std::string(kNoConnectInReplay)};
  {
    // Waiting for a connect that is under way means the stop below always
    // finds that connection's tasks in the state, never half of them.
    auto held = co_await state->connect_lock.lock();
    co_await stop_procedure(*state);
  }
  // The stop leaves the symbol in the state, so this event still names the one just disconnected.
  emit_connection_status(*state, false);
  state->shell().set_main_title(kIdleTitle);
  co_return Result<void>{};
}

}  // namespace depthpane::app

/*
 * Opens a recording, hands a player for it to a spawned task and lets requests reach that player
 * through a shared control. The file's facts are read before the shared state changes, and the
 * player is opened before the task starts. From then on the task alone owns the player: it answers
 * waiting requests, runs a turn, publishes the status and sleeps on a timer that a new request
 * cancels.
 */
#include "app/replay_session.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <ctime>
#include <utility>

#include "app/replay_control.hpp"
#include "app/replay_player.hpp"
#include "page_protocol/emit.hpp"
#include "runtime/log.hpp"

namespace depthpane::app {
namespace {

namespace asio = boost::asio;
using Clock = ReplayPlayer::Clock;

std::string utc_date(std::int64_t epoch_ms) {
  // Whole seconds are enough for a date: 86,399,999 ms becomes 86,399 s, still 1970-01-01.
  const std::time_t seconds = static_cast<std::time_t>(epoch_ms / 1000);
  std::tm parts{};
  gmtime_r(&seconds, &parts);
  char text[16];
  std::strftime(text, sizeof text, "%Y-%m-%d", &parts);
  return text;
}

// Serves the control's requests between turns of the player, and sleeps
// until the player's next turn or the next request, whichever comes first.
asio::awaitable<void> replay_task(std::shared_ptr<ReplayControl> control,
                                  std::unique_ptr<ReplayPlayer> player) {
  const auto executor = co_await asio::this_coro::executor;
  auto timer = std::make_shared<asio::steady_timer>(executor);
  // A request's wake-up runs on this task's strand, so it cannot fall
  // between the look at the requests and the start of the wait below.
  control->serve([executor, timer] { asio::post(executor, [timer] { timer->cancel(); }); });
  // Closes the control however the task ends: by co_return, an exception or the destruction of its
  // frame.
  struct CloseOnExit {
    ReplayControl& control;
    ~CloseOnExit() { control.close(); }
  } close_on_exit{*control};

  for (;;) {
    while (auto pending = control->take_request()) {
      player->handle(pending->request, Clock::now());
      // Set before the request is answered, so whoever waits on it finds its effect in the status.
      control->set_status(player->status());
      pending->done->try_send(boost::system::error_code{});
    }
    const auto come_back = player->run(Clock::now());
    control->set_status(player->status());
    // A request that came during the turn is served now rather than after a sleep.
    if (control->has_request())
      continue;
    // With no next turn the wait has no practical end, and only a cancel wakes the task.
    timer->expires_at(come_back.value_or(Clock::time_point::max()));
    co_await timer->async_wait(asio::as_tuple(asio::use_awaitable));
    // A request cancels just the timer, which leaves this state at none and the loop running;
    // cancelling the task itself ends it.
    auto cancelled = (co_await asio::this_coro::cancellation_state).cancelled();
    if (cancelled != asio::cancellation_type::none)
      co_return;
  }
}

}  // namespace

std::string replay_title(const ReplayStatusPayload& status) {
  return status.symbol + " \u2014 replay of " + status.file + ", " + utc_date(status.start_ms) +
         " \u2014 vmL2";
}

Result<void> start_replay(const std::shared_ptr<AppState>& state,
                          const std::filesystem::path& path) {
  auto output = state->replay_output();
  if (!output)
    return Error{"This program was not started for a replay"};
  auto facts = read_recording_facts(path);
  if (!facts)
    return Error{facts.error()};
  if (facts->damage)
    log::app()->warn("Replay: {} plays up to its damage: {}", path.string(), facts->damage->text());
  // Copied out here because the facts are moved into the player next.
  const std::string symbol = facts->header.symbol;
  auto player =
      std::make_unique<ReplayPlayer>(state, output, std::move(*facts), state->options().replay);
  state->symbol.set(symbol);
  state->connected.set(true);
  auto control = std::make_shared<ReplayControl>(player->status());
  state->replay.set(control);
  emit_event(state->shell(), event_name::kConnectionStatus,
             to_json(ConnectionStatusPayload{
                 .connected = true, .symbol = symbol, .ibkr_rows = state->ibkr_rows.get()}));
  if (auto opened = player->open(Clock::now()); !opened)
    return opened;
  state->shell().set_main_title(replay_title(player->status()));
  log::app()->info("Replay of {} ({}) opened", path.string(), symbol);
  state->replay_task.set(
      runtime::TaskHandle::spawn(state->executor(), replay_task(control, std::move(player))));
  return {};
}

}  // namespace depthpane::app

#include "luld/luld_client.hpp"

#include <fmt/format.h>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/multiple_exceptions.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>
#include <exception>
#include <optional>
#include <string>
#include <utility>
#include <variant>

#include "feed/reconnect.hpp"
#include "luld/luld_message.hpp"
#include "page_protocol/emit.hpp"
#include "record/session_recording.hpp"
#include "runtime/log.hpp"
#include "runtime/redact.hpp"
#include "ws_client/text_frames.hpp"
#include "ws_client/ws_connection.hpp"

namespace depthpane::app {
namespace {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;
using runtime::ShutdownReceiver;
using runtime::WatchEvent;
using std::chrono::system_clock;
using ws_client::WsConnection;
using ws_client::WsFrame;

// Ends the task quietly once it is being cancelled from outside: a failure
// seen then is the cancellation's own doing, not the relay's, and is not
// reported as one.
asio::awaitable<void> end_if_cancelled() {
  const asio::cancellation_state state = co_await asio::this_coro::cancellation_state;
  if (state.cancelled() != asio::cancellation_type::none)
    throw boost::system::system_error(asio::error::operation_aborted);
}

class LuldClient {
 public:
  LuldClient(std::string symbol, std::string url, ShutdownReceiver shutdown,
             std::shared_ptr<Shell> shell, LuldOptions options, asio::any_io_executor executor)
      : symbol_(std::move(symbol)),
        url_(std::move(url)),
        shutdown_(std::move(shutdown)),
        shell_(std::move(shell)),
        options_(options),
        executor_(std::move(executor)),
        log_(log::app()),
        status_(options_.status ? options_.status : std::make_shared<feed::FeedStatusReporter>()) {}

  asio::awaitable<void> run() {
    co_await feed::reconnect_loop(shutdown_, *status_, options_.reconnect_delay,
                                  [this] { return attempt(); });
  }

 private:
  using Next = feed::AttemptEnd::Next;

  // One connection, from opening it to dropping it.
  asio::awaitable<feed::AttemptEnd> attempt() {
    status_->connecting();
    failure_.reset();
    WsConnection connection(executor_);
    bool signal_changed = false;
    auto opened = co_await (note_change(signal_changed, connection) || connection.open(url_));
    if (signal_changed)
      co_return feed::AttemptEnd{Next::end};
    const Result<void>& open_result = std::get<1>(opened);
    if (!open_result) {
      co_await end_if_cancelled();
      subscribe_failures_in_a_row_ = 0;
      failure_ =
          fmt::format("LULD WS connect failed ({}): {}", redact_api_key(url_), open_result.error());
      log_->warn("{}", *failure_);
      co_return paused();
    }

    const std::string subscribe = ws_client::subscribe_message(symbol_);
    const Result<void> sent = co_await connection.send_text(subscribe);
    if (!sent) {
      co_await end_if_cancelled();
      failure_ = "LULD WS subscribe send failed: " + sent.error();
      log_->warn("{}", *failure_);
      // A connection lost right after its handshake is retried at once, but
      // only once in a row: a relay that drops every connection that way
      // gets the usual pause between attempts instead of a tight loop.
      ++subscribe_failures_in_a_row_;
      if (subscribe_failures_in_a_row_ == 1)
        co_return feed::AttemptEnd{Next::reconnect_now};
      co_return paused();
    }
    subscribe_failures_in_a_row_ = 0;
    emit_status(true);
    status_->live();
    log_->info("LULD WS connected, subscribed to {}", symbol_);

    bool stop = false;
    co_await (watch_for_stop(stop, connection) || receive(stop, connection));
    emit_status(false);
    if (stop_requested())
      co_return feed::AttemptEnd{Next::end};
    log_->info("LULD WS disconnected, reconnecting in 5s...");
    co_return paused();
  }

  // Reconnect after the pause, reporting what ended the attempt.
  feed::AttemptEnd paused() { return {Next::pause, std::exchange(failure_, std::nullopt)}; }

  // Completes on any change of the signal, or when its sender is gone, and
  // then abandons a connection that is being opened.
  asio::awaitable<void> note_change(bool& changed, WsConnection& connection) {
    const WatchEvent event = co_await shutdown_.changed();
    sender_gone_ = event == WatchEvent::sender_gone;
    changed = true;
    connection.abort();
  }

  // Raises `stop` when the signal turns true or its sender goes, and breaks
  // off a read that is waiting; a frame being handled is finished first.
  asio::awaitable<void> watch_for_stop(bool& stop, WsConnection& connection) {
    for (;;) {
      const WatchEvent event = co_await shutdown_.changed();
      if (event == WatchEvent::sender_gone) {
        sender_gone_ = true;
        break;
      }
      if (shutdown_.value())
        break;
    }
    stop = true;
    connection.interrupt();
    // Stays in the race until the receive loop has sent its close frame.
    asio::steady_timer never(executor_, asio::steady_timer::time_point::max());
    co_await never.async_wait(asio::use_awaitable);
  }

  asio::awaitable<void> receive(const bool& stop, WsConnection& connection) {
    for (;;) {
      if (stop) {
        co_await connection.send_close();
        co_return;
      }
      const WsFrame frame = co_await connection.read_frame();
      // A read broken off for the shutdown is neither an end nor an error.
      if (stop)
        continue;
      if (frame.kind == WsFrame::Kind::text || frame.kind == WsFrame::Kind::binary)
        status_->message_received(system_clock::now());
      switch (frame.kind) {
        case WsFrame::Kind::text:
          if (options_.recorder)
            options_.recorder->record(record::Source::luld, frame.text());
          co_await handle_text(frame.text(), connection);
          break;
        case WsFrame::Kind::binary:
          break;  // the band feed is text only
        case WsFrame::Kind::end_of_stream:
          co_return;
        case WsFrame::Kind::error:
          co_await end_if_cancelled();
          failure_ = "LULD WS error: " + frame.error;
          log_->error("{}", *failure_);
          co_return;
      }
    }
  }

  asio::awaitable<void> handle_text(std::string_view text, WsConnection& connection) {
    const LuldServerMessage message = read_luld_message(text);
    if (const auto* update = std::get_if<LuldUpdatePayload>(&message)) {
      if (options_.on_band)
        options_.on_band(*update);
      emit_event(*shell_, event_name::kLuldUpdate, to_json(*update));
    } else if (std::holds_alternative<LuldPing>(message)) {
      // A pong that cannot go out is the connection's problem, seen by the next read.
      (void)co_await connection.send_text(ws_client::kPongMessage);
    }
  }

  void emit_status(bool connected) {
    emit_event(*shell_, event_name::kLuldConnectionStatus,
               to_json(LuldConnectionStatusPayload{.connected = connected}));
  }

  bool stop_requested() const { return sender_gone_ || shutdown_.value(); }

  std::string symbol_;
  std::string url_;
  ShutdownReceiver shutdown_;
  std::shared_ptr<Shell> shell_;
  LuldOptions options_;
  asio::any_io_executor executor_;
  std::shared_ptr<spdlog::logger> log_;
  std::shared_ptr<feed::FeedStatusReporter> status_;
  // What ended the last attempt, as logged; none when the relay ended it in order.
  std::optional<std::string> failure_;
  bool sender_gone_ = false;
  int subscribe_failures_in_a_row_ = 0;
};

}  // namespace

asio::awaitable<void> luld_client_task(std::string symbol, std::string endpoint_url,
                                       ShutdownReceiver shutdown, std::shared_ptr<Shell> shell,
                                       LuldOptions options) {
  options.recorder = record::recorder_for(symbol, options.recorder);
  LuldClient client(std::move(symbol), std::move(endpoint_url), std::move(shutdown),
                    std::move(shell), options, co_await asio::this_coro::executor);
  try {
    co_await client.run();
  } catch (const asio::multiple_exceptions& both) {
    // A cancellation from outside reaches both sides of a race; it is still
    // one cancellation (operation_aborted) to whoever awaits the task.
    std::rethrow_exception(both.first_exception());
  }
}

}  // namespace depthpane::app

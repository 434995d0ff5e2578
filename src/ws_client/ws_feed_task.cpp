#include "ws_client/ws_feed_task.hpp"

#include <fmt/format.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/multiple_exceptions.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <exception>
#include <optional>
#include <utility>

#include "feed/intake.hpp"
#include "feed/reconnect.hpp"
#include "runtime/log.hpp"
#include "runtime/redact.hpp"
#include "ws_client/text_frames.hpp"
#include "ws_client/ws_connection.hpp"

namespace depthpane::ws_client {
namespace {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;
using runtime::ShutdownReceiver;
using runtime::WatchEvent;

class FeedTask {
 public:
  FeedTask(std::string symbol, std::string url, ShutdownReceiver shutdown,
           feed::FeedSenders senders, WsFeedOptions options, asio::any_io_executor executor)
      : symbol_(std::move(symbol)),
        url_(std::move(url)),
        shutdown_(std::move(shutdown)),
        senders_(std::move(senders)),
        options_(options),
        executor_(std::move(executor)),
        log_(log::ws_client()),
        status_(options_.status ? options_.status : std::make_shared<feed::FeedStatusReporter>()),
        intake_(senders_, *status_, options_.recorder, {log_, "L2"}) {}

  asio::awaitable<void> run() {
    co_await feed::reconnect_loop(shutdown_, *status_, options_.reconnect_delay,
                                  [this] { return attempt(); });
  }

 private:
  using Next = feed::AttemptEnd::Next;
  enum class Streamed { finished, reconnect };

  // One connection, from opening it to dropping it.
  asio::awaitable<feed::AttemptEnd> attempt() {
    if (shutdown_.value()) {
      log_->info("L2 WS task: shutdown before connect for {}", symbol_);
      co_return feed::AttemptEnd{Next::end};
    }
    status_->connecting();
    failure_.reset();
    WsConnection connection(executor_);
    bool shutdown_fired = false;
    auto opened = co_await (note_change(shutdown_fired, connection) || connection.open(url_));
    if (shutdown_fired) {
      log_->info("L2 WS task: shutdown during connect for {}", symbol_);
      co_return feed::AttemptEnd{Next::end};
    }
    const Result<void>& open_result = std::get<1>(opened);
    if (!open_result) {
      failure_ =
          fmt::format("L2 WS connect failed ({}): {}", redact_api_key(url_), open_result.error());
      log_->warn("{}", *failure_);
      co_return disconnected();
    }

    const std::string subscribe = subscribe_message(symbol_);
    const Result<void> sent = co_await connection.send_text(subscribe);
    if (!sent) {
      failure_ = "L2 WS subscribe send failed: " + sent.error();
      log_->warn("{}", *failure_);
      co_return feed::AttemptEnd{Next::pause, std::exchange(failure_, std::nullopt)};
    }
    status_->live();
    log_->info("L2 WS connected, subscribed to {}", symbol_);
    intake_.restart();

    bool stop = false;
    auto streamed = co_await (watch_for_stop(stop, connection) || receive(stop, connection));
    const Streamed how = std::get<1>(streamed);
    if (how == Streamed::finished)
      co_return feed::AttemptEnd{Next::end};
    co_return disconnected();
  }

  feed::AttemptEnd disconnected() {
    log_->info("L2 WS disconnected for {}, reconnecting in 5s...", symbol_);
    return {Next::pause, std::exchange(failure_, std::nullopt)};
  }

  // Completes on any change of the signal, or when its sender is gone, and
  // then abandons the connection being opened.
  asio::awaitable<void> note_change(bool& fired, WsConnection& connection) {
    co_await shutdown_.changed();
    fired = true;
    connection.abort();
  }

  // Raises `stop` when the signal turns true or its sender goes, and breaks
  // off a read that is waiting; a frame being handled is finished first.
  asio::awaitable<void> watch_for_stop(bool& stop, WsConnection& connection) {
    for (;;) {
      const WatchEvent event = co_await shutdown_.changed();
      if (event == WatchEvent::sender_gone || shutdown_.value())
        break;
    }
    stop = true;
    connection.interrupt();
    // Stays in the race until the receive loop has sent its close frame.
    asio::steady_timer never(executor_, asio::steady_timer::time_point::max());
    co_await never.async_wait(asio::use_awaitable);
  }

  // Waits for the next point of the read pacing's grid when everything
  // received has been read.
  asio::awaitable<void> pace_reads(WsConnection& connection) {
    if (options_.read_pacing <= std::chrono::steady_clock::duration::zero() ||
        connection.bytes_waiting() > 0)
      co_return;
    co_await connection.gather(runtime::next_grid_point(
        options_.read_grid_origin, options_.read_pacing, std::chrono::steady_clock::now()));
  }

  asio::awaitable<Streamed> receive(const bool& stop, WsConnection& connection) {
    for (;;) {
      if (stop) {
        log_->info("L2 WS task: shutdown signal for {}, closing", symbol_);
        co_await connection.send_close();
        co_return Streamed::finished;
      }
      // (No co_await inside a conditional expression: GCC 12 miscompiles it.)
      std::optional<WsFrame> frame = connection.read_ready_frame();
      if (!frame) {
        co_await pace_reads(connection);
        frame = co_await connection.read_frame();
      }
      if (frame->kind == WsFrame::Kind::binary || frame->kind == WsFrame::Kind::text)
        intake_.arrived();
      // Binary messages already in memory go to the intake together, which
      // hands them over back to back.
      while (frame && frame->kind == WsFrame::Kind::binary) {
        intake_.take(frame->payload, "msgpack L2 message");
        frame.reset();
        if (!intake_.batch_full())
          frame = connection.read_ready_frame();
      }
      if (!intake_.hand_over_ready()) {
        const bool consumers_gone = co_await intake_.hand_over();
        if (consumers_gone) {
          log_->debug("Receiver dropped, closing WS");
          co_await connection.send_close();
          co_return Streamed::finished;
        }
      }
      if (!frame)
        continue;
      if (frame->kind == WsFrame::Kind::text) {
        co_await handle_text(frame->text(), connection);
      } else if (!stop) {
        // A read broken off for the shutdown is neither an end nor an error.
        if (frame->kind == WsFrame::Kind::error) {
          failure_ = "L2 WS error: " + frame->error;
          log_->error("{}", *failure_);
        }
        co_return Streamed::reconnect;
      }
    }
  }

  asio::awaitable<void> handle_text(std::string_view text, WsConnection& connection) {
    switch (classify_text_frame(text)) {
      case TextFrameKind::ping:
        // A pong that cannot go out is the connection's problem, seen by the next read.
        (void)co_await connection.send_text(kPongMessage);
        break;
      case TextFrameKind::status:
        log_->debug("L2 WS status message: {}", text);
        break;
      case TextFrameKind::other:
        log_->debug("L2 WS unknown text message: {}", text);
        break;
      case TextFrameKind::not_json:
        break;
    }
  }

  std::string symbol_;
  std::string url_;
  ShutdownReceiver shutdown_;
  feed::FeedSenders senders_;
  WsFeedOptions options_;
  asio::any_io_executor executor_;
  std::shared_ptr<spdlog::logger> log_;
  std::shared_ptr<feed::FeedStatusReporter> status_;
  // What ended the last attempt, as logged; none when the relay ended it in order.
  std::optional<std::string> failure_;
  feed::Intake intake_;
};

asio::awaitable<void> run_task(std::string symbol, std::string endpoint_url,
                               ShutdownReceiver shutdown, feed::FeedSenders senders,
                               WsFeedOptions options) {
  FeedTask task(std::move(symbol), std::move(endpoint_url), std::move(shutdown), std::move(senders),
                options, co_await asio::this_coro::executor);
  co_await task.run();
}

}  // namespace

asio::awaitable<void> ws_feed_task(std::string symbol, std::string endpoint_url,
                                   ShutdownReceiver shutdown, feed::FeedSenders senders,
                                   WsFeedOptions options) {
  // Whatever executor the caller uses, the connection's operations and the
  // task's state are touched from one strand only.
  auto strand = asio::make_strand(co_await asio::this_coro::executor);
  try {
    co_await asio::co_spawn(strand,
                            run_task(std::move(symbol), std::move(endpoint_url),
                                     std::move(shutdown), std::move(senders), options),
                            asio::use_awaitable);
  } catch (const asio::multiple_exceptions& both) {
    // A cancellation from outside reaches both sides of a race; it is still
    // one cancellation (operation_aborted) to whoever awaits the task.
    std::rethrow_exception(both.first_exception());
  }
}

}  // namespace depthpane::ws_client

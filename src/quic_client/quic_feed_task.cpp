#include "quic_client/quic_feed_task.hpp"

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

#include "runtime/log.hpp"

namespace depthpane::quic_client {
namespace {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;

// The reconnect pause, cut short by any change of the signal; true then.
asio::awaitable<bool> shutdown_during_pause(runtime::ShutdownReceiver& shutdown,
                                            std::chrono::steady_clock::duration delay) {
  asio::steady_timer timer(co_await asio::this_coro::executor, delay);
  auto outcome = co_await (shutdown.changed() || timer.async_wait(asio::use_awaitable));
  co_return outcome.index() == 0;
}

asio::awaitable<void> run_task(std::string symbol, std::string relay_url,
                               std::optional<std::string> api_key,
                               runtime::ShutdownReceiver shutdown, feed::FeedSenders senders,
                               QuicFeedOptions options) {
  const auto log = log::quic_client();
  if (!options.status)
    options.status = std::make_shared<feed::FeedStatusReporter>();
  feed::FeedStatusReporter& status = *options.status;
  const feed::ClosedAtExit closed(status);
  for (;;) {
    if (shutdown.value()) {
      log->info("L2 QUIC task: shutdown before connect for {}", symbol);
      co_return;
    }
    status.connecting();
    const Result<void> run =
        co_await run_quic_connection(relay_url, symbol, api_key, senders, shutdown, options);
    // What ended the run, as logged; none when it ended cleanly.
    std::optional<std::string> failure;
    if (run) {
      log->info("L2 QUIC: clean disconnect for {}", symbol);
    } else {
      failure = fmt::format("L2 QUIC connection error for {}: {}", symbol, run.error());
      log->warn("{}", *failure);
    }
    if (shutdown.value())
      co_return;
    log->info("L2 QUIC disconnected for {}, reconnecting in 3s...", symbol);
    status.reconnecting(std::chrono::system_clock::now() + options.reconnect_delay,
                        std::move(failure));
    const bool ended = co_await shutdown_during_pause(shutdown, options.reconnect_delay);
    if (ended)
      co_return;
  }
}

}  // namespace

asio::awaitable<void> quic_feed_task(std::string symbol, std::string relay_url,
                                     std::optional<std::string> api_key,
                                     runtime::ShutdownReceiver shutdown, feed::FeedSenders senders,
                                     QuicFeedOptions options) {
  // Whatever executor the caller uses, the connection and the task's state
  // are touched from one strand only.
  auto strand = asio::make_strand(co_await asio::this_coro::executor);
  try {
    co_await asio::co_spawn(strand,
                            run_task(std::move(symbol), std::move(relay_url), std::move(api_key),
                                     std::move(shutdown), std::move(senders), options),
                            asio::use_awaitable);
  } catch (const asio::multiple_exceptions& both) {
    // A cancellation from outside reaches both sides of a race; it is still
    // one cancellation (operation_aborted) to whoever awaits the task.
    std::rethrow_exception(both.first_exception());
  }
}

}  // namespace depthpane::quic_client

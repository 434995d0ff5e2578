/*
 * Keeps one symbol's relay connection going by feeding single attempts to a shared reconnect loop.
 * quic_feed_task passes its arguments to a coroutine on a new strand; run_task owns them there and
 * gives the loop a callback; attempt makes one connection and turns its result into an order to
 * end or to pause. The attempts share the same senders, options and shutdown receiver by
 * reference, so run_task's frame has to outlive them.
 */
#include "quic_client/quic_feed_task.hpp"

#include <fmt/format.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/multiple_exceptions.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <exception>
#include <optional>
#include <utility>

#include "feed/reconnect.hpp"
#include "runtime/log.hpp"

namespace depthpane::quic_client {
namespace {

namespace asio = boost::asio;

using feed::AttemptEnd;

// One connection run, and what follows it.
asio::awaitable<AttemptEnd> attempt(const std::string& symbol, const std::string& relay_url,
                                    const std::optional<std::string>& api_key,
                                    runtime::ShutdownReceiver& shutdown, feed::FeedSenders& senders,
                                    const QuicFeedOptions& options) {
  const auto log = log::quic_client();
  // A signal that is already up ends the loop before a connection is tried or the status changes.
  if (shutdown.value()) {
    log->info("L2 QUIC task: shutdown before connect for {}", symbol);
    co_return AttemptEnd{AttemptEnd::Next::end};
  }
  // Dereferenced without a check because run_task fills in a reporter when the options carry none.
  options.status->connecting();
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
  // Asked again because the signal may have come during the run: then even a failed run ends the
  // task, logged but with no pause and no failure handed on.
  if (shutdown.value())
    co_return AttemptEnd{AttemptEnd::Next::end};
  log->info("L2 QUIC disconnected for {}, reconnecting in 3s...", symbol);
  co_return AttemptEnd{AttemptEnd::Next::pause, std::move(failure)};
}

asio::awaitable<void> run_task(std::string symbol, std::string relay_url,
                               std::optional<std::string> api_key,
                               runtime::ShutdownReceiver shutdown, feed::FeedSenders senders,
                               QuicFeedOptions options) {
  if (!options.status)
    options.status = std::make_shared<feed::FeedStatusReporter>();
  // The lambda only builds the awaitable; the references in it stay valid because this coroutine
  // is suspended until the loop returns.
  co_await feed::reconnect_loop(shutdown, *options.status, options.reconnect_delay, [&] {
    return attempt(symbol, relay_url, api_key, shutdown, senders, options);
  });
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
    // The caller waits here until run_task finishes and then resumes on its own executor, not on
    // the strand.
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

// run_quic_connection: one connection to the relay, from the URL to the end
// of the receive loop.

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <span>
#include <utility>

#include "feed/intake.hpp"
#include "feed/utf8.hpp"
#include "quic_client/control_lines.hpp"
#include "quic_client/quic_connection.hpp"
#include "quic_client/quic_feed_task.hpp"
#include "quic_client/quic_url.hpp"
#include "quic_client/stream_frame.hpp"
#include "runtime/log.hpp"

namespace depthpane::quic_client {
namespace {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;
using runtime::ShutdownReceiver;
using runtime::WatchEvent;

enum class Handshake { done, failed, signal_changed };

class ConnectionRun {
 public:
  ConnectionRun(const std::string& relay_url, const std::string& symbol,
                const std::optional<std::string>& api_key, feed::FeedSenders& senders,
                ShutdownReceiver& shutdown, const QuicFeedOptions& options)
      : relay_url_(relay_url),
        symbol_(symbol),
        api_key_(api_key),
        senders_(senders),
        shutdown_(shutdown),
        options_(options),
        log_(log::quic_client()),
        status_(options.status ? *options.status : silent_),
        intake_(senders_, status_, options_.recorder, {log_, "L2 QUIC"}) {}

  asio::awaitable<Result<void>> run() {
    auto url = parse_quic_url(relay_url_);
    if (!url)
      co_return Error{url.error()};
    auto target = resolve_quic_url(*url);
    if (!target)
      co_return Error{target.error()};

    QuicConnection connection(co_await asio::this_coro::executor);
    if (auto started = connection.start(target->remote, target->server_name, options_.idle_timeout);
        !started)
      co_return started;

    // Whichever comes first, the handshake's end or a change of the signal;
    // the signal is looked at first.
    bool signal_changed = false;
    auto handshake = co_await (note_any_change(signal_changed, connection) ||
                               await_handshake(signal_changed, connection));
    const Handshake outcome = std::get<1>(handshake);
    if (outcome == Handshake::signal_changed)
      co_return Result<void>{};
    if (outcome == Handshake::failed)
      co_return Error{*connection.failure()};
    log_->info("L2 QUIC: connected to {}", connection.remote_address());

    if (auto opened = connection.open_control_stream(); !opened)
      co_return opened;
    if (auto sent = connection.send_control(auth_line(api_key_)); !sent)
      co_return sent;
    auto answer = co_await read_answer(connection);
    if (!answer)
      co_return Error{answer.error()};
    if (!answer_accepts(*answer))
      co_return Error{"QUIC auth failed: " + *answer};
    if (auto sent = connection.send_control(subscribe_line(symbol_)); !sent)
      co_return sent;
    status_.live();
    log_->info("L2 QUIC: authenticated and subscribed to {}", symbol_);
    intake_.restart();

    bool stop = false;
    auto received = co_await (watch_for_stop(stop, connection) || receive(stop, connection));
    co_return std::get<1>(std::move(received));
  }

 private:
  // Completes on any change of the signal, or when its sender is gone.
  asio::awaitable<void> note_any_change(bool& changed, QuicConnection& connection) {
    co_await shutdown_.changed();
    changed = true;
    connection.interrupt();
    co_await stay();
  }

  asio::awaitable<Handshake> await_handshake(const bool& signal_changed,
                                             QuicConnection& connection) {
    for (;;) {
      if (signal_changed)
        co_return Handshake::signal_changed;
      if (connection.failure())
        co_return Handshake::failed;
      if (connection.handshake_done())
        co_return Handshake::done;
      co_await connection.wait();
    }
  }

  // The relay's answer to the auth line, up to its line feed.
  asio::awaitable<Result<std::string>> read_answer(QuicConnection& connection) {
    for (;;) {
      const AnswerScan scan = scan_answer(connection.control_received());
      if (scan.state == AnswerScan::State::line) {
        if (!feed::is_valid_utf8(scan.line))
          co_return Error{"the relay's answer is not valid UTF-8"};
        co_return std::string(scan.line);
      }
      if (scan.state == AnswerScan::State::too_large)
        co_return Error{"Response too large"};
      if (auto ended = connection.control_ended())
        co_return Error{"read_line failed: " + *ended};
      co_await connection.wait();
    }
  }

  // Raises `stop` when the signal turns true or its sender goes; whatever
  // the receive loop is handling is finished first.
  asio::awaitable<void> watch_for_stop(bool& stop, QuicConnection& connection) {
    for (;;) {
      const WatchEvent event = co_await shutdown_.changed();
      if (event == WatchEvent::sender_gone || shutdown_.value())
        break;
    }
    stop = true;
    connection.interrupt();
    co_await stay();
  }

  // Stays in a race until the other side ends it.
  static asio::awaitable<void> stay() {
    asio::steady_timer never(co_await asio::this_coro::executor,
                             asio::steady_timer::time_point::max());
    co_await never.async_wait(asio::use_awaitable);
  }

  // Shutdown first, then datagrams, then streams.
  asio::awaitable<Result<void>> receive(const bool& stop, QuicConnection& connection) {
    // Whether the next message is the first taken since the last wait.
    bool woke = true;
    for (;;) {
      if (stop) {
        log_->info("L2 QUIC: shutdown signal for {}", symbol_);
        connection.close(0, "shutdown");
        co_return Result<void>{};
      }
      // The stream whose message is being handed over; it is let go after.
      std::optional<std::int64_t> stream_id;
      if (auto datagram = connection.next_datagram()) {
        note_arrival(woke);
        intake_.take(*datagram, "QUIC datagram");
      } else if (const auto& failure = connection.failure()) {
        const std::string error = "QUIC datagram read error: " + *failure;
        log_->error("{}", error);
        co_return Error{error};
      } else if ((stream_id = connection.accept_stream())) {
        // Most streams are whole by the time they are accepted.
        StreamRead read = read_stream(*stream_id, connection);
        while (read.state == StreamRead::State::incomplete) {
          co_await connection.wait();
          woke = true;
          read = read_stream(*stream_id, connection);
        }
        if (read.state == StreamRead::State::message) {
          note_arrival(woke);
          intake_.take(read.payload, "QUIC stream payload");
        }
      } else {
        co_await connection.wait();
        woke = true;
        continue;
      }
      // Each message is handed over before the next is taken.
      if (!intake_.hand_over_ready()) {
        const bool consumers_gone = co_await intake_.hand_over();
        if (consumers_gone)
          co_return Result<void>{};
      }
      if (stream_id)
        connection.discard_stream(*stream_id);
    }
  }

  // One time stamp for the messages taken after one wake-up: they arrived
  // together, and the clock is not read for every message of a burst.
  void note_arrival(bool& woke) {
    if (!woke)
      return;
    woke = false;
    intake_.arrived();
  }

  struct StreamRead {
    enum class State { incomplete, message, dropped };
    State state = State::incomplete;
    std::span<const std::byte> payload;  // valid until the next wait
  };

  // One message per stream: its length, then its bytes; whatever follows is
  // not read. A stream that ends or fails early is dropped without a word.
  StreamRead read_stream(std::int64_t id, const QuicConnection& connection) {
    using State = StreamRead::State;
    const StreamView view = connection.stream(id);
    const bool ended = view.complete || view.failed;
    if (view.received.size() < kStreamLengthBytes)
      return {ended ? State::dropped : State::incomplete, {}};
    const std::uint32_t length = stream_message_length(view.received);
    if (length > kMaxStreamMessageBytes) {
      log_->warn("QUIC reliable stream payload too large: {} bytes", length);
      return {State::dropped, {}};
    }
    if (view.received.size() < kStreamLengthBytes + length)
      return {ended ? State::dropped : State::incomplete, {}};
    return {State::message, view.received.subspan(kStreamLengthBytes, length)};
  }

  const std::string& relay_url_;
  const std::string& symbol_;
  const std::optional<std::string>& api_key_;
  feed::FeedSenders& senders_;
  ShutdownReceiver& shutdown_;
  const QuicFeedOptions& options_;
  std::shared_ptr<spdlog::logger> log_;
  feed::FeedStatusReporter silent_;  // when nobody listens
  feed::FeedStatusReporter& status_;
  feed::Intake intake_;
};

}  // namespace

asio::awaitable<Result<void>> run_quic_connection(const std::string& relay_url,
                                                  const std::string& symbol,
                                                  const std::optional<std::string>& api_key,
                                                  feed::FeedSenders& senders,
                                                  ShutdownReceiver& shutdown,
                                                  const QuicFeedOptions& options) {
  ConnectionRun run(relay_url, symbol, api_key, senders, shutdown, options);
  co_return co_await run.run();
}

}  // namespace depthpane::quic_client

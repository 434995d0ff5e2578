// One accepted WebSocket connection: TLS (when configured), the upgrade
// request, then the driver runs the connection's script or the live market.
// Three coroutines share the connection's strand: the driver (runs the
// steps), the reader (parses the client's frames) and the writer (sends
// whatever has been queued, as one write per batch). The writer is the only
// one that waits on writer_timer_; cancelling it is how the others wake it.
// The three read and write the same fields of one class, hence one file.

#include "relay/ws_session.hpp"

#include <fmt/format.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/websocket/rfc6455.hpp>
#include <chrono>
#include <nlohmann/json.hpp>

#include "relay/api_key.hpp"
#include "relay/driver.hpp"
#include "relay/link.hpp"
#include "relay/ws_frame.hpp"
#include "runtime/log.hpp"

namespace depthpane::relay {
namespace {

namespace asio = boost::asio;
namespace http = boost::beast::http;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;

// A wait until this moment ends only by being cancelled or notified.
constexpr auto kNever = Clock::time_point::max();
// Errors come back as the first element of a tuple instead of being thrown, so the coroutines can
// test a failed read or write and carry on to their cleanup.
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

template <class Stream>
constexpr bool kIsTls = !std::is_same_v<Stream, tcp::socket>;

// Serves one connection over either stream type. The driver acts on it through Link: it answers
// the upgrade, queues frames in out_ and ends the connection. Events set the status flags, and the
// loops test them again after each wait, so a new way of ending must set a flag those loops test
// and then wake them with driver_.notify() or wake_writer().
template <class Stream>
class WsSession final : public SessionControl,
                        public Link,
                        public std::enable_shared_from_this<WsSession<Stream>> {
 public:
  template <class... StreamArgs>
  explicit WsSession(std::shared_ptr<RelayShared> shared, StreamArgs&&... stream_args)
      : shared_(std::move(shared)),
        options_(shared_->options),
        stream_(std::forward<StreamArgs>(stream_args)...),
        writer_timer_(stream_.get_executor()),
        parser_(options_.max_client_message_bytes),
        driver_(shared_, *this, stream_.get_executor()) {}

  asio::any_io_executor executor() { return stream_.get_executor(); }

  // Posts the closing to the stream's executor, so that it takes its turn with the coroutines; the
  // captured pointer keeps the session alive until it has run.
  void abort() override {
    asio::post(stream_.get_executor(), [self = this->shared_from_this()] { self->close_socket(); });
  }

  asio::awaitable<void> run() {
    auto self = this->shared_from_this();
    const bool opened = co_await open();  // not inside the condition: GCC 12 mishandles it
    if (opened)
      co_await driver_.run(recorder_);
    // Also reached when open() returns false, since the socket still has to be closed after a
    // failed handshake or a refused request.
    co_await finish();
  }

  // ---- Link ----

  void accept() override {
    if (upgraded_ || finished())
      return;
    upgraded_ = true;
    // Must be in place before the writer starts and before a frame is appended: the writer sends
    // out_ from its front, so the response goes out ahead of the frames.
    out_ = fmt::format(
        "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: "
        "Upgrade\r\nSec-WebSocket-Accept: {}\r\n\r\n",
        accept_key_);
    asio::co_spawn(executor(), read_loop(), log_failure("reader"));
    asio::co_spawn(executor(), write_loop(), log_failure("writer"));
    recorder_([](ConnectionRecord& r, RelayObservation&) { r.upgraded = true; });
    log::relay()->info("{} upgraded", driver_.where());
  }

  bool accepted() const override { return upgraded_; }

  asio::awaitable<void> refuse(unsigned status) override {
    const auto reason = http::obsolete_reason(http::int_to_status(status));
    co_await respond(status, std::string_view(reason.data(), reason.size()));
  }

  void reset() override {
    boost::system::error_code ignored;
    // Lingering with a zero timeout makes the close drop unsent data and send a TCP reset instead
    // of an ordinary end, so it has to be set before the socket is closed.
    stream_.lowest_layer().set_option(asio::socket_base::linger(true, 0), ignored);
    close_socket();
    ended_ = true;
  }

  void close(std::optional<std::uint16_t> code) override {
    // Without an upgrade there is no WebSocket to close, so the TCP connection is ended with no
    // response.
    if (!upgraded_) {
      boost::system::error_code ignored;
      stream_.lowest_layer().shutdown(tcp::socket::shutdown_both, ignored);
      close_socket();
      ended_ = true;
      return;
    }
    if (close_sent_)
      return;
    append_close_frame(out_, code);
    // Set once the frame is queued, not once it is sent. It makes finished() true and keeps a
    // later call or the reader from queueing a second close frame.
    close_sent_ = true;
    wake_writer();
  }

  asio::awaitable<void> stay_unanswered() override {
    // The upgrade stays unanswered; notice when the client gives up.
    std::array<char, 4096> discard;
    while (!socket_closed_) {
      auto [ec, n] = co_await stream_.async_read_some(asio::buffer(discard), kTuple);
      if (ec) {
        peer_gone_ = true;
        break;
      }
    }
  }

  // Steps only add to out_; a sleeping writer sends them after flush(). Raw bytes go in without a
  // frame header, and a step of another kind queues nothing.
  asio::awaitable<void> perform(const Step& s) override {
    if (const auto* text = std::get_if<step::SendText>(&s))
      append_frame(out_, Opcode::text, text->text);
    else if (const auto* raw = std::get_if<step::SendRaw>(&s))
      out_.append(raw->bytes);
    else if (const auto* ping = std::get_if<step::WsPing>(&s))
      append_frame(out_, Opcode::ping, ping->payload);
    co_return;
  }

  bool finished() const override {
    return socket_closed_ || ended_ || peer_gone_ || peer_closed_ || close_sent_ || write_failed_;
  }

  void send_binary(Encoder encode) override { append_frame_with(out_, Opcode::binary, encode); }

  void send_text(std::string_view text) override { append_frame(out_, Opcode::text, text); }

  void flush() override { wake_writer(); }

  // Leaves out the batch being written, so this can be 0 during a long write; drained() covers
  // both.
  std::size_t queued_bytes() const override { return out_.size(); }

  bool drained() const override { return out_.empty() && !writing_; }

  std::uint64_t writes() const override { return writes_; }

 private:
  // ---- before the upgrade ----

  // TLS handshake and upgrade request; true when the request may proceed to
  // its script.
  asio::awaitable<bool> open() {
    // Decided at compile time, because a plain tcp::socket has no async_handshake to compile.
    if constexpr (kIsTls<Stream>) {
      auto [ec] = co_await stream_.async_handshake(asio::ssl::stream_base::server, kTuple);
      if (ec) {
        log::relay()->warn("TLS handshake failed: {}", ec.message());
        co_return false;
      }
    }
    http::request_parser<http::empty_body> request;
    request.header_limit(16 * 1024);
    auto [ec, bytes] = co_await http::async_read(stream_, read_buffer_, request, kTuple);
    if (ec) {
      // A client that connects and leaves without sending a request gives end_of_stream, and
      // closing the socket from this side also fails the read; neither deserves a warning.
      if (ec != http::error::end_of_stream && !socket_closed_)
        log::relay()->warn("unreadable upgrade request: {}", ec.message());
      co_return false;
    }
    const auto& head = request.get();
    const std::string target(head.target());
    const auto path = target_path(target);
    Endpoint endpoint = Endpoint::l2;
    if (path == kL2Path) {
      endpoint = Endpoint::l2;
    } else if (path == kLuldPath) {
      endpoint = Endpoint::luld;
    } else {
      log::relay()->info("no endpoint at {}", escaped(path));
      co_await respond(404, "Not Found");
      co_return false;
    }
    // The checks go from path to upgrade headers to key, so an ordinary request to a known path
    // gets 426 whatever key it carries.
    if (!boost::beast::websocket::is_upgrade(head) ||
        head[http::field::sec_websocket_key].empty()) {
      log::relay()->warn("request to {} is not a WebSocket upgrade", path);
      co_await respond(426, "Upgrade Required");
      co_return false;
    }
    if (!api_key_accepted(target, options_.api_key)) {
      shared_->count_key_rejection();
      log::relay()->warn("refused upgrade to {}: missing or wrong API key", path);
      co_await respond(401, "Unauthorized");
      co_return false;
    }
    accept_key_ = websocket_accept_key(head[http::field::sec_websocket_key]);
    // Bound only after the checks have passed, so a request turned away above adds no connection
    // to the shared state.
    recorder_ = ConnectionRecorder(shared_, endpoint, shared_->add_connection(endpoint, target));
    co_return true;
  }

  asio::awaitable<void> respond(unsigned status, std::string_view reason) {
    // The extra 1 in Content-Length is the newline after the reason: "Not Found" has 9 characters,
    // so 10 is sent. The string lives in the coroutine's frame and so outlasts the write.
    const std::string response = fmt::format(
        "HTTP/1.1 {} {}\r\nContent-Type: text/plain\r\nContent-Length: {}\r\nConnection: "
        "close\r\n\r\n{}\n",
        status, reason, reason.size() + 1, reason);
    co_await asio::async_write(stream_, asio::buffer(response), kTuple);
    boost::system::error_code ignored;
    stream_.lowest_layer().shutdown(tcp::socket::shutdown_send, ignored);
    ended_ = true;
  }

  // ---- sending ----

  asio::awaitable<void> write_loop() {
    auto self = this->shared_from_this();
    while (!socket_closed_) {
      // Nothing suspends between this test and the wait, so on the shared strand no wake-up can
      // slip in between. A cancel during a write finds no wait to end, but none is needed: the
      // loop looks at out_ again afterwards.
      if (out_.empty()) {
        writer_timer_.expires_at(kNever);
        co_await writer_timer_.async_wait(kTuple);
        continue;
      }
      // async_write needs its bytes to stay in place until it completes, while the other
      // coroutines keep appending to out_. The swap gives the write a buffer of its own, and what
      // is queued meanwhile becomes the next batch.
      writing_buffer_.swap(out_);
      out_.clear();
      writing_ = true;
      // Counts a batch as it starts; the connection record counts it when the write completes,
      // failed or not.
      ++writes_;
      driver_.notify();  // room for the next batch
      auto [ec, n] = co_await asio::async_write(stream_, asio::buffer(writing_buffer_), kTuple);
      writing_ = false;
      writing_buffer_.clear();
      recorder_([](ConnectionRecord& r, RelayObservation&) { ++r.writes; });
      // Comes after writing_ is cleared, so that whoever wakes to see whether everything has gone
      // out finds the write finished.
      driver_.notify();
      if (ec) {
        write_failed_ = true;
        break;
      }
    }
  }

  void wake_writer() { writer_timer_.cancel(); }

  // ---- receiving ----

  asio::awaitable<void> read_loop() {
    auto self = this->shared_from_this();
    std::vector<FrameEvent> events;
    // Reading the request may also have taken in the client's first frames. They must be parsed
    // before anything new is read, or the parser would lose step; feed() copies what it keeps, so
    // the buffer can be consumed afterwards.
    const auto leftover = read_buffer_.data();
    parser_.feed(std::string_view(static_cast<const char*>(leftover.data()), leftover.size()),
                 events);
    read_buffer_.consume(read_buffer_.size());
    handle(events);
    std::string chunk(64 * 1024, '\0');
    while (!socket_closed_) {
      auto [ec, n] = co_await stream_.async_read_some(asio::buffer(chunk), kTuple);
      // An ordinary end of the stream arrives as an error too, and either way finish() must stop
      // waiting for this client.
      if (ec) {
        peer_gone_ = true;
        driver_.notify();
        break;
      }
      events.clear();
      parser_.feed(std::string_view(chunk.data(), n), events);
      handle(events);
    }
  }

  void handle(std::vector<FrameEvent>& events) {
    const std::string& where = driver_.where();
    for (auto& event : events) {
      switch (event.kind) {
        case FrameEvent::Kind::text:
          recorder_(
              [&](ConnectionRecord& r, RelayObservation&) { r.texts.push_back(event.payload); });
          handle_text(event.payload);
          break;
        case FrameEvent::Kind::binary:
          recorder_([](ConnectionRecord& r, RelayObservation&) { ++r.binary_messages_received; });
          log::relay()->warn("{}: ignoring a binary message of {} bytes", where,
                             event.payload.size());
          break;
        case FrameEvent::Kind::ping:
          // The pong returns the ping's own payload. No frame may follow a close frame, so pings
          // are left unanswered once one is queued.
          if (!close_sent_) {
            append_frame(out_, Opcode::pong, event.payload);
            wake_writer();
          }
          break;
        case FrameEvent::Kind::pong:
          recorder_(
              [&](ConnectionRecord& r, RelayObservation&) { r.ws_pongs.push_back(event.payload); });
          break;
        case FrameEvent::Kind::close:
          recorder_([&](ConnectionRecord& r, RelayObservation&) {
            r.close_received = true;
            r.close_code_received = event.close_code;
          });
          // Answers with the client's own code, or with an empty close frame if it gave none. If
          // this side closed first, the client's frame is itself the answer that finish() waits
          // for.
          if (!close_sent_) {
            append_close_frame(out_, event.close_code);
            close_sent_ = true;
            wake_writer();
          }
          peer_closed_ = true;
          driver_.notify();
          break;
        case FrameEvent::Kind::problem:
          log::relay()->warn("{}: {}", where, event.payload);
          break;
      }
    }
  }

  void handle_text(const std::string& text) {
    const std::string& where = driver_.where();
    // The last argument turns exceptions off: malformed text gives a discarded value, and the
    // reader goes on with the next message.
    const auto message = nlohmann::json::parse(text, nullptr, false);
    if (message.is_discarded()) {
      log::relay()->warn("{}: ignoring a text message that is not JSON ({} bytes)", where,
                         text.size());
      return;
    }
    const auto action = message.is_object() ? message.find("action") : message.end();
    if (!message.is_object() || action == message.end() || !action->is_string()) {
      log::relay()->warn("{}: ignoring a text message without an action", where);
      return;
    }
    const auto& name = action->get_ref<const std::string&>();
    // For example, {"action":"subscribe","symbol":"ABC"} ends in driver_.on_subscribe("ABC"),
    // while an empty or non-string symbol is logged and dropped.
    if (name == "subscribe") {
      const auto symbol = message.find("symbol");
      if (symbol == message.end() || !symbol->is_string() ||
          symbol->get_ref<const std::string&>().empty()) {
        log::relay()->warn("{}: ignoring a subscribe without a symbol", where);
        return;
      }
      log::relay()->info("{}: subscribe to {}", where,
                         escaped(symbol->get_ref<const std::string&>()));
      driver_.on_subscribe(symbol->get<std::string>());
    } else if (name == "pong") {
      driver_.on_pong();
    } else {
      log::relay()->warn("{}: ignoring unknown action {}", where, escaped(name));
    }
  }

  // ---- ending ----

  asio::awaitable<void> finish() {
    // A connection that was never upgraded has no writer and no queued frames to wait for, so it
    // goes straight to close_socket().
    if (upgraded_ && !socket_closed_) {
      // Let queued frames (a close frame among them) go out however slowly
      // the client reads, and after a close frame wait for the client's
      // answer or departure: a slow reader may still be working through the
      // frames before it. stop() cuts both waits short.
      while (!socket_closed_ && !write_failed_ && !peer_gone_ && (!out_.empty() || writing_))
        co_await driver_.wait_event(kNever);
      // If the client closed first, peer_closed_ is already set and this ends at once; otherwise
      // the reader sets it, or peer_gone_, and notifies.
      while (close_sent_ && !socket_closed_ && !write_failed_ && !peer_closed_ && !peer_gone_)
        co_await driver_.wait_event(kNever);
      boost::system::error_code ignored;
      stream_.lowest_layer().shutdown(tcp::socket::shutdown_both, ignored);
    }
    close_socket();
    if (recorder_.numbered()) {
      recorder_([](ConnectionRecord& r, RelayObservation&) { r.ended = true; });
      log::relay()->info("{} ended", driver_.where());
    }
  }

  void close_socket() {
    // Set before the wake-ups below, so that the loops they wake see it and leave. Closing twice,
    // as when finish() follows abort(), does no harm because the error is ignored.
    socket_closed_ = true;
    boost::system::error_code ignored;
    stream_.lowest_layer().close(ignored);
    driver_.notify();
    writer_timer_.cancel();
  }

  // Makes the completion handler for the reader and writer; a null pointer means a normal return.
  // `part` is kept as a view, so its text must outlive the loop, as the literals in accept() do.
  static auto log_failure(std::string_view part) {
    return [part](std::exception_ptr failure) {
      if (!failure)
        return;
      try {
        std::rethrow_exception(failure);
      } catch (const std::exception& e) {
        log::relay()->error("connection {} failed: {}", part, e.what());
      }
    };
  }

  std::shared_ptr<RelayShared> shared_;
  // Points into the object that shared_ keeps alive, so shared_ must stay declared before it.
  const RelayOptions& options_;
  // Declared before writer_timer_ and driver_, which are built with its executor.
  Stream stream_;
  asio::steady_timer writer_timer_;
  boost::beast::flat_buffer read_buffer_;
  FrameParser parser_;
  Driver driver_;
  ConnectionRecorder recorder_;
  std::string accept_key_;

  std::string out_;             // queued, not yet handed to the socket
  std::string writing_buffer_;  // being written
  bool writing_ = false;
  std::uint64_t writes_ = 0;

  bool upgraded_ = false;
  bool socket_closed_ = false;
  bool ended_ = false;
  // A read failed or the stream ended, whereas peer_closed_ means a close frame arrived, possibly
  // with the TCP connection still open.
  bool peer_gone_ = false;
  bool peer_closed_ = false;
  bool close_sent_ = false;
  bool write_failed_ = false;
};

template <class Stream, class... StreamArgs>
void start(std::shared_ptr<RelayShared> shared, StreamArgs&&... stream_args) {
  auto session =
      std::make_shared<WsSession<Stream>>(shared, std::forward<StreamArgs>(stream_args)...);
  // When this returns false, the session is not run and no coroutine is started for it.
  if (!shared->session_started(session))
    return;
  run_session(shared, session->executor(), session->run(), "connection");
}

}  // namespace

// The choice here fixes the stream type for the whole session; the TLS stream is built from the
// socket and the shared TLS context.
void spawn_ws_session(std::shared_ptr<RelayShared> shared, tcp::socket socket) {
  if (shared->tls)
    start<asio::ssl::stream<tcp::socket>>(shared, std::move(socket), *shared->tls);
  else
    start<tcp::socket>(shared, std::move(socket));
}

}  // namespace depthpane::relay

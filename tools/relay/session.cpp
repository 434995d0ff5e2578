// One accepted connection: TLS (when configured), the upgrade request, then
// the connection's script or the live market. Three coroutines share the
// connection's strand: the driver (runs the steps), the reader (parses the
// client's frames) and the writer (sends whatever has been queued, as one
// write per batch). The driver is the only one that waits on driver_timer_,
// the writer the only one on writer_timer_; cancelling a timer is how the
// others wake them.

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
#include <ctime>
#include <deque>
#include <nlohmann/json.hpp>

#include "relay/api_key.hpp"
#include "relay/encode.hpp"
#include "relay/market.hpp"
#include "relay/relay_shared.hpp"
#include "relay/ws_frame.hpp"
#include "runtime/log.hpp"

namespace depthpane::relay {
namespace {

namespace asio = boost::asio;
namespace http = boost::beast::http;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;

// As a timer deadline this means "no timeout": such a wait ends only when another part cancels the
// timer.
constexpr auto kNever = Clock::time_point::max();
// Queued bytes above which the live market waits for the client to read.
constexpr std::size_t kHighWater = 1 << 20;

// Completions hand back their error_code as a value instead of throwing, so a cancelled timer or a
// broken socket resumes the coroutine on its normal path.
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

std::string_view endpoint_label(Endpoint endpoint) {
  return endpoint == Endpoint::l2 ? "L2" : "LULD";
}

// Local time padded to two digits, such as 09:05:07. localtime_r fills a caller-owned tm, where
// localtime would share one static buffer between threads.
std::string wall_clock_time() {
  const std::time_t now = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now());
  std::tm local{};
  localtime_r(&now, &local);
  return fmt::format("{:02}:{:02}:{:02}", local.tm_hour, local.tm_min, local.tm_sec);
}

// Indent -1 keeps the text on one line, and ordered_json keeps keys in the order they were
// written. With the replace handler, invalid UTF-8 becomes a replacement character; the default
// handler would throw.
std::string json_text(const nlohmann::ordered_json& value) {
  return value.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

// For log lines: what a client sent, escaped and cut short.
std::string escaped(std::string_view text) {
  // The cut to 64 bytes comes before escaping, so the result can be longer than 64. A newline
  // comes out as the two characters \n, which keeps client text from starting a new log line.
  return fmt::format("{:?}", text.substr(0, 64));
}

// Empty markers in the pending queue. The data they stand for is read from market_ when
// send_item() encodes them, not when they are queued.
struct OpeningSnapshot {};
struct OpeningCompany {};
using L2Item = std::variant<MarketEvent, OpeningSnapshot, OpeningCompany>;

// Anything other than a plain tcp::socket counts as TLS.
template <class Stream>
constexpr bool kIsTls = !std::is_same_v<Stream, tcp::socket>;

// Each of the three coroutines takes a shared_ptr to the session when it starts and keeps it until
// it ends. They talk through plain members with no locks, which works because all of them run on
// the stream's executor and can interleave only at a co_await.
template <class Stream>
class Session final : public SessionControl, public std::enable_shared_from_this<Session<Stream>> {
 public:
  template <class... StreamArgs>
  explicit Session(std::shared_ptr<RelayServer::Shared> shared, StreamArgs&&... stream_args)
      : shared_(std::move(shared)),
        options_(shared_->options),
        stream_(std::forward<StreamArgs>(stream_args)...),
        driver_timer_(stream_.get_executor()),
        writer_timer_(stream_.get_executor()),
        parser_(options_.max_client_message_bytes) {}

  asio::any_io_executor executor() { return stream_.get_executor(); }

  // Posted to the connection's executor so that the socket, timers and flags are touched there and
  // not on the caller's thread. The captured shared_ptr keeps the session alive until the handler
  // has run.
  void abort() override {
    asio::post(stream_.get_executor(), [self = this->shared_from_this()] { self->close_socket(); });
  }

  // Returning false from open() or ending the script early still leads to finish(), which closes
  // the socket and marks the record as ended.
  asio::awaitable<void> run() {
    auto self = this->shared_from_this();
    const bool opened = co_await open();  // not inside the condition, see execute(SendBinary)
    if (opened)
      co_await run_steps(script());
    co_await finish();
  }

 private:
  // ---- before the upgrade ----

  // TLS handshake and upgrade request; true when the request may proceed to
  // its script.
  asio::awaitable<bool> open() {
    // Has to be if constexpr: a plain tcp::socket has no async_handshake, so this branch would not
    // compile for it.
    if constexpr (kIsTls<Stream>) {
      auto [ec] = co_await stream_.async_handshake(asio::ssl::stream_base::server, kTuple);
      if (ec) {
        log::relay()->warn("TLS handshake failed: {}", ec.message());
        co_return false;
      }
    }
    // A header over 16384 bytes makes the read fail, and the connection is then dropped without an
    // HTTP answer.
    http::request_parser<http::empty_body> request;
    request.header_limit(16 * 1024);
    auto [ec, bytes] = co_await http::async_read(stream_, read_buffer_, request, kTuple);
    if (ec) {
      // Two ordinary endings are not logged: the client closing before it sent a request, and
      // abort() closing the socket during the read.
      if (ec != http::error::end_of_stream && !socket_closed_)
        log::relay()->warn("unreadable upgrade request: {}", ec.message());
      co_return false;
    }
    const auto& head = request.get();
    const std::string target(head.target());
    const auto path = target_path(target);
    if (path == kL2Path) {
      endpoint_ = Endpoint::l2;
    } else if (path == kLuldPath) {
      endpoint_ = Endpoint::luld;
    } else {
      log::relay()->info("no endpoint at {}", escaped(path));
      co_await respond(404, "Not Found");
      co_return false;
    }
    // The checks run in the order path, upgrade headers, API key, so a request counts as a key
    // rejection only if it was otherwise a proper upgrade to a known path.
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
    // The request is accepted here but not answered. The 101 response waits for the first step
    // that calls ensure_upgraded(), which lets a script still reject, reset or stay silent.
    // Setting index_ is also what turns record() on.
    accept_key_ = websocket_accept_key(head[http::field::sec_websocket_key]);
    index_ = shared_->add_connection(endpoint_, target);
    where_ = fmt::format("{} connection {}", endpoint_label(endpoint_), index_);
    co_return true;
  }

  // A scenario's script for this connection wins; without one, an L2 connection with
  // firehose_count set gets the firehose, and everything else gets the market. The result is a
  // reference into the scenario or default_steps_, both of which outlive run_steps().
  const std::vector<Step>& script() {
    if (options_.scenario)
      if (const auto* steps = options_.scenario->script_for(endpoint_, index_))
        return *steps;
    if (endpoint_ == Endpoint::l2 && options_.firehose_count)
      default_steps_ = {step::AwaitSubscribe{}, step::Firehose{*options_.firehose_count, true},
                        step::Silent{}};
    else
      default_steps_ = {step::Market{}};
    return default_steps_;
  }

  // Writes straight to the stream instead of through out_, because the writer coroutine does not
  // exist before the upgrade. The length counts the newline after the reason: "Not Found" has 9
  // characters, so 10 is sent. Setting ended_ keeps later steps from running.
  asio::awaitable<void> respond(unsigned status, std::string_view reason) {
    const std::string response = fmt::format(
        "HTTP/1.1 {} {}\r\nContent-Type: text/plain\r\nContent-Length: {}\r\nConnection: "
        "close\r\n\r\n{}\n",
        status, reason, reason.size() + 1, reason);
    co_await asio::async_write(stream_, asio::buffer(response), kTuple);
    boost::system::error_code ignored;
    stream_.lowest_layer().shutdown(tcp::socket::shutdown_send, ignored);
    ended_ = true;
  }

  // Steps call this freely; calls after the first do nothing. The response goes into out_ before
  // anything else can, so every frame queued later follows it on the wire, and the writer finds it
  // there when it starts and needs no wake-up.
  void ensure_upgraded() {
    if (upgraded_ || finished())
      return;
    upgraded_ = true;
    out_ = fmt::format(
        "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: "
        "Upgrade\r\nSec-WebSocket-Accept: {}\r\n\r\n",
        accept_key_);
    asio::co_spawn(executor(), read_loop(), log_failure("reader"));
    asio::co_spawn(executor(), write_loop(), log_failure("writer"));
    record([](ConnectionRecord& r, RelayObservation&) { r.upgraded = true; });
    log::relay()->info("{} upgraded", where_);
  }

  // ---- steps ----

  asio::awaitable<void> run_steps(const std::vector<Step>& steps) {
    // Steps run strictly one after another, and the end of the connection is checked between them.
    // A step that waits must therefore also return once finished() is true, or the connection
    // could not wind down.
    for (const Step& s : steps) {
      if (finished())
        break;
      co_await std::visit([this](const auto& one) { return this->execute(one); }, s);
    }
    // A rejected or reset connection stops here. Otherwise a script that has run out, even one
    // that never answered the upgrade, leaves the connection open and idle until the client or
    // abort() ends it.
    if (finished())
      co_return;
    ensure_upgraded();
    while (!finished())
      co_await wait_event(kNever);
  }

  asio::awaitable<void> execute(const step::Accept&) {
    ensure_upgraded();
    co_return;
  }

  asio::awaitable<void> execute(const step::Reject& reject) {
    log::relay()->info("{}: refusing the upgrade with {}", where_, reject.status);
    record([&](ConnectionRecord& r, RelayObservation&) { r.rejected_status = reject.status; });
    const auto reason = http::obsolete_reason(http::int_to_status(reject.status));
    co_await respond(reject.status, std::string_view(reason.data(), reason.size()));
  }

  asio::awaitable<void> execute(const step::Reset&) {
    log::relay()->info("{}: resetting the connection", where_);
    boost::system::error_code ignored;
    // Linger with a zero timeout makes the close send a TCP reset and discard unsent data, so it
    // must be set before close_socket().
    stream_.lowest_layer().set_option(asio::socket_base::linger(true, 0), ignored);
    close_socket();
    ended_ = true;
    co_return;
  }

  asio::awaitable<void> execute(const step::Close& close) {
    // Before the upgrade there is no WebSocket to close, so the TCP connection simply ends without
    // an answer. Afterwards a close frame is queued and finish() sees the closing handshake
    // through.
    if (!upgraded_) {
      boost::system::error_code ignored;
      stream_.lowest_layer().shutdown(tcp::socket::shutdown_both, ignored);
      close_socket();
      ended_ = true;
      co_return;
    }
    begin_close(close.code);
  }

  asio::awaitable<void> execute(const step::Silent&) {
    // After the upgrade the reader coroutine keeps working, so pings are still answered and a
    // close is noticed while this step sleeps.
    if (upgraded_) {
      while (!finished())
        co_await wait_event(kNever);
      co_return;
    }
    // The upgrade stays unanswered; notice when the client gives up.
    std::array<char, 4096> discard;
    // No reader coroutine runs yet, so this step reads for itself and throws the bytes away. A
    // read error, which abort() also causes by closing the socket, ends the loop.
    while (!socket_closed_) {
      auto [ec, n] = co_await stream_.async_read_some(asio::buffer(discard), kTuple);
      if (ec) {
        peer_gone_ = true;
        break;
      }
    }
  }

  asio::awaitable<void> execute(const step::AwaitSubscribe&) {
    ensure_upgraded();
    co_await take_subscribe();
  }

  // Waits for the JSON "pong" action, not for a WebSocket pong frame. Each one received is a
  // credit and each step spends one, so two pongs that came early let the next two AwaitPong steps
  // pass at once.
  asio::awaitable<void> execute(const step::AwaitPong&) {
    ensure_upgraded();
    while (pending_pongs_ == 0 && !finished())
      co_await wait_event(kNever);
    if (pending_pongs_ > 0)
      --pending_pongs_;
  }

  asio::awaitable<void> execute(const step::Send& send) {
    ensure_upgraded();
    co_await wait_for_room(kHighWater);
    if (finished())
      co_return;
    const auto& message = send.message;
    append_frame_with(out_, Opcode::binary,
                      [&](std::string& o) { encode_json_message(o, message, next_seq_); });
    // Keeps the counter in line with what was sent: a message carrying its own seq of 50 makes the
    // next one 51, and a message without seq uses up one number. A seq that is not an unsigned
    // number leaves the counter alone.
    if (!message.is_object() || !message.contains("seq"))
      ++next_seq_;
    else if (message["seq"].is_number_unsigned())
      next_seq_ = message["seq"].template get<std::uint64_t>() + 1;
    wake_writer();
    binary_sent(1);
  }

  asio::awaitable<void> execute(const step::SendBinary& send) {
    // Awaited outside the condition: GCC 12 mishandles a co_await there.
    const bool queued = co_await queue_frame(Opcode::binary, send.bytes);
    if (queued)
      binary_sent(1);
  }

  // Text frames do not go through binary_sent(), so they count neither in messages_sent_ nor
  // towards CloseAfter.
  asio::awaitable<void> execute(const step::SendText& send) {
    co_await queue_frame(Opcode::text, send.text);
  }

  asio::awaitable<void> execute(const step::SendRaw& send) {
    ensure_upgraded();
    co_await wait_for_room(kHighWater);
    if (finished())
      co_return;
    // The bytes go out as given, with no frame header added, and are not counted as a message.
    out_.append(send.bytes);
    wake_writer();
  }

  asio::awaitable<void> execute(const step::WsPing& ping) {
    co_await queue_frame(Opcode::ping, ping.payload);
  }

  asio::awaitable<void> execute(const step::NextSeq& next) {
    next_seq_ = next.seq;
    co_return;
  }

  // Any client event cancels the driver's timer early, so the loop goes back to waiting for the
  // same deadline: with a 500 ms delay and a subscribe after 200 ms, the second wait covers the
  // remaining 300 ms.
  asio::awaitable<void> execute(const step::Delay& delay) {
    const auto deadline = Clock::now() + delay.duration;
    while (!finished() && Clock::now() < deadline)
      co_await wait_event(deadline);
  }

  // Starts a countdown that binary_sent() lowers; messages sent before this step do not count.
  asio::awaitable<void> execute(const step::CloseAfter& close_after) {
    close_after_ = close_after.messages;
    co_return;
  }

  // The message budget counts binary messages on the L2 endpoint and bands on the LULD endpoint.
  // Without a budget the step runs until the connection finishes.
  asio::awaitable<void> execute(const step::Market& market) {
    ensure_upgraded();
    if (endpoint_ == Endpoint::l2)
      co_await run_l2_market(market.messages);
    else
      co_await run_luld_market(market.messages);
  }

  asio::awaitable<void> execute(const step::Firehose& firehose) {
    ensure_upgraded();
    co_await run_firehose(firehose);
  }

  // ---- the market ----

  asio::awaitable<void> take_subscribe() {
    // A subscribe that arrived before this call is taken without waiting. If the connection
    // finishes with none queued, symbol_ keeps its old value, so callers that had to wait check
    // finished() next.
    while (pending_subscribes_.empty() && !finished())
      co_await wait_event(kNever);
    if (!pending_subscribes_.empty()) {
      symbol_ = std::move(pending_subscribes_.front());
      pending_subscribes_.pop_front();
    }
  }

  void open_market() {
    // Replaces any earlier market and drops its unsent items, so events of the old symbol are not
    // sent under the new one. next_seq_ is left alone: numbering runs on across a switch.
    market_.emplace(options_.seed, symbol_);
    pending_.clear();
    // The status text is queued at once, ahead of the snapshot, company and volume, which go
    // through pending_ and so count against the message budget.
    queue_text(json_text(
        {{"type", "Status"}, {"message", "subscribed to " + symbol_}, {"symbol", symbol_}}));
    pending_.push_back(OpeningSnapshot{});
    pending_.push_back(OpeningCompany{});
    pending_.push_back(MarketEvent{market_->volume()});
  }

  // Numbers, queues and counts one message. The count comes last because binary_sent() may queue a
  // close frame, which must follow this message.
  void send_item(const L2Item& item) {
    append_frame_with(out_, Opcode::binary, [&](std::string& o) {
      std::visit(
          [&](const auto& it) {
            using T = std::decay_t<decltype(it)>;
            if constexpr (std::is_same_v<T, OpeningSnapshot>)
              encode_snapshot(o, next_seq_, symbol_, market_->snapshot());
            else if constexpr (std::is_same_v<T, OpeningCompany>)
              encode_contract_info(o, next_seq_, symbol_, market_->company());
            else
              encode_event(o, it);
          },
          item);
    });
    ++next_seq_;
    wake_writer();
    binary_sent(1);
  }

  // The last branch takes the one event kind that carries a status message. A trade's clock time
  // is read while it is encoded, not when the market produced it.
  void encode_event(std::string& o, const MarketEvent& event) {
    std::visit(
        [&](const auto& e) {
          using T = std::decay_t<decltype(e)>;
          if constexpr (std::is_same_v<T, DepthChange>)
            encode_depth(o, next_seq_, symbol_, e);
          else if constexpr (std::is_same_v<T, TradePrint>)
            encode_trade(o, next_seq_, symbol_, e, wall_clock_time());
          else if constexpr (std::is_same_v<T, VolumeUpdate>)
            encode_rt_volume(o, next_seq_, symbol_, e);
          else
            encode_depth_status(o, next_seq_, symbol_, e.message);
        },
        event);
  }

  // An interval of zero or less turns pings off by putting the next one at kNever.
  Clock::time_point next_ping_after(Clock::time_point now) const {
    return options_.ping_interval.count() > 0 ? now + options_.ping_interval : kNever;
  }

  // Sends a JSON text message, not a WebSocket ping frame. The next one is timed from now, so a
  // late ping is not followed by a burst.
  void ping_when_due(Clock::time_point now, Clock::time_point& next_ping) {
    if (now < next_ping)
      return;
    queue_text(R"({"type":"Ping"})");
    next_ping = next_ping_after(now);
  }

  asio::awaitable<void> run_l2_market(std::optional<std::uint64_t> budget) {
    // The budget is relative to this step: with 100 messages already sent and a budget of 50, it
    // stops at 150. Opening messages count too.
    const std::uint64_t start = messages_sent_;
    auto within_budget = [&] { return !budget || messages_sent_ - start < *budget; };
    // market_ and pending_ outlive the step, so a second Market step resumes where the first
    // stopped, including items its budget cut off. symbol_ may already be set by an AwaitSubscribe
    // step.
    if (!market_) {
      if (symbol_.empty())
        co_await take_subscribe();
      if (finished())
        co_return;
      log::relay()->info("{}: market for {}", where_, escaped(symbol_));
      open_market();
    }
    const double rate = options_.messages_per_second;
    auto next_ping = next_ping_after(Clock::now());
    auto next_event = Clock::now();
    std::vector<MarketEvent> events;
    while (!finished() && within_budget()) {
      // Subscribes are handled before new events are made. If several are queued, each opens its
      // market in turn and sends its status, and the last one stays.
      if (!pending_subscribes_.empty()) {
        co_await take_subscribe();
        log::relay()->info("{}: market switched to {}", where_, escaped(symbol_));
        open_market();
        continue;
      }
      const auto now = Clock::now();
      ping_when_due(now, next_ping);
      // New events are made only once the previous ones are all sent. With a rate of zero the
      // client gets the opening messages and nothing more.
      if (pending_.empty() && rate > 0 && now >= next_event) {
        events.clear();
        market_->next(events);
        for (auto& event : events)
          pending_.push_back(std::move(event));
        // Spaces batches by their size: 4 events at 100 per second push the next batch 40 ms back.
        // Adding to the old deadline rather than to now keeps late wake-ups from lowering the
        // average rate.
        next_event += std::chrono::duration_cast<Clock::duration>(
            std::chrono::duration<double>(static_cast<double>(events.size()) / rate));
        if (next_event < now - std::chrono::seconds(1))
          next_event = now;  // fell behind; do not burst to catch up
      }
      // finished() is tested for each item because send_item() can set off the close through
      // CloseAfter, and no message may follow the close frame.
      while (!pending_.empty() && within_budget() && !finished()) {
        send_item(pending_.front());
        pending_.pop_front();
      }
      if (finished() || !within_budget())
        break;
      co_await wait_for_room(kHighWater);
      // Checked again because a subscribe may have arrived while waiting for room. Its
      // notification is already spent by then, and sleeping now would leave it unnoticed until the
      // next deadline.
      if (pending_.empty() && pending_subscribes_.empty() && !finished())
        co_await wait_event(std::min(rate > 0 ? next_event : kNever, next_ping));
    }
  }

  // Bands are text and have their own counter, so they neither use up CloseAfter nor appear in
  // messages_sent_.
  void send_band() {
    queue_text(luld_band_text(symbol_, band_->limit_up(), band_->limit_down(), band_->indicator()));
    ++bands_sent_;
  }

  asio::awaitable<void> run_luld_market(std::optional<std::uint64_t> budget) {
    const std::uint64_t start = bands_sent_;
    auto within_budget = [&] { return !budget || bands_sent_ - start < *budget; };
    const auto interval = options_.luld_interval;
    auto next_band_after = [&](Clock::time_point now) {
      return interval.count() > 0 ? now + interval : kNever;
    };
    // The opening band counts against the budget: with a budget of 3, it is followed by two
    // advanced ones. A later Market step keeps the existing bands and sends its first after one
    // interval.
    if (!band_) {
      if (symbol_.empty())
        co_await take_subscribe();
      if (finished())
        co_return;
      log::relay()->info("{}: LULD bands for {}", where_, escaped(symbol_));
      band_.emplace(options_.seed, symbol_);
      send_band();
    }
    auto next_ping = next_ping_after(Clock::now());
    auto next_band = next_band_after(Clock::now());
    while (!finished() && within_budget()) {
      const auto now = Clock::now();
      if (!pending_subscribes_.empty()) {
        co_await take_subscribe();
        log::relay()->info("{}: LULD bands switched to {}", where_, escaped(symbol_));
        band_.emplace(options_.seed, symbol_);
        send_band();
        // The new symbol's band was just sent, so its interval starts over.
        next_band = next_band_after(now);
        continue;
      }
      ping_when_due(now, next_ping);
      if (now >= next_band) {
        band_->advance();
        send_band();
        next_band = next_band_after(now);
        // Goes back to the loop test so that a band that used up the budget ends the step without
        // another wait.
        continue;
      }
      co_await wait_for_room(kHighWater);
      if (pending_subscribes_.empty() && !finished())
        co_await wait_event(std::min(next_band, next_ping));
    }
  }

  asio::awaitable<void> run_firehose(const step::Firehose& firehose) {
    // Uses a subscribe that is already there but does not wait for one. Subscribes arriving during
    // the firehose stay queued for a later step, and a market that is already open is carried on.
    if (symbol_.empty() && !pending_subscribes_.empty())
      co_await take_subscribe();
    if (symbol_.empty())
      symbol_ = "TEST";
    if (!market_)
      market_.emplace(options_.seed, symbol_);
    if (firehose.snapshot && !finished())
      send_item(OpeningSnapshot{});
    // At least 1, because with a limit of 0 the batch loop would add nothing and wait_for_room()
    // would see no room even in an empty buffer.
    const std::size_t batch_bytes = std::max<std::size_t>(options_.firehose_batch_bytes, 1);
    const auto started = Clock::now();
    const std::uint64_t writes_before = writes_;
    std::uint64_t sent = 0;
    // A count of 0 means no limit.
    auto more = [&] { return firehose.count == 0 || sent < firehose.count; };
    while (!finished() && more()) {
      std::uint64_t batch = 0;
      // The size is tested before each frame, so a batch can overshoot by one frame. With
      // CloseAfter active the batch also stops at the messages left: with 300 to go it holds at
      // most 300, and the close frame lands right behind the last of them.
      while (out_.size() < batch_bytes && more() && !(close_after_ && batch >= *close_after_)) {
        const DepthChange change = market_->next_depth();
        append_frame_with(out_, Opcode::binary,
                          [&](std::string& o) { encode_depth(o, next_seq_, symbol_, change); });
        ++next_seq_;
        ++sent;
        ++batch;
      }
      wake_writer();
      binary_sent(batch, true);
      // Room appears as soon as the writer takes the batch, so the next one is encoded while this
      // one is still being written.
      co_await wait_for_room(batch_bytes);
    }
    // Waits for the last write so that the time and write count logged below cover all batches.
    while ((!out_.empty() || writing_) && !finished())
      co_await wait_event(kNever);
    const double seconds = std::chrono::duration<double>(Clock::now() - started).count();
    log::relay()->info(
        "{}: firehose sent {} depth messages in {:.3f} s, {:.0f} messages/s, {} writes", where_,
        sent, seconds, seconds > 0 ? static_cast<double>(sent) / seconds : 0.0,
        writes_ - writes_before);
  }

  // ---- sending ----

  // False when the connection is finished and nothing was queued.
  asio::awaitable<bool> queue_frame(Opcode opcode, std::string_view payload) {
    ensure_upgraded();
    co_await wait_for_room(kHighWater);
    // The wait also ends when the connection finishes, so this test must come after it, or a frame
    // could be queued behind a close frame.
    if (finished())
      co_return false;
    append_frame(out_, opcode, payload);
    wake_writer();
    co_return true;
  }

  // Neither waits for room nor checks finished(), so that methods that are not coroutines can use
  // it. Callers check finished() beforehand.
  void queue_text(std::string_view text) {
    append_frame(out_, Opcode::text, text);
    wake_writer();
  }

  // Call only after the frames are in out_, since the close frame may be appended here. With 5
  // messages left, a count of 3 leaves 2, and a further count of 2 closes the connection.
  void binary_sent(std::uint64_t count, bool firehose = false) {
    if (count == 0)
      return;
    messages_sent_ += count;
    const bool l2 = endpoint_ == Endpoint::l2;
    record([&](ConnectionRecord& r, RelayObservation& all) {
      r.messages_sent += count;
      if (l2)
        all.l2_messages_sent += count;
      if (firehose)
        all.firehose_messages_sent += count;
    });
    if (close_after_) {
      if (*close_after_ <= count) {
        close_after_.reset();
        begin_close(std::nullopt);
      } else {
        *close_after_ -= count;
      }
    }
  }

  void begin_close(std::optional<std::uint16_t> code) {
    if (close_sent_)
      return;
    append_close_frame(out_, code);
    // Set when the frame is queued, not when it is written. finished() turns true at once, which
    // stops the driver from adding frames, and finish() waits for the frame to go out.
    close_sent_ = true;
    wake_writer();
  }

  asio::awaitable<void> write_loop() {
    auto self = this->shared_from_this();
    while (!socket_closed_) {
      // Nothing can run between this test and the wait below, so a wake_writer() call cannot slip
      // in unseen.
      if (out_.empty()) {
        writer_timer_.expires_at(kNever);
        co_await writer_timer_.async_wait(kTuple);
        continue;
      }
      // The buffer given to async_write must not change until it completes, so new frames collect
      // in out_ meanwhile. Swapping also reuses the memory of both strings.
      writing_buffer_.swap(out_);
      out_.clear();
      writing_ = true;
      ++writes_;
      notify_driver();  // room for the next batch
      auto [ec, n] = co_await asio::async_write(stream_, asio::buffer(writing_buffer_), kTuple);
      writing_ = false;
      writing_buffer_.clear();
      record([](ConnectionRecord& r, RelayObservation&) { ++r.writes; });
      // Cancelling only schedules the driver, which resumes after this coroutine suspends or
      // returns. It therefore sees write_failed_ even though that is set below.
      notify_driver();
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
    const auto leftover = read_buffer_.data();
    // A client may send its first frames together with the upgrade request. Reading the request
    // left them in read_buffer_, and they must be parsed before anything newer from the socket.
    parser_.feed(std::string_view(static_cast<const char*>(leftover.data()), leftover.size()),
                 events);
    read_buffer_.consume(read_buffer_.size());
    handle(events);
    std::string chunk(64 * 1024, '\0');
    while (!socket_closed_) {
      auto [ec, n] = co_await stream_.async_read_some(asio::buffer(chunk), kTuple);
      if (ec) {
        // Covers the client's disconnect, a network error and the socket being closed on this
        // side.
        peer_gone_ = true;
        notify_driver();
        break;
      }
      events.clear();
      parser_.feed(std::string_view(chunk.data(), n), events);
      handle(events);
    }
  }

  void handle(std::vector<FrameEvent>& events) {
    for (auto& event : events) {
      switch (event.kind) {
        case FrameEvent::Kind::text:
          // Every text is recorded, including those handle_text() goes on to ignore.
          record([&](ConnectionRecord& r, RelayObservation&) { r.texts.push_back(event.payload); });
          handle_text(event.payload);
          break;
        case FrameEvent::Kind::binary:
          record([](ConnectionRecord& r, RelayObservation&) { ++r.binary_messages_received; });
          log::relay()->warn("{}: ignoring a binary message of {} bytes", where_,
                             event.payload.size());
          break;
        case FrameEvent::Kind::ping:
          // The reader answers pings itself, without waiting for the driver or for room in out_,
          // so a client gets its pong even while a script step is waiting. After a close frame
          // nothing more may be sent.
          if (!close_sent_) {
            append_frame(out_, Opcode::pong, event.payload);
            wake_writer();
          }
          break;
        case FrameEvent::Kind::pong:
          record(
              [&](ConnectionRecord& r, RelayObservation&) { r.ws_pongs.push_back(event.payload); });
          break;
        case FrameEvent::Kind::close:
          record([&](ConnectionRecord& r, RelayObservation&) {
            r.close_received = true;
            r.close_code_received = event.close_code;
          });
          // Echoes the client's code if it started the close. If the close frame was already sent,
          // this is the answer finish() is waiting for, and no second one goes out.
          if (!close_sent_) {
            append_close_frame(out_, event.close_code);
            close_sent_ = true;
            wake_writer();
          }
          peer_closed_ = true;
          notify_driver();
          break;
        case FrameEvent::Kind::problem:
          log::relay()->warn("{}: {}", where_, event.payload);
          break;
      }
    }
  }

  void handle_text(const std::string& text) {
    // With exceptions turned off, bad JSON yields a discarded value instead of a throw that would
    // end the reader.
    const auto message = nlohmann::json::parse(text, nullptr, false);
    if (message.is_discarded()) {
      log::relay()->warn("{}: ignoring a text message that is not JSON ({} bytes)", where_,
                         text.size());
      return;
    }
    const auto action = message.is_object() ? message.find("action") : message.end();
    // The type must be checked before get_ref below, which throws on a value that is not a string.
    if (!message.is_object() || action == message.end() || !action->is_string()) {
      log::relay()->warn("{}: ignoring a text message without an action", where_);
      return;
    }
    const auto& name = action->get_ref<const std::string&>();
    if (name == "subscribe") {
      const auto symbol = message.find("symbol");
      // An empty symbol is refused because an empty symbol_ elsewhere means that no subscribe has
      // been taken yet.
      if (symbol == message.end() || !symbol->is_string() ||
          symbol->get_ref<const std::string&>().empty()) {
        log::relay()->warn("{}: ignoring a subscribe without a symbol", where_);
        return;
      }
      log::relay()->info("{}: subscribe to {}", where_,
                         escaped(symbol->get_ref<const std::string&>()));
      pending_subscribes_.push_back(symbol->get<std::string>());
      notify_driver();
    } else if (name == "pong") {
      ++pending_pongs_;
      notify_driver();
    } else {
      log::relay()->warn("{}: ignoring unknown action {}", where_, escaped(name));
    }
  }

  // ---- waiting and ending ----

  bool finished() const {
    // True once no further step should run or queue frames. It does not mean that everything is
    // sent: a queued close frame already makes it true.
    return socket_closed_ || ended_ || peer_gone_ || peer_closed_ || close_sent_ || write_failed_;
  }

  asio::awaitable<void> wait_event(Clock::time_point deadline) {
    // Returns alike for an expired deadline and a cancelled timer, without saying which. Callers
    // must test their own condition again, usually in a loop.
    driver_timer_.expires_at(deadline);
    co_await driver_timer_.async_wait(kTuple);
  }

  // Does nothing if the driver is not waiting at that moment, and the call is not remembered.
  // Waiting code must therefore test its condition right before wait_event(), with no co_await in
  // between.
  void notify_driver() { driver_timer_.cancel(); }

  asio::awaitable<void> wait_for_room(std::size_t limit) {
    // Counts only what is queued in out_, not the batch being written, so memory can hold about
    // twice the limit.
    while (out_.size() >= limit && !finished())
      co_await wait_event(kNever);
  }

  asio::awaitable<void> finish() {
    if (upgraded_ && !socket_closed_) {
      // Let queued frames (a close frame among them) go out however slowly
      // the client reads, and after a close frame wait for the client's
      // answer or departure: a slow reader may still be working through the
      // frames before it. stop() cuts both waits short.
      while (!socket_closed_ && !write_failed_ && !peer_gone_ && (!out_.empty() || writing_))
        co_await wait_event(kNever);
      while (close_sent_ && !socket_closed_ && !write_failed_ && !peer_closed_ && !peer_gone_)
        co_await wait_event(kNever);
      boost::system::error_code ignored;
      stream_.lowest_layer().shutdown(tcp::socket::shutdown_both, ignored);
    }
    close_socket();
    if (index_ != kNoIndex) {
      record([](ConnectionRecord& r, RelayObservation&) { r.ended = true; });
      log::relay()->info("{} ended", where_);
    }
  }

  // May be called repeatedly; errors from a socket that is already closed are ignored. Closing
  // ends the reader's pending read, and cancelling both timers wakes the driver and the writer to
  // see the flag.
  void close_socket() {
    socket_closed_ = true;
    boost::system::error_code ignored;
    stream_.lowest_layer().close(ignored);
    driver_timer_.cancel();
    writer_timer_.cancel();
  }

  template <class Change>
  void record(Change&& change) {
    // Refused requests have no entry in the shared observation, so changes for them are dropped.
    if (index_ != kNoIndex)
      shared_->update(endpoint_, index_, std::forward<Change>(change));
  }

  // Completion handler for the reader and writer. It holds only the view of the name, which must
  // outlive it, as the string literals passed here do.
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

  static constexpr std::size_t kNoIndex = static_cast<std::size_t>(-1);

  // Members are initialised in this order, and it matters: options_ refers into *shared_, and both
  // timers take their executor from stream_.
  std::shared_ptr<RelayServer::Shared> shared_;
  const RelayOptions& options_;
  Stream stream_;
  asio::steady_timer driver_timer_;
  asio::steady_timer writer_timer_;
  boost::beast::flat_buffer read_buffer_;
  FrameParser parser_;

  Endpoint endpoint_ = Endpoint::l2;
  std::size_t index_ = kNoIndex;
  std::string where_ = "connection";
  std::string accept_key_;
  // Kept as a member because script() returns a reference to it that run_steps() uses across
  // suspensions.
  std::vector<Step> default_steps_;

  std::string out_;             // queued, not yet handed to the socket
  std::string writing_buffer_;  // being written
  bool writing_ = false;
  std::uint64_t writes_ = 0;

  bool upgraded_ = false;
  // Each flag from here to write_failed_ makes finished() true and is not reset. They stay
  // separate because finish() treats them differently: after a failed write or a departed client
  // it stops waiting, while after a close frame it still flushes the queue.
  bool socket_closed_ = false;
  bool ended_ = false;
  bool peer_gone_ = false;
  bool peer_closed_ = false;
  bool close_sent_ = false;
  bool write_failed_ = false;

  // Subscribes in order of arrival, filled by the reader and taken by the driver.
  std::deque<std::string> pending_subscribes_;
  std::size_t pending_pongs_ = 0;
  std::string symbol_;
  // Number for the next binary message the session encodes. SendBinary and SendRaw leave it
  // untouched.
  std::uint64_t next_seq_ = 1;
  std::uint64_t messages_sent_ = 0;
  std::uint64_t bands_sent_ = 0;
  std::optional<std::uint64_t> close_after_;
  std::optional<SyntheticMarket> market_;
  std::deque<L2Item> pending_;
  std::optional<LuldBand> band_;
};

template <class Stream, class... StreamArgs>
void start(std::shared_ptr<RelayServer::Shared> shared, StreamArgs&&... stream_args) {
  auto session =
      std::make_shared<Session<Stream>>(shared, std::forward<StreamArgs>(stream_args)...);
  // If the server declines the session, it is dropped without running and session_ended() is not
  // called. Otherwise the completion handler calls it after run() ends, whether it returned or
  // threw a standard exception.
  if (!shared->session_started(session))
    return;
  asio::co_spawn(session->executor(), session->run(), [shared](std::exception_ptr failure) {
    if (failure) {
      try {
        std::rethrow_exception(failure);
      } catch (const std::exception& e) {
        log::relay()->error("connection failed: {}", e.what());
      }
    }
    shared->session_ended();
  });
}

}  // namespace

// The stream type is fixed here for the life of the connection; from then on both kinds run the
// same Session code.
void spawn_session(std::shared_ptr<RelayServer::Shared> shared, tcp::socket socket) {
  if (shared->tls)
    start<asio::ssl::stream<tcp::socket>>(shared, std::move(socket), *shared->tls);
  else
    start<tcp::socket>(shared, std::move(socket));
}

}  // namespace depthpane::relay

// The driver's steps, markets, firehose and replay share one connection's
// pacing, queue limit and counters (send_item, binary_sent, wait_for_room),
// so they stay together in one file.

#include "relay/driver.hpp"

#include <fmt/format.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <ctime>
#include <nlohmann/json.hpp>

#include "relay/encode.hpp"
#include "relay/replay_feed.hpp"
#include "runtime/log.hpp"

namespace depthpane::relay {
namespace {

namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;

// A wait with this deadline ends only through a cancelled timer, and in std::min it gives way to a
// real deadline.
constexpr auto kNever = Clock::time_point::max();
// Queued bytes above which the live market waits for the client to read.
constexpr std::size_t kHighWater = 1 << 20;

// Local time with two digits for each part, such as 09:05:07. localtime_r fills the caller's own
// tm, so threads do not share a buffer.
std::string wall_clock_time() {
  const std::time_t now = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now());
  std::tm local{};
  localtime_r(&now, &local);
  return fmt::format("{:02}:{:02}:{:02}", local.tm_hour, local.tm_min, local.tm_sec);
}

// Invalid UTF-8, for example in a symbol, becomes the replacement character; the default error
// handler of dump would throw instead. The indent of -1 keeps the text on one line.
std::string json_text(const nlohmann::ordered_json& value) {
  return value.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

// Steps that the transport carries out: those that queue something for the
// client, and those that need no acceptance first (`answer` is itself the
// acceptance, so it must not be preceded by the usual one).
bool queues_for_client(const Step& s) {
  return std::holds_alternative<step::SendText>(s) || std::holds_alternative<step::SendRaw>(s) ||
         std::holds_alternative<step::WsPing>(s) || std::holds_alternative<step::StreamBytes>(s);
}
bool needs_no_acceptance(const Step& s) {
  return std::holds_alternative<step::Answer>(s) || std::holds_alternative<step::Via>(s) ||
         std::holds_alternative<step::AwaitStreamsRead>(s);
}

}  // namespace

Driver::Driver(std::shared_ptr<RelayShared> shared, Link& link,
               const asio::any_io_executor& executor)
    : shared_(std::move(shared)), options_(shared_->options), link_(link), timer_(executor) {}

asio::awaitable<void> Driver::run(ConnectionRecorder recorder) {
  recorder_ = std::move(recorder);
  where_ = fmt::format("{} connection {}", endpoint_label(recorder_.endpoint()), recorder_.index());
  co_await run_steps(script());
}

// The symbol is queued, not applied at once: the running step picks it up through
// take_subscribe(), so several requests are served in the order they came.
void Driver::on_subscribe(std::string symbol) {
  pending_subscribes_.push_back(std::move(symbol));
  notify();
}

// Pongs are counted, so one that arrives before its AwaitPong step still satisfies that step
// later.
void Driver::on_pong() {
  ++pending_pongs_;
  notify();
}

// Nothing is remembered here: without a pending wait this has no effect. A waiter must therefore
// test its condition right before it waits, with no suspension in between.
void Driver::notify() {
  timer_.cancel();
}

// as_tuple turns the error of a cancelled wait into a value, so notify() and a passed deadline
// look alike to the caller, which must test its own condition again. Setting the expiry cancels a
// wait already pending on the timer, so only one coroutine may wait at a time.
asio::awaitable<void> Driver::wait_event(Clock::time_point deadline) {
  timer_.expires_at(deadline);
  co_await timer_.async_wait(asio::as_tuple(asio::use_awaitable));
}

// run_steps() keeps the returned reference across suspensions, so the default steps live in a
// member and not in a local. A scenario without a script for this connection falls through to
// them.
const std::vector<Step>& Driver::script() {
  const Endpoint endpoint = recorder_.endpoint();
  if (options_.scenario)
    if (const auto* steps = options_.scenario->script_for(endpoint, recorder_.index()))
      return *steps;
  if (endpoint != Endpoint::luld && options_.firehose_count)
    default_steps_ = {step::AwaitSubscribe{}, step::Firehose{*options_.firehose_count, true},
                      step::Silent{}};
  else
    default_steps_ = {step::Market{}};
  return default_steps_;
}

// ---- steps ----

asio::awaitable<void> Driver::run_steps(const std::vector<Step>& steps) {
  for (const Step& s : steps) {
    if (finished())
      break;
    co_await execute(s);
  }
  if (finished())
    co_return;
  // A script of steps such as Delay and NextSeq never accepts by itself; it is accepted here and
  // then held open until the link finishes.
  link_.accept();
  while (!finished())
    co_await wait_event(kNever);
}

asio::awaitable<void> Driver::execute(const Step& s) {
  if (queues_for_client(s)) {
    link_.accept();
    // The connection can end during this wait, hence the second test of finished() before anything
    // is queued.
    co_await wait_for_room(kHighWater);
    if (!finished()) {
      co_await link_.perform(s);
      link_.flush();
    }
  } else if (needs_no_acceptance(s)) {
    co_await link_.perform(s);
    link_.flush();
  } else if (std::holds_alternative<step::Accept>(s)) {
    link_.accept();
  } else if (const auto* reject = std::get_if<step::Reject>(&s)) {
    log::relay()->info("{}: refusing with {}", where_, reject->status);
    recorder_([&](ConnectionRecord& r, RelayObservation&) { r.rejected_status = reject->status; });
    co_await link_.refuse(reject->status);
  } else if (std::holds_alternative<step::Reset>(s)) {
    log::relay()->info("{}: resetting the connection", where_);
    link_.reset();
  } else if (const auto* close = std::get_if<step::Close>(&s)) {
    link_.close(close->code);
  } else if (std::holds_alternative<step::Silent>(s)) {
    co_await silent();
  } else if (std::holds_alternative<step::AwaitSubscribe>(s)) {
    link_.accept();
    co_await take_subscribe();
  } else if (std::holds_alternative<step::AwaitPong>(s)) {
    link_.accept();
    // A pong counted earlier ends this without waiting. Each step uses up one pong, so two
    // AwaitPong steps need two.
    while (pending_pongs_ == 0 && !finished())
      co_await wait_event(kNever);
    if (pending_pongs_ > 0)
      --pending_pongs_;
  } else if (const auto* send = std::get_if<step::Send>(&s)) {
    co_await send_scripted(*send);
  } else if (const auto* bytes = std::get_if<step::SendBinary>(&s)) {
    co_await send_bytes(*bytes);
  } else if (const auto* next = std::get_if<step::NextSeq>(&s)) {
    next_seq_ = next->seq;
  } else if (const auto* delay = std::get_if<step::Delay>(&s)) {
    // The deadline is fixed once, so a notify() during the delay wakes the loop but neither
    // shortens nor extends the delay.
    const auto deadline = Clock::now() + delay->duration;
    while (!finished() && Clock::now() < deadline)
      co_await wait_event(deadline);
  } else if (const auto* close_after = std::get_if<step::CloseAfter>(&s)) {
    // The count starts at this step: binary_sent() takes later binary messages off it, and earlier
    // ones do not matter.
    close_after_ = close_after->messages;
  } else if (const auto* market = std::get_if<step::Market>(&s)) {
    link_.accept();
    if (recorder_.endpoint() == Endpoint::luld)
      co_await run_luld_market(market->messages);
    else
      co_await run_l2_market(market->messages);
  } else if (const auto* firehose = std::get_if<step::Firehose>(&s)) {
    link_.accept();
    co_await run_firehose(*firehose);
  } else if (const auto* replay = std::get_if<step::Replay>(&s)) {
    link_.accept();
    co_await run_replay(*replay);
  }
}

asio::awaitable<void> Driver::send_scripted(const step::Send& send) {
  link_.accept();
  co_await wait_for_room(kHighWater);
  if (finished())
    co_return;
  const auto& message = send.message;
  // The lambda reads next_seq_ by reference, so it has to run inside send_binary(), before the
  // number moves on below.
  link_.send_binary([&](std::string& o) { encode_json_message(o, message, next_seq_); });
  // A message without its own seq uses up the automatic number, and so does one that is not an
  // object. An unsigned seq restarts the numbering behind it: after a message with seq 41 the next
  // automatic number is 42. Another kind of seq leaves the counter alone.
  if (!message.is_object() || !message.contains("seq"))
    ++next_seq_;
  else if (message["seq"].is_number_unsigned())
    next_seq_ = message["seq"].template get<std::uint64_t>() + 1;
  link_.flush();
  binary_sent(1);
}

asio::awaitable<void> Driver::send_bytes(const step::SendBinary& send) {
  link_.accept();
  co_await wait_for_room(kHighWater);
  if (finished())
    co_return;
  // The bytes go out as the script gives them and next_seq_ stays put, but the message still
  // counts towards CloseAfter and a market budget.
  link_.send_binary([&](std::string& o) { o.append(send.bytes); });
  link_.flush();
  binary_sent(1);
}

asio::awaitable<void> Driver::silent() {
  // An accepted connection is held open without sending; one not yet accepted is left without an
  // answer, so this must not call accept() first.
  if (link_.accepted()) {
    while (!finished())
      co_await wait_event(kNever);
  } else {
    co_await link_.stay_unanswered();
  }
}

// ---- the market ----

asio::awaitable<void> Driver::take_subscribe() {
  while (pending_subscribes_.empty() && !finished())
    co_await wait_event(kNever);
  // The wait also ends when the connection does. symbol_ then keeps its old value, which may be
  // empty, so callers that can wait here test finished() before using it.
  if (!pending_subscribes_.empty()) {
    symbol_ = std::move(pending_subscribes_.front());
    pending_subscribes_.pop_front();
  }
}

// Starts the market for symbol_ afresh. Items still pending for the previous symbol are dropped,
// while next_seq_ runs on across the switch. The status is text, so it takes no sequence number
// and does not count as a binary message.
void Driver::open_market() {
  market_.emplace(options_.seed, symbol_);
  pending_.clear();
  link_.send_text(json_text(
      {{"type", "Status"}, {"message", "subscribed to " + symbol_}, {"symbol", symbol_}}));
  pending_.push_back(OpeningSnapshot{});
  pending_.push_back(OpeningCompany{});
  pending_.push_back(MarketEvent{market_->volume()});
}

// The snapshot and company items are empty markers: their content is read from market_ when they
// are sent, so market_ must be set by then. Each item takes exactly one sequence number.
void Driver::send_item(const L2Item& item) {
  link_.send_binary([&](std::string& o) {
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
  link_.flush();
  binary_sent(1);
}

void Driver::encode_event(std::string& o, const MarketEvent& event) {
  encode_market_event(o, next_seq_, symbol_, event, wall_clock_time());
}

// With an interval of zero or less the result is kNever, which ping_when_due() never reaches, so
// pings are off.
Clock::time_point Driver::next_ping_after(Clock::time_point now) const {
  return options_.ping_interval.count() > 0 ? now + options_.ping_interval : kNever;
}

void Driver::ping_when_due(Clock::time_point now, Clock::time_point& next_ping) {
  if (now < next_ping)
    return;
  link_.send_text(R"({"type":"Ping"})");
  link_.flush();
  // Counted from now and not from the missed time, so a late wake sends one ping and not a series.
  next_ping = next_ping_after(now);
}

// Sends market items until the budget is used up or the connection ends. The budget counts binary
// messages from the start of this step. A later Market step goes on with the same market and
// pending items: with a budget of 2, the opening snapshot and company go out and the volume waits
// for the next step.
asio::awaitable<void> Driver::run_l2_market(std::optional<std::uint64_t> budget) {
  const std::uint64_t start = messages_sent_;
  auto within_budget = [&] { return !budget || messages_sent_ - start < *budget; };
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
    // A new subscription comes before pending items, because open_market() clears them and queues
    // the new opening in their place.
    if (!pending_subscribes_.empty()) {
      co_await take_subscribe();
      log::relay()->info("{}: market switched to {}", where_, escaped(symbol_));
      open_market();
      continue;
    }
    const auto now = Clock::now();
    ping_when_due(now, next_ping);
    if (pending_.empty() && rate > 0 && now >= next_event) {
      events.clear();
      market_->next(events);
      for (auto& event : events)
        pending_.push_back(std::move(event));
      // The next batch is due after the time this one is worth: 3 events at 100 messages per
      // second add 30 ms. Adding to next_event and not to now keeps small delays from lowering the
      // rate.
      next_event += std::chrono::duration_cast<Clock::duration>(
          std::chrono::duration<double>(static_cast<double>(events.size()) / rate));
      if (next_event < now - std::chrono::seconds(1))
        next_event = now;  // fell behind; do not burst to catch up
    }
    while (!pending_.empty() && within_budget() && !finished()) {
      send_item(pending_.front());
      pending_.pop_front();
    }
    if (finished() || !within_budget())
      break;
    // Room is awaited after the pending items are queued, so one batch may pass the limit, but the
    // next one waits.
    co_await wait_for_room(kHighWater);
    // The wait for room may have let a subscribe in; sleeping without this test would leave it
    // unserved until the next wake.
    if (pending_.empty() && pending_subscribes_.empty() && !finished())
      co_await wait_event(std::min(rate > 0 ? next_event : kNever, next_ping));
  }
}

void Driver::send_band() {
  link_.send_text(
      luld_band_text(symbol_, band_->limit_up(), band_->limit_down(), band_->indicator()));
  link_.flush();
  // Bands have their own counter and skip binary_sent(), so they do not bring CloseAfter nearer.
  ++bands_sent_;
}

// The band market keeps band_ between steps, so a second Market step sends no opening band. The
// opening band counts: with a budget of 1 it is the only one sent.
asio::awaitable<void> Driver::run_luld_market(std::optional<std::uint64_t> budget) {
  const std::uint64_t start = bands_sent_;
  auto within_budget = [&] { return !budget || bands_sent_ - start < *budget; };
  const auto interval = options_.luld_interval;
  auto next_band_after = [&](Clock::time_point now) {
    // Without a positive interval, bands go out only at the opening and after a switch of symbol.
    return interval.count() > 0 ? now + interval : kNever;
  };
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
      next_band = next_band_after(now);
      continue;
    }
    ping_when_due(now, next_ping);
    if (now >= next_band) {
      band_->advance();
      send_band();
      next_band = next_band_after(now);
      continue;
    }
    co_await wait_for_room(kHighWater);
    if (pending_subscribes_.empty() && !finished())
      co_await wait_event(std::min(next_band, next_ping));
  }
}

asio::awaitable<void> Driver::run_firehose(const step::Firehose& firehose) {
  // Takes a symbol that is already there but does not wait for one; a script that wants the
  // client's symbol puts AwaitSubscribe first.
  if (symbol_.empty() && !pending_subscribes_.empty())
    co_await take_subscribe();
  if (symbol_.empty())
    symbol_ = "TEST";
  if (!market_)
    market_.emplace(options_.seed, symbol_);
  if (firehose.snapshot && !finished())
    send_item(OpeningSnapshot{});
  // At least 1: with a limit of 0 no message would be encoded, and wait_for_room() would wait even
  // on an empty queue.
  const std::size_t batch_bytes = std::max<std::size_t>(options_.firehose_batch_bytes, 1);
  const auto started = Clock::now();
  const std::uint64_t writes_before = link_.writes();
  std::uint64_t sent = 0;
  // A count of 0 means no end other than the connection's. The opening snapshot is not part of the
  // count.
  auto more = [&] { return firehose.count == 0 || sent < firehose.count; };
  while (!finished() && more()) {
    std::uint64_t batch = 0;
    // The batch also stops at the messages left before CloseAfter, because binary_sent() sees them
    // only after the batch: with 5 left, 5 are encoded and the close follows.
    while (link_.queued_bytes() < batch_bytes && more() &&
           !(close_after_ && batch >= *close_after_)) {
      const DepthChange change = market_->next_depth();
      link_.send_binary([&](std::string& o) { encode_depth(o, next_seq_, symbol_, change); });
      ++next_seq_;
      ++sent;
      ++batch;
    }
    link_.flush();
    binary_sent(batch, true);
    co_await wait_for_room(batch_bytes);
  }
  // The clock stops once the link has drained, so the rate logged covers the writing and not just
  // the encoding.
  while (!link_.drained() && !finished())
    co_await wait_event(kNever);
  const double seconds = std::chrono::duration<double>(Clock::now() - started).count();
  log::relay()->info(
      "{}: firehose sent {} depth messages in {:.3f} s, {:.0f} messages/s, {} writes", where_, sent,
      seconds, seconds > 0 ? static_cast<double>(sent) / seconds : 0.0,
      link_.writes() - writes_before);
}

asio::awaitable<void> Driver::run_replay(const step::Replay& replay) {
  auto cursor = replay.feed->open();
  if (!cursor) {
    log::relay()->error("{}: cannot replay: {}", where_, cursor.error());
    co_return;
  }
  const bool binary = replay.feed->source() == record::Source::l2;
  const auto started = Clock::now();
  // One message at a time from the file: the cursor holds one block of it.
  while (!finished()) {
    const auto message = cursor->next();
    if (!message)
      break;
    // At full speed nothing is ever due later: no clock reads then.
    const auto due = started + message->due;
    while (message->due.count() > 0 && !finished() && Clock::now() < due)
      co_await wait_event(due);
    co_await wait_for_room(kHighWater);
    if (finished())
      break;
    if (binary)
      link_.send_binary([&](std::string& o) { o.append(message->bytes); });
    else
      link_.send_text(message->bytes);
    link_.flush();
    // Only replayed binary messages reach the counters and CloseAfter; text ones do not.
    if (binary)
      binary_sent(1);
  }
}

// ---- counting and waiting ----

void Driver::binary_sent(std::uint64_t count, bool firehose) {
  if (count == 0)
    return;
  // Counts messages already queued. With CloseAfter 3 and single messages, the remainder goes 3,
  // 2, 1 and the third message closes the link. The remainder is cleared before the close, so the
  // close is asked for once.
  messages_sent_ += count;
  const bool l2 = recorder_.endpoint() != Endpoint::luld;
  recorder_([&](ConnectionRecord& r, RelayObservation& all) {
    r.messages_sent += count;
    if (l2)
      all.l2_messages_sent += count;
    if (firehose)
      all.firehose_messages_sent += count;
  });
  if (close_after_) {
    if (*close_after_ <= count) {
      close_after_.reset();
      link_.close(std::nullopt);
    } else {
      *close_after_ -= count;
    }
  }
}

asio::awaitable<void> Driver::wait_for_room(std::size_t limit) {
  // Returns below the limit or at the end of the connection, so callers test finished()
  // afterwards. It relies on the transport calling notify() as the queue shrinks.
  while (link_.queued_bytes() >= limit && !finished())
    co_await wait_event(kNever);
}

}  // namespace depthpane::relay

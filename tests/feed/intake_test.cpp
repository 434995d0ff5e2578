/*
 * Feeds hand-built MessagePack messages to an Intake and checks what comes out: events in the
 * depth and trade channels, log lines, the status's last arrival time and the recording. A test
 * makes an intake from the fixture, gives it messages with take(), then passes the batch on with
 * hand_over_ready() or, when that cannot finish, with hand_over() run as a coroutine on the
 * fixture's io_context. Channels, status and log sink belong to the fixture, so results are read
 * there afterwards. The prices are arbitrary tags that show which message became which event, and
 * in what order.
 */
#include "feed/intake.hpp"

#include <gtest/gtest.h>
#include <spdlog/sinks/base_sink.h>
#include <stdlib.h>

#include <boost/asio/io_context.hpp>
#include <chrono>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "io_support.hpp"
#include "msgpack_builder.hpp"
#include "record/reader.hpp"
#include "record/recorder.hpp"

namespace depthpane::feed {
namespace {

using namespace testing;

// The lines an intake wrote, as "LEVEL text".
class LineSink final : public spdlog::sinks::base_sink<std::mutex> {
 public:
  // Returns a copy made under the sink's own mutex, so the caller can compare it without holding
  // the lock.
  std::vector<std::string> lines() {
    std::lock_guard lock(mutex_);
    return lines_;
  }

 protected:
  // base_sink calls this with mutex_ already held; locking it here again would deadlock, as
  // std::mutex is not recursive.
  void sink_it_(const spdlog::details::log_msg& msg) override {
    // Takes the raw payload rather than the formatted line, so no timestamp or logger name gets
    // into the expected strings. Warn level is spelled "warning", which gives lines such as
    // "warning L2 seq gap: ...".
    lines_.push_back(std::string(spdlog::level::to_string_view(msg.level).data()) + " " +
                     std::string(msg.payload.begin(), msg.payload.end()));
  }
  void flush_() override {}

 private:
  std::vector<std::string> lines_;
};

// Everything but the sequence number and price is fixed, so a test varies just what it checks.
std::vector<std::byte> depth(std::uint64_t seq, double price) {
  return bytes_of(map({{"seq", uinteger(seq)},
                       {"type", str("depth")},
                       {"symbol", str("AAPL")},
                       {"position", integer(0)},
                       {"operation", integer(0)},
                       {"side", str("bid")},
                       {"price", float64(price)},
                       {"size", integer(100)}}));
}

std::vector<std::byte> trade(std::uint64_t seq, double price) {
  return bytes_of(map({{"seq", uinteger(seq)},
                       {"type", str("trade")},
                       {"symbol", str("AAPL")},
                       {"time", str("09:30:00")},
                       {"price", float64(price)},
                       {"size", integer(5)}}));
}

// Valid MessagePack, but an array where a message has to be a map, so it fails in decoding and not
// in parsing.
std::vector<std::byte> not_a_message() {
  return bytes_of(array({integer(1)}));
}

std::vector<double> prices(const std::vector<DepthEvent>& events) {
  std::vector<double> out;
  for (const auto& event : events)
    out.push_back(event.price);
  return out;
}

class IntakeTest : public ::testing::Test {
 protected:
  // The logger takes the sink that sink_ points to at this moment; a test that wants a fresh sink
  // must replace sink_ before calling this.
  Intake make_intake(std::string_view feed_name, record::Recorder* recorder = nullptr) {
    auto logger = std::make_shared<spdlog::logger>("depthpane::test", sink_);
    // A spdlog logger starts at info level, which would swallow the debug lines about messages
    // that do not decode.
    logger->set_level(spdlog::level::debug);
    return Intake(senders_, status_, recorder, {std::move(logger), feed_name});
  }

  // Takes every message of one read and hands them over, waiting if it must.
  std::optional<bool> deliver(Intake& intake, const std::vector<std::vector<std::byte>>& messages,
                              std::string_view carrier = "QUIC datagram") {
    for (const auto& message : messages)
      intake.take(message, carrier);
    // True means the whole batch went out without a coroutine, reported as false just like a
    // hand_over() that ends with its consumers still there. Otherwise the result is hand_over()'s
    // own: true when the consumers are gone, or nullopt when run() passes its deadline.
    if (intake.hand_over_ready())
      return false;
    return run(io_, intake.hand_over());
  }

  void fill_depth_channel(std::size_t free_slots) {
    // Sends kDepthCapacity - free_slots fillers. Adding on the left instead of subtracting on the
    // right keeps the unsigned arithmetic from wrapping when free_slots exceeds the capacity; then
    // nothing is sent.
    for (std::size_t i = 0; i + free_slots < kDepthCapacity; ++i) {
      DepthEvent filler;
      // A price no test message uses, so fillers stand out from real events.
      filler.price = -1;
      ASSERT_TRUE(senders_.depth.try_send(filler));
    }
  }

  // Declared before channels_, which is built on its executor and must be destroyed before it.
  boost::asio::io_context io_;
  std::pair<FeedSenders, FeedReceivers> channels_ = make_feed_channels(io_.get_executor());
  FeedSenders& senders_ = channels_.first;
  FeedReceivers& receivers_ = channels_.second;
  FeedStatusReporter status_;
  std::shared_ptr<LineSink> sink_ = std::make_shared<LineSink>();
};

// What one batch of messages gives: the events in order, a WARN line for each
// gap and a DEBUG line for each message that does not decode, worded for the
// feed and the carrier that brought it.
TEST_F(IntakeTest, DecodesChecksAndHandsOverEachMessageOfABatch) {
  struct Case {
    std::string name;
    std::string_view feed_name;
    std::string_view carrier;
    std::vector<std::vector<std::byte>> messages;
    std::vector<double> depth_prices;
    std::vector<double> trade_prices;
    std::vector<std::string> lines;
  };
  // Missed messages are got - last - 1: 9 after 6 gives 2, and 14 after 10 gives 3. That last case
  // runs from a trade to a depth message, so both types share one sequence.
  const std::vector<Case> cases = {
      {"in order",
       "L2",
       "msgpack L2 message",
       {depth(1, 10), depth(2, 11), trade(3, 12)},
       {10, 11},
       {12},
       {}},
      {"a gap warns and still hands the message over",
       "L2",
       "msgpack L2 message",
       {depth(5, 10), depth(6, 11), depth(9, 12)},
       {10, 11, 12},
       {},
       {"warning L2 seq gap: 2 messages missed (last=6, got=9)"}},
      {"the gap line names the feed",
       "L2 QUIC",
       "QUIC stream payload",
       {trade(10, 1), depth(14, 2)},
       {2},
       {1},
       {"warning L2 QUIC seq gap: 3 messages missed (last=10, got=14)"}},
      {"a message that does not decode is dropped alone",
       "L2 QUIC",
       "QUIC datagram",
       {depth(1, 10), not_a_message(), depth(2, 11)},
       {10, 11},
       {},
       {"debug Failed to decode QUIC datagram: invalid type: array, expected a map"}},
      {"repeats and regressions move the reference",
       "L2",
       "msgpack L2 message",
       {depth(7, 1), depth(7, 2), depth(3, 3), depth(4, 4)},
       {1, 2, 3, 4},
       {},
       {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new sink per case, set before make_intake(), keeps lines of earlier cases out of the
    // comparison. The channels are shared, but the drains below leave them empty for the next
    // case.
    sink_ = std::make_shared<LineSink>();
    Intake intake = make_intake(c.feed_name);
    // Compared with false rather than tested for truth, so a nullopt from a timeout fails as well.
    EXPECT_EQ(deliver(intake, c.messages, c.carrier), false);
    EXPECT_EQ(prices(drain(receivers_.depth)), c.depth_prices);
    std::vector<double> trades;
    for (const auto& event : drain(receivers_.trade))
      trades.push_back(event.price);
    EXPECT_EQ(trades, c.trade_prices);
    EXPECT_EQ(sink_->lines(), c.lines);
  }
}

TEST_F(IntakeTest, ANewConnectionStartsWithoutAReference) {
  Intake intake = make_intake("L2");
  EXPECT_EQ(deliver(intake, {depth(40, 1)}), false);
  intake.restart();
  // Without the restart, 100 after 40 would be logged as 59 missed messages.
  EXPECT_EQ(deliver(intake, {depth(100, 2)}), false);
  EXPECT_TRUE(sink_->lines().empty()) << "the first message after a reconnection is no gap";
  // 103 after 100 shows that checking resumes from the first message of the new connection.
  EXPECT_EQ(deliver(intake, {depth(103, 3)}), false);
  EXPECT_EQ(
      sink_->lines(),
      (std::vector<std::string>{"warning L2 seq gap: 2 messages missed (last=100, got=103)"}));
}

// A full channel holds the batch back where it stands: what fits goes at
// once, the rest follows in order once there is room, and nothing is lost.
TEST_F(IntakeTest, AFullChannelHoldsTheRestOfTheBatchBackInOrder) {
  Intake intake = make_intake("L2");
  // Room for two of the three depth events below: 10 and 11 fit, 12 has to wait.
  fill_depth_channel(2);
  intake.take(depth(1, 10), "msgpack L2 message");
  intake.take(trade(2, 20), "msgpack L2 message");
  intake.take(depth(3, 11), "msgpack L2 message");
  intake.take(depth(4, 12), "msgpack L2 message");
  EXPECT_FALSE(intake.hand_over_ready()) << "a trade is not handed over without a coroutine";
  auto pending = spawn(io_, intake.hand_over());
  // Polls without blocking, so a hand-over still unfinished afterwards is really waiting for room.
  run_ready(io_);
  ASSERT_FALSE(pending->done()) << "waits for room for the last depth event";
  EXPECT_EQ(drain(receivers_.trade).size(), 1u);

  bool ended = false;
  // Taking one filler out frees the single slot that the last event needs.
  ASSERT_TRUE(receivers_.depth.try_receive(ended).has_value());
  ASSERT_TRUE(run_until_done(io_, *pending));
  EXPECT_EQ(pending->value, false);
  const auto depth_prices = prices(drain(receivers_.depth));
  // Two slots short of capacity in fillers, less the one received, plus three events, makes
  // exactly the capacity.
  ASSERT_EQ(depth_prices.size(), kDepthCapacity);
  EXPECT_EQ(std::vector<double>(depth_prices.end() - 3, depth_prices.end()),
            (std::vector<double>{10, 11, 12}));
  EXPECT_TRUE(intake.hand_over_ready()) << "nothing is left once it was all handed over";
}

TEST_F(IntakeTest, GoneConsumersEndTheHandOverAndDropTheRestOfTheBatch) {
  Intake intake = make_intake("L2");
  { auto gone = std::move(receivers_.depth); }
  EXPECT_EQ(deliver(intake, {depth(1, 10), trade(2, 20)}), true);
  EXPECT_TRUE(drain(receivers_.trade).empty()) << "the trade after the undeliverable depth event";
  EXPECT_TRUE(intake.hand_over_ready()) << "the batch was dropped";
}

TEST_F(IntakeTest, ABatchHoldsAtMostTheLimitUntilHandedOver) {
  Intake intake = make_intake("L2");
  // Stops one short of the limit, at kMaxBatch - 1 messages.
  for (std::uint64_t seq = 1; seq < Intake::kMaxBatch; ++seq)
    intake.take(depth(seq, 1), "msgpack L2 message");
  EXPECT_FALSE(intake.batch_full());
  intake.take(not_a_message(), "msgpack L2 message");
  EXPECT_FALSE(intake.batch_full()) << "a dropped message takes no room";
  intake.take(depth(Intake::kMaxBatch, 1), "msgpack L2 message");
  EXPECT_TRUE(intake.batch_full());
  // Depth events alone, into an empty channel, can go out without a coroutine.
  EXPECT_TRUE(intake.hand_over_ready());
  EXPECT_FALSE(intake.batch_full());
  EXPECT_EQ(drain(receivers_.depth).size(), Intake::kMaxBatch);
}

// The status learns of arrivals from arrived() alone, one clock read for
// whatever came together; taking a message does not read the clock.
TEST_F(IntakeTest, ArrivalsAreNotedForTheStatusOncePerRead) {
  Intake intake = make_intake("L2");
  intake.take(depth(1, 1), "msgpack L2 message");
  EXPECT_FALSE(status_.last_message_ms());
  // Two clock readings around arrived() bracket the noted time, so the check needs no fixed clock.
  const auto before = epoch_ms(std::chrono::system_clock::now());
  intake.arrived();
  const auto after = epoch_ms(std::chrono::system_clock::now());
  ASSERT_TRUE(status_.last_message_ms());
  EXPECT_GE(*status_.last_message_ms(), before);
  EXPECT_LE(*status_.last_message_ms(), after);
}

// Owns a unique temporary folder and removes it with its contents; the recording inside is created
// by whoever opens path().
class ScratchFile {
 public:
  ScratchFile() {
    // mkdtemp overwrites the X's in place, so this must be a writable string; after the call it
    // holds the real folder name.
    std::string pattern = (std::filesystem::temp_directory_path() / "intake-XXXXXX").string();
    if (!mkdtemp(pattern.data()))
      throw std::runtime_error("no scratch folder");
    folder_ = pattern;
  }
  ~ScratchFile() { std::filesystem::remove_all(folder_); }
  std::filesystem::path path() const { return folder_ / "session.dprec"; }

 private:
  std::filesystem::path folder_;
};

// The recording holds the feed as it came: every message, the ones that do
// not decode included, before anything was made of it.
TEST_F(IntakeTest, EveryMessageIsRecordedAsReceivedOneTimeForEachRead) {
  // Declared outside the inner block so that the folder outlives the recorder and is still there
  // for the reader.
  ScratchFile file;
  const std::vector<std::vector<std::byte>> first_read = {depth(1, 10), not_a_message(),
                                                          trade(2, 20)};
  const std::vector<std::vector<std::byte>> second_read = {depth(3, 11), trade(4, 21)};
  const std::vector<std::vector<std::byte>> left_when_it_ends = {depth(5, 12)};
  {
    // The inner block ends the recording before it is read back. Within it the intake is declared
    // after the recorder whose raw pointer it holds, and so is destroyed first.
    auto recorder = record::Recorder::open(file.path());
    ASSERT_TRUE(recorder) << recorder.error();
    (*recorder)->start("AAPL");
    Intake intake = make_intake("L2", recorder->get());
    EXPECT_EQ(deliver(intake, first_read), false);
    EXPECT_EQ(deliver(intake, second_read), false);
    // Taken but never handed over (the connection ended): still received.
    intake.take(left_when_it_ends[0], "QUIC datagram");
  }
  auto reader = record::RecordingReader::open(file.path());
  ASSERT_TRUE(reader) << reader.error();
  std::vector<std::vector<std::byte>> recorded;
  std::vector<std::uint64_t> times;
  while (auto record = reader->next()) {
    EXPECT_EQ(record->source, record::Source::l2);
    // Viewed as std::byte so that records compare directly with the messages that were taken.
    const auto* bytes = reinterpret_cast<const std::byte*>(record->bytes.data());
    recorded.emplace_back(bytes, bytes + record->bytes.size());
    times.push_back(record->receive_ns);
  }
  // Checked after the loop, since reading could also have stopped early at a damaged record.
  EXPECT_FALSE(reader->damage());
  std::vector<std::vector<std::byte>> expected = first_read;
  expected.insert(expected.end(), second_read.begin(), second_read.end());
  expected.insert(expected.end(), left_when_it_ends.begin(), left_when_it_ends.end());
  EXPECT_EQ(recorded, expected);
  // The messages of one read share its time; a later read's is not earlier.
  ASSERT_EQ(times.size(), 6u);
  // Records 0 to 2 come from the first read, 3 and 4 from the second, and 5 is the message left
  // over.
  EXPECT_EQ(times[0], times[1]);
  EXPECT_EQ(times[1], times[2]);
  EXPECT_EQ(times[3], times[4]);
  // Not strictly less: two reads in quick succession may get the same clock value.
  EXPECT_LE(times[2], times[3]);
  EXPECT_LE(times[4], times[5]);
}

}  // namespace
}  // namespace depthpane::feed

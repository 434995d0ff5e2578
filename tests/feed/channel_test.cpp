#include "feed/channel.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <cstdint>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "feed/feed_channels.hpp"
#include "io_support.hpp"

namespace depthpane::feed {
namespace {

using namespace testing;
using boost::asio::awaitable;

awaitable<bool> send(Sender<std::string>& sender, std::string value) {
  co_return co_await sender.send(std::move(value));
}

awaitable<std::optional<std::string>> receive(Receiver<std::string>& receiver) {
  co_return co_await receiver.receive();
}

TEST(Channel, KeepsOrderAndHoldsUpToItsCapacity) {
  boost::asio::io_context io;
  auto [sender, receiver] = make_channel<std::string>(io.get_executor(), 3);
  for (std::string value : {"a", "b", "c"})
    ASSERT_TRUE(sender.try_send(value));
  std::string fourth = "d";
  EXPECT_FALSE(sender.try_send(fourth));
  EXPECT_EQ(fourth, "d");  // a refused value stays with the caller
  EXPECT_EQ(run(io, receive(receiver)), std::optional<std::string>("a"));
  EXPECT_EQ(drain(receiver), (std::vector<std::string>{"b", "c"}));
}

TEST(Channel, SendWaitsWhileFullAndCompletesWhenTheReceiverTakesOne) {
  boost::asio::io_context io;
  auto [sender, receiver] = make_channel<std::string>(io.get_executor(), 1);
  ASSERT_EQ(run(io, send(sender, "first")), true);

  auto waiting = spawn(io, send(sender, "second"));
  run_ready(io);
  EXPECT_FALSE(waiting->done());

  EXPECT_EQ(run(io, receive(receiver)), std::optional<std::string>("first"));
  ASSERT_TRUE(run_until_done(io, *waiting));
  EXPECT_EQ(waiting->value, true);
  EXPECT_EQ(run(io, receive(receiver)), std::optional<std::string>("second"));
}

TEST(Channel, SendReportsAGoneReceiver) {
  boost::asio::io_context io;
  auto [sender, receiver] = make_channel<std::string>(io.get_executor(), 4);
  EXPECT_TRUE(sender.receiver_alive());
  { auto gone = std::move(receiver); }
  EXPECT_FALSE(sender.receiver_alive());
  EXPECT_EQ(run(io, send(sender, "x")), false);
}

TEST(Channel, ASenderWaitingOnAFullChannelLearnsThatTheReceiverWentAway) {
  boost::asio::io_context io;
  auto [sender, receiver] = make_channel<std::string>(io.get_executor(), 1);
  ASSERT_EQ(run(io, send(sender, "first")), true);
  auto waiting = spawn(io, send(sender, "second"));
  run_ready(io);
  ASSERT_FALSE(waiting->done());

  { auto gone = std::move(receiver); }
  ASSERT_TRUE(run_until_done(io, *waiting));
  EXPECT_EQ(waiting->value, false);
}

TEST(Channel, ReceiverDrainsWhatWasSentBeforeTheSenderWentAway) {
  for (const std::size_t capacity : {std::size_t{2}, std::size_t{8}}) {
    SCOPED_TRACE(capacity);  // full when the sender goes, and not full
    boost::asio::io_context io;
    auto [sender, receiver] = make_channel<std::string>(io.get_executor(), capacity);
    ASSERT_EQ(run(io, send(sender, "a")), true);
    ASSERT_EQ(run(io, send(sender, "b")), true);
    { auto gone = std::move(sender); }

    EXPECT_EQ(run(io, receive(receiver)), std::optional<std::string>("a"));
    EXPECT_EQ(run(io, receive(receiver)), std::optional<std::string>("b"));
    for (int i = 0; i < 2; ++i) {  // the end, and it stays the end
      const auto end = run(io, receive(receiver));
      ASSERT_TRUE(end.has_value()) << "receive did not complete";
      EXPECT_EQ(*end, std::nullopt);
    }
  }
}

TEST(Channel, AWaitingReceiverSeesTheEndWhenTheSenderGoes) {
  boost::asio::io_context io;
  auto [sender, receiver] = make_channel<std::string>(io.get_executor(), 4);
  auto waiting = spawn(io, receive(receiver));
  run_ready(io);
  ASSERT_FALSE(waiting->done());

  { auto gone = std::move(sender); }
  ASSERT_TRUE(run_until_done(io, *waiting));
  EXPECT_EQ(*waiting->value, std::nullopt);
}

// A receive that loses a race returns none instead of throwing, and what is
// sent afterwards is received.
TEST(Channel, AReceiveThatLosesARaceReturnsQuietlyAndTheNextOneGetsTheValue) {
  using namespace boost::asio::experimental::awaitable_operators;
  boost::asio::io_context io;
  auto [sender, receiver] = make_channel<std::string>(io.get_executor(), 4);
  auto race = [&receiver]() -> awaitable<std::optional<std::optional<std::string>>> {
    std::optional<std::optional<std::string>> answer = std::optional<std::string>("untouched");
    auto wait = [&]() -> awaitable<void> { answer = co_await receiver.receive_in_race(); };
    co_await (wait() || boost::asio::post(boost::asio::use_awaitable));
    co_return answer;
  };
  auto lost = spawn(io, race());
  ASSERT_TRUE(run_until_done(io, *lost));
  EXPECT_EQ(*lost->value, std::nullopt);

  auto sent = spawn(io, send(sender, "after"));
  auto next = spawn(io, receive(receiver));
  ASSERT_TRUE(run_until_done(io, *next));
  EXPECT_EQ(*next->value, std::optional<std::string>("after"));
  EXPECT_TRUE(sent->done());
}

TEST(Channel, TryReceiveReportsTheEnd) {
  boost::asio::io_context io;
  auto [sender, receiver] = make_channel<std::string>(io.get_executor(), 4);
  std::string value = "a";
  ASSERT_TRUE(sender.try_send(value));
  { auto gone = std::move(sender); }

  bool ended = false;
  EXPECT_EQ(receiver.try_receive(ended), std::optional<std::string>("a"));
  EXPECT_FALSE(ended);
  EXPECT_EQ(receiver.try_receive(ended), std::nullopt);
  EXPECT_TRUE(ended);
}

// A value that counts how many of its kind are alive, wherever they are:
// buffered in a channel or carried by a send that waits.
struct Counted {
  static inline std::atomic<int> alive{0};
  Counted() { ++alive; }
  Counted(const Counted&) { ++alive; }
  Counted(Counted&&) noexcept { ++alive; }
  Counted& operator=(const Counted&) = default;
  Counted& operator=(Counted&&) noexcept = default;
  ~Counted() { --alive; }
};

// A race is tried until its two sides have run at the same moment in this
// many rounds, or until the rounds run out. Between one in ten and one in
// sixty of such rounds met the faults these tests guard against, when the
// receiver's cancel and close were two separate steps for the senders.
constexpr int kOverlappingRounds = 2000;
constexpr int kMaxRounds = 200000;

// Spins up to a few hundred steps, a different number in each round, so
// that over the rounds the two sides of a race meet in every order.
void stagger(int round, std::int64_t factor) {
  static std::atomic<int> steps{0};
  for (std::int64_t i = 0; i < round * factor % 500; ++i)
    steps.fetch_add(1, std::memory_order_relaxed);
}

struct RaceOutcome {
  int rounds = 0;
  int overlapping = 0;  // rounds whose two sides ran at the same moment
  int bad = 0;          // rounds that did not end well
};

// Each round: `prepare`, then `here` on this thread and `there` on another
// one at about the same moment; `after` runs once both are done and says
// whether the round ended well.
template <class Prepare, class Here, class There, class After>
RaceOutcome race(Prepare prepare, Here here, There there, After after) {
  std::atomic<int> started{0};
  std::atomic<int> finished{0};
  std::atomic<bool> over{false};
  // Both sides draw tickets before and after their part: two parts
  // overlapped when each began before the other ended.
  std::atomic<int> ticket{0};
  std::atomic<int> there_began{0};
  std::atomic<int> there_ended{0};
  std::thread other([&] {
    for (int round = 1;; ++round) {
      while (started.load() != round) {
        if (over.load())
          return;
        std::this_thread::yield();
      }
      stagger(round, 7919);
      there_began.store(ticket++);
      there();
      there_ended.store(ticket++);
      finished.store(round);
    }
  });
  RaceOutcome outcome;
  while (outcome.overlapping < kOverlappingRounds && outcome.rounds < kMaxRounds) {
    const int round = ++outcome.rounds;
    prepare();
    started.store(round);
    stagger(round, 104729);
    const int began = ticket++;
    here();
    const int ended = ticket++;
    while (finished.load() != round)
      std::this_thread::yield();
    if (began < there_ended.load() && there_began.load() < ended)
      ++outcome.overlapping;
    if (!after())
      ++outcome.bad;
  }
  over.store(true);
  other.join();
  return outcome;
}

// Fails for a bad round; a machine too busy to run the two sides at the
// same moment often enough is reported as a skip rather than a pass.
void expect_no_bad_round(const RaceOutcome& outcome, const char* what) {
  EXPECT_EQ(outcome.bad, 0) << what << ", of " << outcome.rounds << " rounds";
  if (outcome.bad == 0 && outcome.overlapping < kOverlappingRounds)
    GTEST_SKIP() << "the two sides ran at the same moment in only " << outcome.overlapping << " of "
                 << outcome.rounds << " rounds";
}

awaitable<bool> send_one(Sender<Counted>& sender) {
  co_return co_await sender.send(Counted{});
}

// The receiver's cancel-and-close and the sender's end-of-stream, which
// waits on a full channel, on two threads: in no order may the wait outlive
// both ends and keep the channel, with the values buffered in it, alive.
TEST(ChannelRace, NothingOutlivesBothEndsWhenTheyGoTogether) {
  boost::asio::io_context io;
  std::optional<Sender<Counted>> sender;
  std::optional<Receiver<Counted>> receiver;
  int alive_after_last_round = Counted::alive.load();
  const RaceOutcome outcome = race(
      [&] {
        auto [tx, rx] = make_channel<Counted>(io.get_executor(), 2);
        Counted first, second;
        ASSERT_TRUE(tx.try_send(first));
        ASSERT_TRUE(tx.try_send(second));
        sender.emplace(std::move(tx));
        receiver.emplace(std::move(rx));
      },
      [&] { sender.reset(); }, [&] { receiver.reset(); },
      [&] {
        run_ready(io);
        const int alive = Counted::alive.load();
        return std::exchange(alive_after_last_round, alive) == alive;
      });
  expect_no_bad_round(outcome, "rounds whose channel outlived both ends");
}

// A send that starts to wait for room as the receiver goes, on another
// thread, must always learn that the receiver is gone.
TEST(ChannelRace, ASendThatStartsWaitingAsTheReceiverGoesLearnsOfIt) {
  boost::asio::io_context io;
  std::optional<Sender<Counted>> sender;
  std::optional<Receiver<Counted>> receiver;
  std::shared_ptr<Outcome<bool>> waiting;
  const RaceOutcome outcome = race(
      [&] {
        auto [tx, rx] = make_channel<Counted>(io.get_executor(), 1);
        Counted first;
        ASSERT_TRUE(tx.try_send(first));
        sender.emplace(std::move(tx));
        receiver.emplace(std::move(rx));
        waiting = spawn(io, send_one(*sender));
      },
      [&] { run_ready(io); }, [&] { receiver.reset(); },
      [&] {
        run_ready(io);
        return waiting->done() && waiting->value == false;
      });
  expect_no_bad_round(outcome, "rounds whose send never ended or succeeded");
}

template <class T>
std::size_t accepted_without_waiting(Sender<T>& sender) {
  std::size_t count = 0;
  for (T value{}; sender.try_send(value) && count <= 10000; value = T{})
    ++count;
  return count;
}

TEST(FeedChannels, HaveTheStandardCapacities) {
  boost::asio::io_context io;
  auto [senders, receivers] = make_feed_channels(io.get_executor());
  EXPECT_EQ(accepted_without_waiting(senders.depth), 1000u);
  EXPECT_EQ(accepted_without_waiting(senders.trade), 1000u);
  EXPECT_EQ(accepted_without_waiting(senders.rt_volume), 200u);
  EXPECT_EQ(accepted_without_waiting(senders.contract_info), 4u);
  EXPECT_EQ(drain(receivers.contract_info).size(), 4u);
}

}  // namespace
}  // namespace depthpane::feed

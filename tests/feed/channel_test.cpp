#include "feed/channel.hpp"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <optional>
#include <string>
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

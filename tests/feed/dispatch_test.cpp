/*
 * Checks how feed messages turn into typed events on four bounded channels: depth, trade,
 * rt_volume and contract_info. Most tests build a message, drive dispatch_message on a test-owned
 * io_context through run or spawn, then drain the receivers and compare whole events. The
 * coroutine's bool says whether the transport should stop because a consumer is gone; nullopt from
 * run means the deadline passed first. Later tests fill channels or destroy receivers to pin down
 * waiting, the non-waiting try_dispatch_depth and the end of a snapshot whose consumer leaves.
 */
#include "feed/dispatch.hpp"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "io_support.hpp"

namespace depthpane::feed {
namespace {

using namespace testing;

// Everything but side and operation is fixed, so the expected event can be worked out by hand:
// depth("ask", 2) must become {"NSDQ", 101.25, 300, 7, Ask, Delete}. The symbol is not part of the
// event.
DepthMessage depth(std::string side, std::int32_t operation) {
  return DepthMessage{"AAPL", 7, operation, std::move(side), 101.25, 300, "NSDQ"};
}

class Dispatch : public ::testing::Test {
 protected:
  std::optional<bool> dispatch(L2Message message) {
    return run(io_, dispatch_message(std::move(message), senders_));
  }

  // Declaration order matters: channels_ is built from io_'s executor, and members are destroyed
  // in reverse, so the channels go before the context they were made on. senders_ and receivers_
  // only alias the two halves of the pair.
  boost::asio::io_context io_;
  std::pair<FeedSenders, FeedReceivers> channels_ = make_feed_channels(io_.get_executor());
  FeedSenders& senders_ = channels_.first;
  FeedReceivers& receivers_ = channels_.second;
};

TEST_F(Dispatch, DepthMessageBecomesOneDepthEvent) {
  struct Case {
    std::string side;
    std::int32_t operation;
    Side expected_side;
    DepthOperation expected_operation;
  };
  // Only the exact text "bid" gives Side::Bid; other capitals, a trailing space or an empty side
  // fall to Ask. Operation 0 is Insert and 2 is Delete, while 1, 3, 7 and -1 come out as Update.
  const std::vector<Case> cases = {
      {"bid", 0, Side::Bid, DepthOperation::Insert},  {"bid", 1, Side::Bid, DepthOperation::Update},
      {"ask", 2, Side::Ask, DepthOperation::Delete},  {"BID", 7, Side::Ask, DepthOperation::Update},
      {"Bid", -1, Side::Ask, DepthOperation::Update}, {"buy", 3, Side::Ask, DepthOperation::Update},
      {"bid ", 0, Side::Ask, DepthOperation::Insert}, {"", 0, Side::Ask, DepthOperation::Insert},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.side + " " + std::to_string(c.operation));
    // Comparing the optional with false also fails on nullopt, so a dispatch that hangs until the
    // deadline is not mistaken for one that reports no gone consumer.
    EXPECT_EQ(dispatch(depth(c.side, c.operation)), false);
    // Draining leaves the channel empty for the next case, and the one-element vector also catches
    // a surplus event.
    EXPECT_EQ(
        drain(receivers_.depth),
        (std::vector<DepthEvent>{{"NSDQ", 101.25, 300, 7, c.expected_side, c.expected_operation}}));
  }
  EXPECT_TRUE(drain(receivers_.trade).empty());
}

TEST_F(Dispatch, IdenticalMessagesEachYieldAnEvent) {
  EXPECT_EQ(dispatch(depth("bid", 0)), false);
  EXPECT_EQ(dispatch(depth("bid", 0)), false);
  // Nothing is merged or filtered as a duplicate: two equal messages have to give two events.
  EXPECT_EQ(drain(receivers_.depth).size(), 2u);
}

TEST_F(Dispatch, TradeVolumeAndContractInfoAreCopiedToTheirChannels) {
  EXPECT_EQ(dispatch(TradeMessage{"AAPL", "09:30:00.123", 55.5, 10, ""}), false);
  EXPECT_EQ(dispatch(RtVolumeMessage{"AAPL", 1234.5, 101.75}), false);
  EXPECT_EQ(dispatch(ContractInfoMessage{"AAPL", "Apple Inc.", "Technology", "Computers"}), false);

  // The message's last field, here empty, moves to second place in the event.
  EXPECT_EQ(drain(receivers_.trade), (std::vector<TradeEvent>{{"09:30:00.123", "", 55.5, 10}}));
  EXPECT_EQ(drain(receivers_.rt_volume), (std::vector<RtVolumeEvent>{{1234.5, 101.75}}));
  EXPECT_EQ(drain(receivers_.contract_info),
            (std::vector<ContractInfoEvent>{{"Apple Inc.", "Technology", "Computers"}}));
  EXPECT_TRUE(drain(receivers_.depth).empty());
}

TEST_F(Dispatch, SnapshotSendsBidsThenAsksWithEachEntrysOwnSide) {
  // Entry 2 sits among the bids but says ask, and entry 4 is the reverse. The events must keep the
  // entry's own side, come out as 1, 2, 3, 4 and be inserts throughout.
  SnapshotMessage snapshot{"AAPL",
                           {{1, "bid", 100.5, 10, "NSDQ"}, {2, "ask", 100.25, 20, ""}},
                           {{3, "ask", 101.0, 30, "ARCA"}, {4, "bid", 101.5, 40, "BATS"}}};
  EXPECT_EQ(dispatch(std::move(snapshot)), false);
  EXPECT_EQ(drain(receivers_.depth), (std::vector<DepthEvent>{
                                         {"NSDQ", 100.5, 10, 1, Side::Bid, DepthOperation::Insert},
                                         {"", 100.25, 20, 2, Side::Ask, DepthOperation::Insert},
                                         {"ARCA", 101.0, 30, 3, Side::Ask, DepthOperation::Insert},
                                         {"BATS", 101.5, 40, 4, Side::Bid, DepthOperation::Insert},
                                     }));
}

TEST_F(Dispatch, EmptySnapshotAndDepthStatusSendNothing) {
  EXPECT_EQ(dispatch(SnapshotMessage{"AAPL", {}, {}}), false);
  EXPECT_EQ(dispatch(DepthStatusMessage{"AAPL", "depth unavailable"}), false);
  EXPECT_TRUE(drain(receivers_.depth).empty());
  EXPECT_TRUE(drain(receivers_.trade).empty());
  EXPECT_TRUE(drain(receivers_.rt_volume).empty());
  EXPECT_TRUE(drain(receivers_.contract_info).empty());
}

TEST_F(Dispatch, AFullChannelHoldsTheMessageBackInsteadOfDroppingIt) {
  for (std::size_t i = 0; i < kDepthCapacity; ++i) {
    DepthEvent filler;
    ASSERT_TRUE(senders_.depth.try_send(filler));
  }
  // With every slot taken the send cannot complete, so the coroutine is still pending after the
  // ready handlers have run.
  auto pending = spawn(io_, dispatch_message(depth("ask", 2), senders_));
  run_ready(io_);
  ASSERT_FALSE(pending->done());

  // Taking one filler frees one slot, which lets the pending send finish. The channel is then full
  // again: kDepthCapacity - 1 fillers plus the held event, which must be last.
  bool ended = false;
  ASSERT_TRUE(receivers_.depth.try_receive(ended).has_value());
  ASSERT_TRUE(run_until_done(io_, *pending));
  EXPECT_EQ(pending->value, false);
  const auto events = drain(receivers_.depth);
  ASSERT_EQ(events.size(), kDepthCapacity);
  EXPECT_EQ(events.back(), (DepthEvent{"NSDQ", 101.25, 300, 7, Side::Ask, DepthOperation::Delete}));
}

// The fast path hands over what it can at once and leaves everything else,
// untouched, to dispatch_message.
TEST_F(Dispatch, TheFastPathTakesOnlyDepthMessagesThatFitNow) {
  L2Message message = depth("ask", 2);
  EXPECT_TRUE(try_dispatch_depth(message, senders_));
  EXPECT_EQ(drain(receivers_.depth),
            (std::vector<DepthEvent>{{"NSDQ", 101.25, 300, 7, Side::Ask, DepthOperation::Delete}}));

  L2Message trade = TradeMessage{"AAPL", "t", 1.0, 1, "ARCA"};
  EXPECT_FALSE(try_dispatch_depth(trade, senders_));
  EXPECT_TRUE(drain(receivers_.trade).empty());

  for (std::size_t i = 0; i < kDepthCapacity; ++i) {
    DepthEvent filler;
    ASSERT_TRUE(senders_.depth.try_send(filler));
  }
  // The same message was already handed over once above, so the comparison below also shows that a
  // successful call leaves it intact, not only a refused one.
  EXPECT_FALSE(try_dispatch_depth(message, senders_));
  EXPECT_EQ(message, L2Message(depth("ask", 2)));
  EXPECT_EQ(drain(receivers_.depth).size(), kDepthCapacity);

  { auto gone = std::move(receivers_.depth); }
  // The drain above emptied the channel, so this refusal comes from the gone receiver and not from
  // lack of room.
  EXPECT_FALSE(try_dispatch_depth(message, senders_));
  EXPECT_EQ(message, L2Message(depth("ask", 2)));
}

// Which gone consumer stops the transport: depth, trade and rt_volume do;
// contract_info and a snapshot's depth events do not; a depth_status needs
// no consumer at all.
TEST(DispatchConsumerGone, FollowsTheRulesOfEachKind) {
  struct Case {
    std::string name;
    L2Message message;
    int gone;  // index of the receiver dropped: 0 depth, 1 trade, 2 rt_volume, 3 contract_info
    bool consumer_gone;
  };
  const std::vector<Case> cases = {
      {"depth", depth("bid", 0), 0, true},
      {"trade", TradeMessage{"AAPL", "t", 1.0, 1, ""}, 1, true},
      {"rt_volume", RtVolumeMessage{"AAPL", 1.0, 1.0}, 2, true},
      {"contract_info", ContractInfoMessage{"AAPL", "n", "i", "c"}, 3, false},
      {"snapshot", SnapshotMessage{"AAPL", {{1, "bid", 1.0, 1, ""}}, {{2, "ask", 2.0, 2, ""}}}, 0,
       false},
      {"depth_status", DepthStatusMessage{"AAPL", "m"}, 0, false},
      {"depth with another channel gone", depth("bid", 0), 1, false},
      {"trade with another channel gone", TradeMessage{"AAPL", "t", 1.0, 1, ""}, 0, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A dropped receiver cannot be put back, so each case gets its own context and channels.
    boost::asio::io_context io;
    auto [senders, receivers] = make_feed_channels(io.get_executor());
    // Each moved-out receiver lives only until the closing brace of its block, so the consumer is
    // gone before dispatch starts.
    switch (c.gone) {
      case 0: {
        auto gone = std::move(receivers.depth);
      } break;
      case 1: {
        auto gone = std::move(receivers.trade);
      } break;
      case 2: {
        auto gone = std::move(receivers.rt_volume);
      } break;
      default: {
        auto gone = std::move(receivers.contract_info);
      } break;
    }
    EXPECT_EQ(run(io, dispatch_message(c.message, senders)), c.consumer_gone);
  }
}

// A depth consumer that leaves in the middle of a snapshot ends the
// snapshot: dispatch returns instead of waiting for room that never comes.
TEST(DispatchConsumerGone, SnapshotStopsAtTheFirstUndeliverableEvent) {
  boost::asio::io_context io;
  // Room for one event makes the second bid wait, which is the point where the consumer leaves.
  // The other receivers stay in scope, so depth is the only one gone.
  auto [depth_tx, depth_rx] = make_channel<DepthEvent>(io.get_executor(), 1);
  auto [trade_tx, trade_rx] = make_channel<TradeEvent>(io.get_executor(), 1);
  auto [volume_tx, volume_rx] = make_channel<RtVolumeEvent>(io.get_executor(), 1);
  auto [info_tx, info_rx] = make_channel<ContractInfoEvent>(io.get_executor(), 1);
  FeedSenders senders{std::move(depth_tx), std::move(trade_tx), std::move(volume_tx),
                      std::move(info_tx)};
  SnapshotMessage snapshot{
      "AAPL", {{1, "bid", 1.0, 1, ""}, {2, "bid", 2.0, 2, ""}}, {{3, "ask", 3.0, 3, ""}}};

  auto pending = spawn(io, dispatch_message(std::move(snapshot), senders));
  run_ready(io);
  ASSERT_FALSE(pending->done());  // the first entry fills the channel

  { auto gone = std::move(depth_rx); }
  ASSERT_TRUE(run_until_done(io, *pending));
  // The early end still reports false: losing the depth consumer stops the transport for a plain
  // depth message, not for a snapshot.
  EXPECT_EQ(pending->value, false);
}

}  // namespace
}  // namespace depthpane::feed

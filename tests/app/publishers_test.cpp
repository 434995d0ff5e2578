/*
 * Feeds events into the channels of the depth, trade, volume and company tasks and checks what
 * they send to the page, store in the state and log. Trades and company details go out as they
 * arrive, while book changes gather until a tick, which the test makes through a manual clock. The
 * tasks run on pool threads, so a test must wait before it looks: for a settled clock after a
 * tick, for an expected event, or for a stored value. The last tests cover the ways the tasks end:
 * the senders gone, a shutdown signal, and cancellation.
 */
#include "app/publishers.hpp"

#include <gtest/gtest.h>
#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_future.hpp>
#include <optional>

#include "app/app_state.hpp"
#include "app/commands.hpp"
#include "feed/feed_channels.hpp"
#include "log_capture.hpp"
#include "manual_ticks.hpp"
#include "page_protocol/history_payloads.hpp"
#include "recording_shell.hpp"
#include "run_command.hpp"
#include "wait.hpp"

namespace depthpane::app {
namespace {

namespace asio = boost::asio;
using feed::DepthEvent;
using feed::DepthOperation;
using feed::Side;
using testing::events_named;

// The arguments come in the order that reads best in a test; `DepthEvent` itself takes exchange,
// price and size first.
DepthEvent row(Side side, std::int32_t position, double price, std::int64_t size,
               std::string exchange = "NSDQ", DepthOperation operation = DepthOperation::Insert) {
  return DepthEvent{std::move(exchange), price, size, position, side, operation};
}

// The four publisher tasks of one connection, fed directly through their
// channels, with ticks that the test makes.
class Publishers : public ::testing::Test {
 protected:
  // No `connect` command is run, so the constructor does that work by hand: it marks the state as
  // connected to ABAT, makes the channels and spawns one task for each receiver, with a shutdown
  // subscription of its own. The display depth of 3 comes from the launch configuration, which is
  // not bound by the floor of `set_depth`.
  Publishers() {
    LaunchConfig config;
    config.depth = 3;
    config.ibkr_rows = 7;
    AppOptions options;
    // Read on pool threads when a column or an alert is stamped, while the test moves it; hence
    // the atomic.
    options.history.now_ms = [this] { return now_ms.load(); };
    state = AppState::create(pool.get_executor(), config, shell, options);
    state->symbol.set("ABAT");
    state->connected.set(true);
    auto [s, r] = feed::make_feed_channels(pool.get_executor());
    senders.emplace(std::move(s));
    auto ex = pool.get_executor();
    depth_task.emplace(runtime::TaskHandle::spawn(
        ex,
        depth_publisher(state, std::move(r.depth), shutdown.subscribe(ex), clock.factory()(ex))));
    trade_task.emplace(runtime::TaskHandle::spawn(
        ex, trade_publisher(shell, state->history, state->alerts, std::move(r.trade),
                            shutdown.subscribe(ex))));
    volume_task.emplace(runtime::TaskHandle::spawn(
        ex, volume_recorder(state, std::move(r.rt_volume), shutdown.subscribe(ex))));
    company_task.emplace(runtime::TaskHandle::spawn(
        ex, company_info_publisher(state, std::move(r.contract_info), shutdown.subscribe(ex))));
    // Each test begins with the depth publisher waiting and no tick owed, so the first tick a test
    // makes is the first one served.
    EXPECT_TRUE(clock.wait_settled());
  }

  // The tasks hold the pool's work, and `join` waits for it. With the senders gone every receiver
  // comes to its end, the tasks return and the join can finish. Both resets do nothing where a
  // test has already made them.
  ~Publishers() override {
    shutdown_sender.reset();
    senders.reset();
    pool.join();
  }

  // Sends as the transport does: waits for room rather than failing.
  template <class T>
  void send(feed::Sender<T>& sender, T value) {
    // Blocks the test until the channel has taken the value. That means queued, not handled: a
    // test still has to wait for the effect.
    ASSERT_TRUE(asio::co_spawn(pool, sender.send(std::move(value)), asio::use_future).get())
        << "the receiver is gone";
  }
  void send_depth(DepthEvent event) { send(senders->depth, std::move(event)); }

  // The payloads alone, of all updates since the start of the test.
  std::vector<testing::Json> depth_updates() {
    return events_named(shell->events.lines(), event_name::kDepthUpdate);
  }

  Result<Json> command(std::string name, Json args) {
    return testing::run_command(pool, state, std::move(name), std::move(args));
  }

  // Only polls; something else must have made the tasks end, or this gives up and returns false.
  bool all_ended() {
    return testing::eventually([&] {
      return depth_task->finished() && trade_task->finished() && volume_task->finished() &&
             company_task->finished();
    });
  }

  // Waits until the trade publisher has handled `count` trades in all.
  void wait_for_trades(std::size_t count) {
    // The count is the total since the test began, not since the last call. Needed before a tick
    // whose column must hold the trades, because trades and ticks are served by different tasks.
    ASSERT_TRUE(shell->events.wait_until([&](const std::vector<Json>& lines) {
      return events_named(lines, event_name::kTradeUpdate).size() == count;
    }));
  }

  std::atomic<std::int64_t> now_ms{1'700'000'000'000};
  // Declared before the pool and the tasks, so that the loggers are in place before the first task
  // runs and stay until the tasks are gone.
  testing::LogCapture logs;
  asio::thread_pool pool{2};
  std::shared_ptr<testing::RecordingShell> shell = std::make_shared<testing::RecordingShell>();
  // Declared before the tasks because a tick source takes itself off the clock's list when it is
  // destroyed, and so needs the clock to be alive.
  testing::ManualClock clock;
  std::shared_ptr<AppState> state;
  std::optional<runtime::ShutdownSender> shutdown_sender{false};
  // Valid only while `shutdown_sender` holds a value; a test that resets that one must not use
  // this name afterwards.
  runtime::ShutdownSender& shutdown = *shutdown_sender;
  std::optional<feed::FeedSenders> senders;
  std::optional<runtime::TaskHandle> depth_task, trade_task, volume_task, company_task;
};

// Two times 125 inserts and two times 125 updates make the 500 of `update_count`: it counts the
// events applied, not the rows that remain.
TEST_F(Publishers, EventsBetweenTwoTicksGiveOneUpdateCountingEveryEvent) {
  // 500 events: 250 rows on each side, inserted and then half of them
  // resized, all waiting in the channel when the tick falls.
  for (int i = 0; i < 125; ++i) {
    send_depth(row(Side::Bid, i, 10.00 - 0.01 * i, 100));
    send_depth(row(Side::Ask, i, 10.05 + 0.01 * i, 50));
  }
  // An update addresses its row by side and position and replaces the rest of it, so the expected
  // levels show ARCA with 300 and no trace of the 100 from NSDQ.
  for (int i = 0; i < 125; ++i) {
    send_depth(row(Side::Bid, i, 10.00 - 0.01 * i, 300, "ARCA", DepthOperation::Update));
    send_depth(row(Side::Ask, i, 10.05 + 0.01 * i, 100, "EDGX", DepthOperation::Update));
  }
  ASSERT_TRUE(clock.tick_and_settle());

  auto updates = depth_updates();
  ASSERT_EQ(updates.size(), 1u);
  const auto& update = updates[0];
  EXPECT_EQ(update["update_count"], 500);
  // Display depth 3: the three best levels of each side, best first.
  EXPECT_EQ(update["bids"].dump(),
            R"([{"price":10.0,"total_size":300,"exchanges":[["ARCA",300]]},)"
            R"({"price":9.99,"total_size":300,"exchanges":[["ARCA",300]]},)"
            R"({"price":9.98,"total_size":300,"exchanges":[["ARCA",300]]}])");
  EXPECT_EQ(update["asks"][0]["price"], 10.05);
  EXPECT_EQ(update["asks"].size(), 3u);
  EXPECT_EQ(update["best_bid"], 10.0);
  EXPECT_EQ(update["best_ask"], 10.05);
  // 10.05 has no exact binary form, so the difference is only close to 0.05.
  EXPECT_NEAR(update["spread"].get<double>(), 0.05, 1e-12);
  EXPECT_DOUBLE_EQ(update["pressure"].get<double>(), 3.0);  // 900 / 300
  // The first publication has no z value yet, and the page gets null rather than a zero.
  EXPECT_TRUE(update["pressure_z"].is_null());
  EXPECT_DOUBLE_EQ(update["cumulative_delta"].get<double>(), 0.5);  // (900-300)/1200
  EXPECT_EQ(update["upticks"], 0);
  EXPECT_EQ(update["downticks"], 0);
  EXPECT_EQ(update["total_volume"], 0.0);
  EXPECT_EQ(update["vwap"], 0.0);
}

// Covers both kinds of idleness: ticks over a book that never had an event, and ticks after a
// publication that already showed everything.
TEST_F(Publishers, IdleTicksPublishNothing) {
  for (int i = 0; i < 5; ++i)
    ASSERT_TRUE(clock.tick_and_settle());
  EXPECT_TRUE(depth_updates().empty());

  send_depth(row(Side::Bid, 0, 10.0, 100));
  ASSERT_TRUE(clock.tick_and_settle());
  for (int i = 0; i < 5; ++i)
    ASSERT_TRUE(clock.tick_and_settle());
  EXPECT_EQ(depth_updates().size(), 1u) << "nothing changed after the first publication";
}

// Fifteen levels are in the book while three are shown, so the wider view must come from rows
// already held, with no new event.
TEST_F(Publishers, SetDepthAloneRepublishesOnceAtTheNewDepth) {
  for (int i = 0; i < 15; ++i)
    send_depth(row(Side::Bid, i, 20.0 - i, 10));
  ASSERT_TRUE(clock.tick_and_settle());
  ASSERT_EQ(depth_updates().size(), 1u);
  EXPECT_EQ(depth_updates()[0]["bids"].size(), 3u);

  ASSERT_TRUE(command("set_depth", Json::parse(R"({"depth":12})")));
  // The first of these ticks uses up the request to republish; the other three must find nothing
  // to do.
  for (int i = 0; i < 4; ++i)
    ASSERT_TRUE(clock.tick_and_settle());
  auto updates = depth_updates();
  ASSERT_EQ(updates.size(), 2u);
  EXPECT_EQ(updates[1]["bids"].size(), 12u);
  EXPECT_EQ(updates[1]["update_count"], 15) << "no event came, the book is the same";
}

TEST_F(Publishers, TradesAreForwardedAtOnceAndBeforeTheNextUpdate) {
  send_depth(row(Side::Bid, 0, 10.0, 100));
  send(senders->trade, feed::TradeEvent{"09:30:00", "NSDQ", 10.01, 200});
  send(senders->trade, feed::TradeEvent{"09:30:01", "", 10.02, 5});
  // No tick yet: the trades arrive on their own.
  ASSERT_TRUE(shell->events.wait_until([](const std::vector<Json>& lines) {
    return events_named(lines, event_name::kTradeUpdate).size() == 2;
  }));
  // The row was sent before the trades, yet it still waits for a tick while they have already gone
  // out.
  EXPECT_TRUE(depth_updates().empty());
  auto trades = events_named(shell->events.lines(), event_name::kTradeUpdate);
  EXPECT_EQ(trades[0].dump(), R"({"time":"09:30:00","price":10.01,"size":200,"exchange":"NSDQ"})");
  EXPECT_EQ(trades[1].dump(), R"({"time":"09:30:01","price":10.02,"size":5,"exchange":""})");

  ASSERT_TRUE(clock.tick_and_settle());
  auto lines = shell->events.lines();
  // Two trades and one update, nothing else: the tick does not send the trades a second time.
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_TRUE(testing::is_event(lines[2], event_name::kDepthUpdate));
}

// A tick keeps a column of the history when the book changed or trades came,
// and sends it to the page only while the chart is shown.
TEST_F(Publishers, TicksWithAChangeKeepAHistoryColumn) {
  // Two exchanges at the same price make one level in the history: 100 and 50 give the 150 of the
  // column checked below.
  send_depth(row(Side::Bid, 0, 10.00, 100));
  send_depth(row(Side::Bid, 1, 10.00, 50, "ARCA"));
  send_depth(row(Side::Ask, 0, 10.05, 70));
  send(senders->trade, feed::TradeEvent{"t", "NSDQ", 10.05, 10});
  send(senders->trade, feed::TradeEvent{"t", "NSDQ", 10.04, 20});
  wait_for_trades(2);
  ASSERT_TRUE(clock.tick_and_settle());  // book and trades: a column, not sent
  // The clock moves by 100 before each later tick, so the five ticks fall at 0, 100, 200, 300 and
  // 400 ms after the start. Those that keep a column are 0, 200 and 400, and the times below tell
  // which ones they were.
  now_ms += 100;
  ASSERT_TRUE(clock.tick_and_settle());  // nothing new: no column
  now_ms += 100;
  send(senders->trade, feed::TradeEvent{"t", "NSDQ", 10.04, 30});
  wait_for_trades(3);
  ASSERT_TRUE(clock.tick_and_settle());  // a trade alone: a column
  now_ms += 100;
  ASSERT_TRUE(command("set_depth", {{"depth", 12}}));
  ASSERT_TRUE(clock.tick_and_settle());  // a new depth alone: an update, no column
  EXPECT_TRUE(events_named(shell->events.lines(), event_name::kHistoryColumn).empty());

  // Set directly in the state. It affects only what is sent from now on: the two columns kept
  // earlier are not sent afterwards.
  state->chart_visible.set(true);
  now_ms += 100;
  // Removes the only ask, so the column has an empty ask side and a null best ask instead of the
  // last known price. Its trades are empty too, since the columns before took them.
  send_depth(row(Side::Ask, 0, 10.05, 0, "NSDQ", DepthOperation::Delete));
  ASSERT_TRUE(clock.tick_and_settle());

  const auto sent = events_named(shell->events.lines(), event_name::kHistoryColumn);
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].dump(),
            R"({"time_ms":1700000000400,"bids":[[10.0,150]],"asks":[],"best_bid":10.0,)"
            R"("best_ask":null,"trades":[],"total_volume":0.0,"vwap":0.0,"luld":null})");

  const auto kept = state->history->query(std::nullopt, std::nullopt, 100);
  ASSERT_TRUE(kept.kept);
  EXPECT_EQ(kept.kept->first_ms, 1'700'000'000'000);
  std::vector<std::int64_t> times;
  for (const auto& column : kept.columns)
    times.push_back(column.time_ms);
  EXPECT_EQ(times,
            (std::vector<std::int64_t>{1'700'000'000'000, 1'700'000'000'200, 1'700'000'000'400}));
  ASSERT_EQ(kept.columns[0].trades.size(), 2u);
  // The first trade has no earlier price to compare with and counts as flat; the second, 10.04
  // after 10.05, is down.
  EXPECT_EQ(kept.columns[0].trades[0].trade_class, history::TradeClass::flat);
  EXPECT_EQ(kept.columns[0].trades[1].trade_class, history::TradeClass::down);
  ASSERT_EQ(kept.columns[1].trades.size(), 1u);
  // Compared with the 10.04 of the previous column: the last price outlives the column it was
  // traded in.
  EXPECT_EQ(kept.columns[1].trades[0].trade_class, history::TradeClass::flat);
  EXPECT_EQ(kept.columns[1].trades[0].size, 30);
  // The history keeps prices as whole ten-thousandths, so 10.05 is 100500.
  EXPECT_EQ(kept.columns[0].asks, (std::vector<history::LevelSize>{{100'500, 70}}));
}

TEST_F(Publishers, AlertsFollowTheTradeOrTheBookThatSetThemOff) {
  state->alerts->set_rules(
      {{.kind = AlertRule::Kind::print, .symbol = std::nullopt, .size = 500},
       {.kind = AlertRule::Kind::resting, .symbol = std::nullopt, .size = 1000, .levels = 2}});
  // The fixture names the symbol in the state only; the alert watch has to be told separately, as
  // the alert texts begin with it.
  state->alerts->restart("ABAT");
  send(senders->trade, feed::TradeEvent{"10:00:00", "NSDQ", 10.01, 100});
  send(senders->trade, feed::TradeEvent{"10:00:01", "ARCA", 10.02, 700});
  // Trades and book are handled by different tasks, so the trades are waited for before any row is
  // sent; otherwise the order checked below would depend on the threads.
  wait_for_trades(2);
  send_depth(row(Side::Bid, 0, 10.00, 200));
  send_depth(row(Side::Bid, 1, 9.99, 1500));
  ASSERT_TRUE(clock.tick_and_settle());
  // A small row changes the book and so forces another publication, in which the 1500 is seen
  // again. The alert must not repeat, because its condition never stopped holding.
  send_depth(row(Side::Bid, 2, 9.98, 100));
  ASSERT_TRUE(clock.tick_and_settle());  // still there: no second alert

  // Feed status lines are left out, since only the order of trades, books and alerts matters here.
  // An alert has to come after the event it is about, so the page already shows what it refers to.
  std::vector<std::string> order;
  for (const auto& line : shell->events.lines())
    if (line["event"] != event_name::kFeedStatus)
      order.push_back(line["event"].get<std::string>() +
                      (line["event"] == event_name::kAlert
                           ? ": " + line["payload"]["text"].get<std::string>()
                           : ""));
  EXPECT_EQ(order, (std::vector<std::string>{
                       "trade-update", "trade-update", "alert: ABAT print of 700 at 10.02 on ARCA",
                       "depth-update",
                       "alert: ABAT 1500 resting on the bid at 9.99, within 2 levels of the top",
                       "depth-update"}));
  const auto alerts = events_named(shell->events.lines(), event_name::kAlert);
  ASSERT_EQ(alerts.size(), 2u);
  EXPECT_EQ(alerts[0]["time_ms"], now_ms.load());
  EXPECT_EQ(alerts[0]["kind"], "print");
  EXPECT_EQ(alerts[1]["kind"], "resting");
  EXPECT_EQ(alerts[1]["symbol"], "ABAT");
}

// The first number is the volume, the second the average price. The second event brings -3.0 as
// its price, which is passed over while its volume of 250000 is stored, so the 101.5 from the
// first event stays.
TEST_F(Publishers, VolumeIsStoredAndShownWithTheNextUpdateOnly) {
  send(senders->rt_volume, feed::RtVolumeEvent{0.0, 101.5});
  ASSERT_TRUE(testing::eventually([&] { return state->vwap.get() == 101.5; }));
  EXPECT_EQ(state->total_volume.get(), 0.0);
  send(senders->rt_volume, feed::RtVolumeEvent{250000.0, -3.0});
  ASSERT_TRUE(testing::eventually([&] { return state->total_volume.get() == 250000.0; }));
  EXPECT_EQ(state->vwap.get(), 101.5);

  // Ticking with only a volume stored shows that it does not count as a change; the next book
  // event then carries it along.
  ASSERT_TRUE(clock.tick_and_settle());
  EXPECT_TRUE(depth_updates().empty()) << "volume alone does not publish";

  // Position 1 of an empty side: the event still counts as a change and gives an update.
  send_depth(row(Side::Ask, 1, 101.0, 10));
  ASSERT_TRUE(clock.tick_and_settle());
  ASSERT_EQ(depth_updates().size(), 1u);
  EXPECT_EQ(depth_updates()[0]["total_volume"], 250000.0);
  EXPECT_EQ(depth_updates()[0]["vwap"], 101.5);
}

// Nothing is merged or dropped between two events: the page gets both, in order, while the state
// keeps only the last.
TEST_F(Publishers, CompanyInfoIsStoredAndForwardedEachTime) {
  send(senders->contract_info, feed::ContractInfoEvent{"First Name", "Tech", "Software"});
  send(senders->contract_info, feed::ContractInfoEvent{"Second Name", "Energy", "Oil"});
  ASSERT_TRUE(shell->events.wait_until([](const std::vector<Json>& lines) {
    return events_named(lines, event_name::kCompanyInfo).size() == 2;
  }));
  auto infos = events_named(shell->events.lines(), event_name::kCompanyInfo);
  EXPECT_EQ(infos[0].dump(),
            R"({"long_name":"First Name","industry":"Tech","category":"Software"})");
  EXPECT_EQ(infos[1].dump(), R"({"long_name":"Second Name","industry":"Energy","category":"Oil"})");
  EXPECT_EQ(state->company_info.get(), (CompanyInfoPayload{"Second Name", "Energy", "Oil"}));
}

// All four tasks end when their channels close, but only the depth publisher tells the page, so
// one lost connection gives one status. No tick is made here: the end of the channel wakes the
// publisher by itself.
TEST_F(Publishers, TheTransportEndingIsReportedOnceByTheDepthPublisher) {
  send_depth(row(Side::Bid, 0, 10.0, 100));
  senders.reset();  // the transport is gone
  ASSERT_TRUE(all_ended());

  auto lines = shell->events.lines();
  auto statuses = events_named(lines, event_name::kConnectionStatus);
  ASSERT_EQ(statuses.size(), 1u);
  // The status still names the symbol, so the page can say which connection was lost.
  EXPECT_EQ(statuses[0].dump(), R"({"connected":false,"symbol":"ABAT","ibkr_rows":7})");
  EXPECT_FALSE(state->connected.get());
  EXPECT_EQ(state->book.lock()->update_count(), 1u) << "the waiting event was applied first";
  EXPECT_EQ(logs.count("WS depth stream ended"), 1u);
  EXPECT_EQ(logs.count("Background task failed"), 0u);
}

// A shutdown is asked for from inside, so no status is sent and `connected` stays as it was;
// whoever asked reports it. The waiting row is not published either, unlike a normal end, where it
// is at least applied to the book.
TEST_F(Publishers, ShutdownEndsAllFourSilently) {
  send_depth(row(Side::Bid, 0, 10.0, 100));
  shutdown.send(true);
  ASSERT_TRUE(all_ended());
  EXPECT_TRUE(shell->events.lines().empty());
  EXPECT_TRUE(state->connected.get());
  EXPECT_EQ(logs.count("WS depth background task shutting down"), 1u);
  EXPECT_EQ(logs.count("WS depth stream ended"), 0u);
}

// Only the value true ends the tasks. A false, or the sender disappearing without having sent
// true, leaves them at work.
TEST_F(Publishers, ShutdownToFalseAndAGoneSenderChangeNothing) {
  shutdown.send(false);
  send_depth(row(Side::Bid, 0, 10.0, 100));
  ASSERT_TRUE(clock.tick_and_settle());
  shutdown_sender.reset();
  // Sent after the shutdown sender is gone, to show that the depth and trade tasks still read
  // their channels. The count of 2 continues from the first row: the book was not started again.
  send_depth(row(Side::Bid, 1, 9.0, 100));
  send(senders->trade, feed::TradeEvent{"t", "", 1.0, 1});
  ASSERT_TRUE(clock.tick_and_settle());
  auto updates = depth_updates();
  ASSERT_EQ(updates.size(), 2u);
  EXPECT_EQ(updates[1]["update_count"], 2);
  ASSERT_TRUE(shell->events.wait_until([](const std::vector<Json>& lines) {
    return events_named(lines, event_name::kTradeUpdate).size() == 1;
  }));
  EXPECT_FALSE(depth_task->finished());
}

// The tasks are cancelled one after the other, each awaited before the next, and `get` holds the
// test until the last has ended; the references captured by the coroutine therefore stay valid.
TEST_F(Publishers, CancellationEndsEveryTaskQuietly) {
  send_depth(row(Side::Bid, 0, 10.0, 100));
  asio::co_spawn(
      pool,
      [&]() -> asio::awaitable<void> {
        co_await depth_task->cancel_and_wait();
        co_await trade_task->cancel_and_wait();
        co_await volume_task->cancel_and_wait();
        co_await company_task->cancel_and_wait();
      },
      asio::use_future)
      .get();
  EXPECT_TRUE(shell->events.lines().empty());
  // A cancelled task must not be logged as failed; the captured log is printed if one was.
  EXPECT_EQ(logs.count("Background task failed"), 0u) << logs.all();
}

}  // namespace
}  // namespace depthpane::app

// The replay's player driven by hand, with a clock of the test's own: a time
// of the recording reached by playing, by seeking forward and by seeking back
// must leave the same book, statistics, volume and history; pause holds,
// step applies one message, and a damaged file plays up to its damage.

#include "app/replay_player.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <boost/asio/io_context.hpp>
#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "history/history_column.hpp"
#include "history/history_store.hpp"
#include "log_capture.hpp"
#include "recording_files.hpp"
#include "recording_shell.hpp"
#include "relay/synthetic_recording.hpp"

namespace depthpane::testing {
namespace {

using namespace std::chrono_literals;
using app::ReplayPlayer;
using app::ReplayRequest;
using Clock = ReplayPlayer::Clock;
using Kind = ReplayRequest::Kind;

// 70 s of a busy market with a 3 s pause from 40 s on: the index's
// checkpoints fall about every 25 s (a full segment of history columns).
constexpr std::uint64_t kLengthMs = 70000;
constexpr std::uint64_t kGapStartMs = 40000;
constexpr std::uint64_t kGapEndMs = 43000;

relay::SyntheticRecordingOptions market_with_a_gap() {
  return {.messages_per_second = 200,
          .length = std::chrono::milliseconds(kLengthMs),
          .band_interval = 2s,
          .gap_at = std::chrono::milliseconds(kGapStartMs),
          .gap_length = std::chrono::milliseconds(kGapEndMs - kGapStartMs)};
}

// Whether a seek may go on from the index's checkpoints, or finds none yet
// (read from the start or on from where it stands).
enum class Index { read_through, not_yet };

// What a time of the recording must look the same in, however reached.
struct Standing {
  std::string book;
  std::string stats;
  double total_volume = 0;
  double vwap = 0;
  std::optional<history::TimeSpan> history_span;
  std::vector<history::HistoryColumn> history;
  std::uint64_t position_ms = 0;
  bool operator==(const Standing&) const = default;
};

void PrintTo(const Standing& s, std::ostream* out) {
  *out << "position " << s.position_ms << " ms, book " << s.book.substr(0, 200) << "..., stats "
       << s.stats << ", volume " << s.total_volume << ", history " << s.history.size()
       << " columns";
}

// A player over one file, its events in a recording shell, never run on an
// event loop: the test calls it as the replay's task would.
class Replayer {
 public:
  explicit Replayer(const std::filesystem::path& path, Index index = Index::not_yet) {
    app::LaunchConfig config;
    config.replay = path.string();
    config.depth = 20;
    app::AppOptions options;
    options.replay.release_interval = Clock::duration::zero();
    state_ = app::AppState::create(io_.get_executor(), config, shell_, options);
    auto facts = app::read_recording_facts(path);
    EXPECT_TRUE(facts) << facts.error();
    player_ = std::make_unique<ReplayPlayer>(state_, state_->replay_output(), std::move(*facts),
                                             options.replay);
    EXPECT_TRUE(player_->open(now_));
    // The index is read by a task of the runtime: here, only when asked.
    if (index == Index::read_through)
      io_.run();
  }

  void ask(Kind kind, std::uint64_t position_ms = 0, double speed = 1.0) {
    player_->handle({.kind = kind, .speed = speed, .position_ms = position_ms}, now_);
  }

  // Plays at real speed from where it stands to `target_ms`, the clock
  // moving in uneven steps, and pauses there.
  void play_to(std::uint64_t target_ms) {
    const auto from = std::chrono::milliseconds(player_->status().position_ms);
    const auto start = now_;
    ask(Kind::play);
    const auto end = start + (std::chrono::milliseconds(target_ms) - from);
    player_->run(now_);
    for (auto step = 37ms; now_ < end; step = step == 37ms ? 113ms : 37ms) {
      now_ = std::min(now_ + step, end);
      player_->run(now_);
    }
    ask(Kind::pause);
  }

  void run_until_ended() {
    for (int turns = 0; !player_->status().ended && turns < 100000; ++turns) {
      now_ += 1ms;
      player_->run(now_);
    }
  }

  Standing standing() {
    Standing s;
    {
      auto book = state_->book.lock();
      app::DepthUpdatePayload levels;
      levels.bids = book->aggregate_levels(feed::Side::Bid, 1000);
      levels.asks = book->aggregate_levels(feed::Side::Ask, 1000);
      levels.update_count = book->update_count();
      s.book = app::to_json_text(levels);
    }
    {
      auto stats = state_->stats.lock();
      app::Json figures;
      figures["pressure"] = stats->pressure_history();
      figures["imbalance"] = stats->imbalance_window();
      figures["delta"] = stats->cumulative_delta();
      figures["ticks"] = stats->tick_window();
      s.stats = figures.dump();
    }
    s.total_volume = state_->total_volume.get();
    s.vwap = state_->vwap.get();
    auto answer = state_->history->query(std::nullopt, std::nullopt, 100000);
    s.history_span = answer.kept;
    s.history = std::move(answer.columns);
    s.position_ms = player_->status().position_ms;
    return s;
  }

  app::ReplayStatusPayload status() const { return player_->status(); }
  void set_depth(std::uint64_t depth) { state_->depth.set(depth); }
  app::AppState& state() { return *state_; }
  const app::ReplayIndex& index() const { return player_->index(); }
  std::vector<Json> events() const { return shell_->events.lines(); }

 private:
  boost::asio::io_context io_;
  std::shared_ptr<RecordingShell> shell_ = std::make_shared<RecordingShell>();
  std::shared_ptr<app::AppState> state_;
  std::unique_ptr<ReplayPlayer> player_;
  Clock::time_point now_ = Clock::time_point(1h);
};

class ReplayPlayerTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    folder_ = std::make_unique<ScratchFolder>();
    path_ = folder_->file("gap.dprec");
    auto made = relay::write_synthetic_recording(path_, market_with_a_gap());
    ASSERT_TRUE(made) << made.error();
  }
  static void TearDownTestSuite() { folder_.reset(); }

  static inline std::unique_ptr<ScratchFolder> folder_;
  static inline std::filesystem::path path_;
};

// A time of the recording to reach by playing and by seeking.
struct SeekTarget {
  const char* name;
  std::uint64_t target_ms;
};

void PrintTo(const SeekTarget& target, std::ostream* out) {
  *out << target.name << " (" << target.target_ms << " ms)";
}

class SeekTargets : public ReplayPlayerTest, public ::testing::WithParamInterface<SeekTarget> {};

TEST_P(SeekTargets, ATimeReachedByPlayingOrSeekingEitherWayLooksTheSame) {
  const std::uint64_t target_ms = GetParam().target_ms;
  Replayer played(path_);
  played.play_to(target_ms);
  const Standing expected = played.standing();
  EXPECT_EQ(expected.position_ms, target_ms);

  for (auto index : {Index::read_through, Index::not_yet}) {
    SCOPED_TRACE(index == Index::read_through ? "from the index" : "without an index");
    Replayer sought(path_, index);
    Replayer sought_back(path_, index);
    sought_back.ask(Kind::seek, kLengthMs);
    LogCapture logs;
    sought.ask(Kind::seek, target_ms);
    sought_back.ask(Kind::seek, target_ms);
    EXPECT_EQ(sought.standing(), expected);
    EXPECT_EQ(sought_back.standing(), expected);

    // Read from the last checkpoint before the target, or from the start
    // going back without one; on from where it stood going forward.
    std::uint64_t from_ms = 0;
    if (index == Index::read_through)
      from_ms = sought.index().latest_at(target_ms * 1'000'000)->position_ns() / 1'000'000;
    const auto reads = logs.texts_of(log::kAppTarget, spdlog::level::debug);
    const std::string line =
        fmt::format("Replay: seek to {} ms, read from {} ms", target_ms, from_ms);
    EXPECT_EQ(std::count(reads.begin(), reads.end(), line), 2)
        << fmt::format("{}", fmt::join(reads, "\n"));
  }
}

INSTANTIATE_TEST_SUITE_P(Recording, SeekTargets,
                         ::testing::Values(SeekTarget{"the start", 0},
                                           SeekTarget{"the middle of the market", 5030},
                                           SeekTarget{"just after the first checkpoint", 25700},
                                           SeekTarget{"just before the pause", kGapStartMs - 1},
                                           SeekTarget{"within the pause", kGapStartMs + 1500},
                                           SeekTarget{"just after the pause", kGapEndMs + 1},
                                           SeekTarget{"beyond the last checkpoint", 60010},
                                           SeekTarget{"the end", kLengthMs}));

TEST_F(ReplayPlayerTest, TheIndexHasCheckpointsAtEachFullSegmentOfHistory) {
  Replayer replayer(path_, Index::read_through);
  const auto& index = replayer.index();
  ASSERT_TRUE(index.complete());
  // One after the first message, then one at each 256 columns (25.6 s of
  // this market, a column at every tick, the pause longer by its 3 s).
  EXPECT_EQ(index.checkpoint_count(), 3u);
  const auto second = index.latest_at(30'000'000'000);
  ASSERT_TRUE(second);
  EXPECT_NEAR(static_cast<double>(second->position_ns()), 25.6e9, 0.2e9);
  EXPECT_EQ(index.latest_at(second->position_ns() - 1)->position_ns(),
            index.latest_at(0)->position_ns());
}

TEST_F(ReplayPlayerTest, PlayingToTheEndMatchesSeekingThereAndStops) {
  Replayer played(path_);
  played.ask(Kind::set_speed, 0, 0.0);
  played.ask(Kind::play);
  played.run_until_ended();
  Replayer sought(path_);
  sought.ask(Kind::seek, 1'000'000);  // beyond the end: the end

  EXPECT_TRUE(played.status().ended);
  EXPECT_FALSE(played.status().playing);
  EXPECT_TRUE(sought.status().ended);
  EXPECT_EQ(sought.standing(), played.standing());
  EXPECT_GT(played.standing().history.size(), 100u);
}

TEST_F(ReplayPlayerTest, PauseHoldsTheBookAndStepAppliesOneMessage) {
  Replayer replayer(path_);
  replayer.play_to(3000);
  const Standing paused = replayer.standing();
  replayer.play_to(3000);  // a play of no length: the clock moves, the book does not
  EXPECT_EQ(replayer.standing(), paused);

  const auto count = [](const Standing& s) { return Json::parse(s.book)["update_count"]; };
  const auto events_before = replayer.events().size();
  replayer.ask(Kind::step);
  const Standing stepped = replayer.standing();
  EXPECT_FALSE(replayer.status().playing);
  EXPECT_GE(stepped.position_ms, paused.position_ms);
  // The market's steps here are depth changes or trade bursts: one message
  // moves the book by at most one update.
  EXPECT_LE(count(stepped).get<int>() - count(paused).get<int>(), 1);
  const auto events = replayer.events();
  const auto statuses =
      std::count_if(events.begin() + static_cast<std::ptrdiff_t>(events_before), events.end(),
                    [](const Json& e) { return e["event"] == "replay-status"; });
  EXPECT_EQ(statuses, 1);
}

TEST_F(ReplayPlayerTest, APausedReplayShowsTheBookAgainAtANewDepth) {
  Replayer replayer(path_);
  replayer.play_to(3000);
  const auto last_book = [&] {
    const auto events = replayer.events();
    for (auto e = events.rbegin(); e != events.rend(); ++e)
      if ((*e)["event"] == "depth-update")
        return (*e)["payload"];
    return Json();
  };
  const Standing paused = replayer.standing();
  ASSERT_GT(last_book()["bids"].size(), 10u);
  replayer.set_depth(10);
  replayer.ask(Kind::show_book);
  EXPECT_EQ(last_book()["bids"].size(), 10u);
  EXPECT_EQ(last_book()["asks"].size(), 10u);
  EXPECT_FALSE(replayer.status().playing);
  EXPECT_EQ(replayer.standing().stats, paused.stats);  // nothing was counted
}

TEST_F(ReplayPlayerTest, AlertsComeWhilePlayingButNotFromASpanJumpedOver) {
  Replayer replayer(path_);
  replayer.state().alerts->set_rules(
      {{.kind = app::AlertRule::Kind::print, .symbol = std::nullopt, .size = 1}});
  const auto alerts = [&] {
    return events_named(replayer.events(), app::event_name::kAlert).size();
  };
  replayer.ask(Kind::seek, 30000);
  EXPECT_EQ(alerts(), 0u);
  replayer.play_to(32000);
  EXPECT_GT(alerts(), 0u);
  const auto payload = events_named(replayer.events(), app::event_name::kAlert).back();
  EXPECT_EQ(payload["symbol"], "ABAT");
  // Stamped with the recording's own time.
  EXPECT_GE(payload["time_ms"].get<std::int64_t>(), replayer.status().start_ms + 30000);
  EXPECT_LE(payload["time_ms"].get<std::int64_t>(), replayer.status().start_ms + 32000);
}

TEST_F(ReplayPlayerTest, ADamagedRecordingPlaysToItsDamageAndSaysWhere) {
  const auto damaged = folder_->file("damaged.dprec");
  auto bytes = read_bytes(path_);
  write_bytes(damaged, bytes.substr(0, bytes.size() * 2 / 3));

  Replayer replayer(damaged);
  ASSERT_TRUE(replayer.status().damage);
  EXPECT_NE(replayer.status().damage->find("recording offset"), std::string::npos);
  replayer.ask(Kind::set_speed, 0, 0.0);
  replayer.ask(Kind::play);
  replayer.run_until_ended();
  EXPECT_TRUE(replayer.status().ended);
  EXPECT_GT(replayer.status().position_ms, 0u);
  EXPECT_LT(replayer.status().position_ms, kLengthMs);
  EXPECT_EQ(replayer.status().position_ms, replayer.status().duration_ms);
}

}  // namespace
}  // namespace depthpane::testing

// A session recorded through the real program and replayed by the relay:
// depthpane-headless --record against the relay simulator, then the
// recording served at full speed to a second depthpane-headless. Both must
// publish the same events and end with the same book, and the replay must
// hand over the recorded bytes unchanged. Runs with the real 100 ms
// publication tick (bounded waits, generous margins).

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "log_capture.hpp"
#include "recorded_session.hpp"
#include "recording_files.hpp"
#include "relay/replay_command.hpp"
#include "relay/replay_feed.hpp"
#include "relay/replay_symbol_watch.hpp"
#include "wait.hpp"

namespace depthpane::testing {
namespace {

using namespace std::chrono_literals;

constexpr const char* kKey = kRecordingKey;

// Runs depthpane-relay with these arguments; its output and exit status.
std::pair<std::string, int> run_relay_program(const std::string& arguments) {
  const std::string command = std::string("'") + DEPTHPANE_RELAY_PATH + "' " + arguments + " 2>&1";
  FILE* pipe = ::popen(command.c_str(), "r");
  if (pipe == nullptr)
    return {"popen failed", -1};
  std::string output;
  char chunk[4096];
  for (std::size_t n; (n = std::fread(chunk, 1, sizeof chunk, pipe)) > 0;)
    output.append(chunk, n);
  const int status = ::pclose(pipe);
  return {output, WIFEXITED(status) ? WEXITSTATUS(status) : -1};
}

// One recorded session for all tests: the relay requires the key, the
// client sends it, and records.
class RecordReplay : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    folder_ = std::make_unique<ScratchFolder>();
    recording_path_ = folder_->file("abat.dprec");
    relay::BackgroundRelay relay(recording_relay_options(relay::Endpoint::l2));
    ASSERT_TRUE(relay.start());

    auto arguments = client_arguments(relay.server(), "ABAT");
    arguments.insert(arguments.end(), {"--api-key", kKey, "--record", recording_path_.string()});
    HeadlessProcess client(arguments);
    ASSERT_TRUE(client.out.wait_until(session_complete, 30s)) << client.standard_error();
    recorded_ = std::make_unique<Published>(published(client));
    ASSERT_TRUE(exited_cleanly(client)) << client.standard_error();
  }

  static void TearDownTestSuite() {
    recorded_.reset();
    folder_.reset();
  }

  void SetUp() override {
    if (!recorded_)
      GTEST_SKIP() << "the recording session failed";
  }

  // A relay that replays `path` at full speed, with the symbol watch.
  struct Replay {
    std::unique_ptr<relay::BackgroundRelay> relay;
    std::unique_ptr<relay::ReplaySymbolWatch> watch;
  };
  static Replay start_replay(const std::filesystem::path& path) {
    relay::RelayOptions options;
    options.port = 0;
    auto prepared = relay::prepare_replay({.file = path.string(), .speed = "max"}, options);
    const auto* ready = std::get_if<relay::ReplayReady>(&prepared);
    EXPECT_TRUE(ready);
    Replay replay{std::make_unique<relay::BackgroundRelay>(std::move(options)), nullptr};
    EXPECT_TRUE(replay.relay->start());
    replay.watch = std::make_unique<relay::ReplaySymbolWatch>(replay.relay->server(),
                                                              ready ? ready->symbol : "");
    return replay;
  }

  static inline std::unique_ptr<ScratchFolder> folder_;
  static inline std::filesystem::path recording_path_;
  static inline std::unique_ptr<Published> recorded_;
};

TEST_F(RecordReplay, EveryMessageIsRecordedAndTheKeyNowhere) {
  auto recording = read_recording_file(recording_path_);
  ASSERT_TRUE(recording) << recording.error();
  EXPECT_EQ(recording->header.symbol, "ABAT");
  EXPECT_FALSE(recording->ended_early);
  // The market's messages and the three scripted ones; the bands.
  EXPECT_EQ(bytes_of(*recording, record::Source::l2).size(), kMarketMessages + 3u);
  EXPECT_EQ(bytes_of(*recording, record::Source::luld).size(), static_cast<std::size_t>(kBands));

  EXPECT_EQ(read_bytes(recording_path_).find(kKey), std::string::npos);
  for (const auto& record : recording->records)
    EXPECT_EQ(record.bytes.find(kKey), std::string::npos);
}

TEST_F(RecordReplay, AFullSpeedReplayPublishesWhatTheSessionPublished) {
  LogCapture logs;
  auto replay = start_replay(recording_path_);
  const auto replayed_path = folder_->file("replayed.dprec");
  auto arguments = client_arguments(replay.relay->server(), "ABAT");
  arguments.insert(arguments.end(), {"--record", replayed_path.string()});
  HeadlessProcess client(arguments);
  ASSERT_TRUE(client.out.wait_until(session_complete, 30s)) << client.standard_error();
  const Published replayed = published(client);
  ASSERT_TRUE(exited_cleanly(client)) << client.standard_error();

  EXPECT_EQ(replayed.events, recorded_->events);
  EXPECT_EQ(replayed.final_book, recorded_->final_book);
  EXPECT_NE(recorded_->final_book, "");
  // The replay handed over the recorded bytes, sequence numbers included.
  auto original = read_recording_file(recording_path_);
  auto copy = read_recording_file(replayed_path);
  ASSERT_TRUE(original && copy);
  for (auto source : {record::Source::l2, record::Source::luld})
    EXPECT_EQ(bytes_of(*copy, source), bytes_of(*original, source));
  EXPECT_EQ(logs.count("replaying the recording of"), 0u) << logs.all();
}

TEST_F(RecordReplay, TheViewerPlaysTheRecordingAsItWasPublishedLive) {
  HeadlessProcess viewer(viewer_replay_arguments(recording_path_));
  ASSERT_TRUE(replay_to_the_end(viewer)) << viewer.standard_error();
  EXPECT_TRUE(session_complete(viewer.out.lines()));
  const Published replayed = published(viewer);
  ASSERT_TRUE(exited_cleanly(viewer)) << viewer.standard_error();

  EXPECT_EQ(replayed.events, recorded_->events);
  EXPECT_EQ(replayed.final_book, recorded_->final_book);
}

TEST_F(RecordReplay, AnotherSymbolIsServedWithOneWarning) {
  LogCapture logs;
  auto replay = start_replay(recording_path_);
  HeadlessProcess client(client_arguments(replay.relay->server(), "MSFT"));
  ASSERT_TRUE(client.out.wait_until(session_complete, 30s)) << client.standard_error();
  // Both of the client's subscribes (L2 and LULD) have reached the relay.
  ASSERT_TRUE(replay.relay->server().wait_for_text_count(1, 10s, relay::Endpoint::luld));
  const std::string warning = "replaying the recording of ABAT to a subscriber of MSFT";
  EXPECT_TRUE(eventually([&] { return logs.count(warning) > 0; })) << logs.all();
  replay.watch.reset();  // looks at every subscribe received before it goes
  EXPECT_EQ(logs.count(warning), 1u) << logs.all();
  EXPECT_TRUE(exited_cleanly(client));
}

TEST_F(RecordReplay, ACutOffRecordingReplaysItsCompleteBlocks) {
  // The recording is one block or a few; cutting into the last one leaves
  // the ones before it.
  const std::string whole = read_bytes(recording_path_);
  const auto cut_path = folder_->file("cut.dprec");
  write_bytes(cut_path, whole.substr(0, whole.size() - 10));
  auto original = read_recording_file(recording_path_);
  auto cut = read_recording_file(cut_path);
  ASSERT_TRUE(original && cut);
  ASSERT_TRUE(cut->ended_early);
  ASSERT_LT(cut->records.size(), original->records.size());
  EXPECT_TRUE(std::equal(cut->records.begin(), cut->records.end(), original->records.begin(),
                         [](const auto& a, const auto& b) { return a.bytes == b.bytes; }));

  LogCapture logs;
  relay::RelayOptions options;
  auto prepared = relay::prepare_replay({.file = cut_path.string(), .speed = "max"}, options);
  ASSERT_TRUE(std::holds_alternative<relay::ReplayReady>(prepared));
  // What the connections of both endpoints will be sent, read as they read it.
  std::size_t sends = 0;
  for (auto endpoint : {relay::Endpoint::l2, relay::Endpoint::luld}) {
    const auto& steps = *options.scenario->script_for(endpoint, 0);
    const auto* replay = std::get_if<relay::step::Replay>(&steps.back());
    ASSERT_TRUE(replay);
    auto cursor = replay->feed->open();
    ASSERT_TRUE(cursor) << cursor.error();
    while (cursor->next())
      ++sends;
  }
  EXPECT_EQ(sends, cut->records.size());
  EXPECT_EQ(logs.count("ends early (" + *cut->ended_early + "); replaying the " +
                       std::to_string(cut->records.size()) + " messages before it"),
            1u)
      << logs.all();
}

TEST_F(RecordReplay, TheProgramSummarizesAndRefusesWhatItCannotRead) {
  auto [summary, status] =
      run_relay_program("--replay '" + recording_path_.string() + "' --summary");
  EXPECT_EQ(status, 0) << summary;
  for (const std::string& expected : std::vector<std::string>{
           "symbol: ABAT\n", "messages: " + std::to_string(kMarketMessages + 3 + kBands) + "\n",
           "  L2 snapshot: 1\n", "  L2 contract_info: 1\n", "  LULD Luld: 3\n",
           "largest sequence gap: none\n", "peak rate: "})
    EXPECT_NE(summary.find(expected), std::string::npos) << expected << "\n" << summary;

  std::string other_version = read_bytes(recording_path_);
  other_version[8] = 7;
  const auto other_path = folder_->file("v7.dprec");
  write_bytes(other_path, other_version);
  auto [refusal, refused] = run_relay_program("--replay '" + other_path.string() + "' --summary");
  EXPECT_EQ(refused, 2);
  EXPECT_NE(refusal.find("recording offset 8: recording format version 7 is not supported "
                         "(this build reads version 1)"),
            std::string::npos)
      << refusal;

  auto [speed, bad_speed] =
      run_relay_program("--replay '" + recording_path_.string() + "' --speed fast --port 0");
  EXPECT_EQ(bad_speed, 2);
  EXPECT_NE(speed.find("--speed takes a positive number or max, not \"fast\""), std::string::npos)
      << speed;
}

}  // namespace
}  // namespace depthpane::testing

// A recording as the relay replays it: the pace, the scripts per endpoint,
// and the summary.

#include <gtest/gtest.h>

#include <string>
#include <variant>
#include <vector>

#include "relay/replay_scenario.hpp"
#include "relay/replay_summary.hpp"

namespace depthpane::testing {
namespace {

using record::Record;
using record::Recording;
using record::Source;
using namespace std::chrono_literals;

constexpr std::uint64_t kMs = 1'000'000;

// What a script does, step by step, in a form that compares easily.
std::vector<std::string> describe(const std::vector<relay::Step>& steps) {
  std::vector<std::string> out;
  for (const auto& s : steps) {
    if (std::holds_alternative<relay::step::AwaitSubscribe>(s))
      out.push_back("subscribe");
    else if (const auto* delay = std::get_if<relay::step::Delay>(&s))
      out.push_back("wait " + std::to_string(delay->duration.count()));
    else if (const auto* binary = std::get_if<relay::step::SendBinary>(&s))
      out.push_back("binary " + binary->bytes);
    else if (const auto* text = std::get_if<relay::step::SendText>(&s))
      out.push_back("text " + text->text);
    else
      out.push_back("other");
  }
  return out;
}

Recording sample_recording() {
  Recording recording;
  recording.header.symbol = "ABAT";
  recording.records = {
      {Source::l2, 100 * kMs, "a"},
      {Source::l2, 101 * kMs + kMs / 2, "b"},
      {Source::luld, 105 * kMs, "band"},
      {Source::l2, 110 * kMs, "c"},
  };
  return recording;
}

TEST(ReplayScenario, PausesFollowTheRecordedTimesScaledByTheSpeed) {
  struct Case {
    std::string speed;
    std::vector<std::string> l2;
    std::vector<std::string> luld;
  };
  const std::vector<Case> cases = {
      {"1",
       {"subscribe", "binary a", "wait 1", "binary b", "wait 9", "binary c"},
       {"subscribe", "wait 5", "text band"}},
      {"2",
       {"subscribe", "binary a", "binary b", "wait 5", "binary c"},
       {"subscribe", "wait 2", "text band"}},
      {"0.5",
       {"subscribe", "binary a", "wait 3", "binary b", "wait 17", "binary c"},
       {"subscribe", "wait 10", "text band"}},
      {"max", {"subscribe", "binary a", "binary b", "binary c"}, {"subscribe", "text band"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE("speed " + c.speed);
    auto pace = relay::parse_replay_pace(c.speed);
    ASSERT_TRUE(pace) << pace.error();
    const auto scenario = relay::replay_scenario(sample_recording(), *pace, false);
    ASSERT_TRUE(scenario.validate());
    const auto* l2 = scenario.script_for(relay::Endpoint::l2, 0);
    const auto* luld = scenario.script_for(relay::Endpoint::luld, 0);
    ASSERT_TRUE(l2 && luld);
    EXPECT_EQ(describe(*l2), c.l2);
    EXPECT_EQ(describe(*luld), c.luld);
    // Later connections run the same script; QUIC only when asked for.
    EXPECT_EQ(scenario.script_for(relay::Endpoint::l2, 3), l2);
    EXPECT_EQ(scenario.script_for(relay::Endpoint::quic, 0), nullptr);
  }
}

TEST(ReplayScenario, QuicConnectionsGetTheL2Messages) {
  const auto scenario = relay::replay_scenario(sample_recording(), {}, true);
  ASSERT_TRUE(scenario.validate());
  const auto* quic = scenario.script_for(relay::Endpoint::quic, 0);
  ASSERT_TRUE(quic);
  EXPECT_EQ(describe(*quic),
            (std::vector<std::string>{"subscribe", "binary a", "binary b", "binary c"}));
}

TEST(ReplayScenario, SpeedTextIsAPositiveNumberOrMax) {
  for (const char* bad : {"0", "-1", "", "fast", "2x", "inf", "nan", "1e999"}) {
    auto pace = relay::parse_replay_pace(bad);
    ASSERT_FALSE(pace) << bad;
    EXPECT_EQ(pace.error(),
              std::string("--speed takes a positive number or max, not \"") + bad + "\"");
  }
  EXPECT_FALSE(relay::parse_replay_pace("max")->speed);
  EXPECT_EQ(relay::parse_replay_pace("4")->speed, 4.0);
}

TEST(ReplayScenario, DamagedTimesDoNotMakeEndlessOrNegativePauses) {
  Recording recording;
  recording.records = {{Source::l2, 50 * kMs, "a"},
                       {Source::l2, 10 * kMs, "b"},  // earlier than the first
                       {Source::l2, ~std::uint64_t{0}, "c"}};
  const auto scenario = relay::replay_scenario(recording, {.speed = 1e-300}, false);
  const auto steps = describe(*scenario.script_for(relay::Endpoint::l2, 0));
  EXPECT_EQ(steps, (std::vector<std::string>{"subscribe", "binary a", "binary b",
                                             "wait 100000000000", "binary c"}));
}

// A MessagePack map {"seq": seq, "type": type}.
std::string l2_message(std::uint8_t seq, const std::string& type) {
  std::string out = "\x82\xa3seq";
  out += static_cast<char>(seq);  // positive fixint
  out += "\xa4type";
  out += static_cast<char>(0xa0 | type.size());
  out += type;
  return out;
}

TEST(ReplaySummary, CountsKindsGapsAndThePeakSecond) {
  Recording recording;
  recording.header.symbol = "ABAT";
  recording.header.start_utc_ns = 1'765'000'000'123'000'000;  // 2025-12-06T05:46:40.123Z
  recording.records = {
      {Source::l2, 0, l2_message(1, "snapshot")},
      {Source::l2, 200 * kMs, l2_message(2, "depth")},
      {Source::l2, 900 * kMs, l2_message(5, "depth")},  // 2 missed
      {Source::luld, 950 * kMs, R"({"type":"Luld","data":{}})"},
      {Source::l2, 1500 * kMs, l2_message(6, "trade")},
      {Source::l2, 1600 * kMs, l2_message(3, "rt_volume")},  // back: no gap
      {Source::l2, 1700 * kMs, l2_message(9, "depth")},      // 5 missed
      {Source::l2, 1800 * kMs, "not msgpack \xc1"},
      {Source::luld, 2500 * kMs, "not json"},
  };
  recording.ended_early = "recording offset 999: block cut off (3 of 40 bytes present)";
  const auto summary = relay::summarize(recording);
  EXPECT_EQ(summary.symbol, "ABAT");
  EXPECT_EQ(summary.duration_ns, 2500 * kMs);
  EXPECT_EQ(summary.counts, (std::map<std::string, std::uint64_t>{{"L2 snapshot", 1},
                                                                  {"L2 depth", 3},
                                                                  {"L2 trade", 1},
                                                                  {"L2 rt_volume", 1},
                                                                  {"L2 (undecodable)", 1},
                                                                  {"LULD Luld", 1},
                                                                  {"LULD (other)", 1}}));
  ASSERT_TRUE(summary.largest_gap);
  EXPECT_EQ(summary.largest_gap->missed, 5u);
  EXPECT_EQ(summary.largest_gap->last, 3u);
  EXPECT_EQ(summary.largest_gap->got, 9u);
  // The second that ends at 1.8 s holds the six messages from 0.9 s on.
  EXPECT_EQ(summary.peak_per_second, 6u);

  EXPECT_EQ(relay::format_summary(summary),
            "symbol: ABAT\n"
            "started: 2025-12-06T05:46:40.123Z\n"
            "duration: 2.500 s\n"
            "messages: 9\n"
            "  L2 (undecodable): 1\n"
            "  L2 depth: 3\n"
            "  L2 rt_volume: 1\n"
            "  L2 snapshot: 1\n"
            "  L2 trade: 1\n"
            "  LULD (other): 1\n"
            "  LULD Luld: 1\n"
            "largest sequence gap: 5 missed (last=3, got=9)\n"
            "peak rate: 6 messages/s\n"
            "ends early: recording offset 999: block cut off (3 of 40 bytes present)\n");
}

TEST(ReplaySummary, AnEmptyRecordingHasNoGapAndNoRate) {
  Recording recording;
  recording.header.symbol = "ABAT";
  const auto summary = relay::summarize(recording);
  EXPECT_EQ(summary.duration_ns, 0u);
  EXPECT_TRUE(summary.counts.empty());
  EXPECT_FALSE(summary.largest_gap);
  EXPECT_EQ(summary.peak_per_second, 0u);
}

}  // namespace
}  // namespace depthpane::testing

// A recording as the relay replays it: the pace, the scripts per endpoint,
// the messages read from the file as they are sent, and the summary.

#include <gtest/gtest.h>

#include <limits>
#include <map>
#include <string>
#include <variant>
#include <vector>

#include "recording_files.hpp"
#include "relay/replay_feed.hpp"
#include "relay/replay_message_kind.hpp"
#include "relay/replay_scenario.hpp"
#include "relay/replay_summary.hpp"

namespace depthpane::testing {
namespace {

using record::Source;

constexpr std::uint64_t kMs = 1'000'000;

// The recording in a file of the test's own, one block per group of records.
class RecordingFile {
 public:
  // The tail is put after the last block as it stands, neither compressed nor given a header, so a
  // test can end the file in bytes that are no whole block. The size noted before it is the offset
  // at which a reader meets those bytes.
  RecordingFile(const std::vector<std::vector<Record>>& blocks, std::string tail = {},
                std::int64_t start_utc_ns = 0) {
    std::string file = file_header("ABAT", start_utc_ns);
    for (const auto& records : blocks)
      file += block_of(records);
    size_before_tail_ = file.size();
    write_bytes(path(), file + tail);
  }

  std::filesystem::path path() const { return folder_.file("session.dprec"); }
  std::size_t size_before_tail() const { return size_before_tail_; }

 private:
  // The folder goes when this object does, and the file with it, so path() is of use only while
  // the RecordingFile lives.
  ScratchFolder folder_;
  std::size_t size_before_tail_ = 0;
};

// What a cursor hands out, "due bytes" each.
std::vector<std::string> replayed(const std::filesystem::path& file, Source source,
                                  relay::ReplayPace pace) {
  // The feed is a temporary that is gone after this line, so the cursor has to work without it.
  auto cursor = relay::ReplayFeed(file, source, pace).open();
  EXPECT_TRUE(cursor) << cursor.error();
  std::vector<std::string> out;
  // A file that did not open has been reported above and gives an empty list here, instead of a
  // call on a cursor that is not there.
  while (cursor) {
    const auto message = cursor->next();
    if (!message)
      break;
    out.push_back(std::to_string(message->due.count()) + " " + std::string(message->bytes));
  }
  return out;
}

// The first message is at 100 ms, not at zero, so a due time that was not taken relative to the
// start would show. The 1.5 ms between "a" and "b" shows how fractions are rounded.
const std::vector<std::vector<Record>> kSample = {
    {{Source::l2, 100 * kMs, "a"}, {Source::l2, 101 * kMs + kMs / 2, "b"}},
    {{Source::luld, 105 * kMs, "band"}, {Source::l2, 110 * kMs, "c"}},
};

TEST(ReplayFeed, MessagesAreDueAtTheirRecordedTimesScaledByTheSpeed) {
  struct Case {
    std::string speed;
    std::vector<std::string> l2;
    std::vector<std::string> luld;
  };
  // Due times are whole milliseconds, rounded down: "b" comes 1.5 ms after the start, which is 1
  // at speed 1, 0.75 and so 0 at speed 2, and 3 at speed 0.5. The LULD message counts from the
  // first message of the recording, an L2 one at 100 ms, and not from the first of its own kind:
  // 105 - 100 = 5, and 2.5 becomes 2 at speed 2.
  const std::vector<Case> cases = {
      {"1", {"0 a", "1 b", "10 c"}, {"5 band"}},
      {"2", {"0 a", "0 b", "5 c"}, {"2 band"}},
      {"0.5", {"0 a", "3 b", "20 c"}, {"10 band"}},
      {"max", {"0 a", "0 b", "0 c"}, {"0 band"}},
  };
  const RecordingFile file(kSample);
  for (const auto& c : cases) {
    SCOPED_TRACE("speed " + c.speed);
    auto pace = relay::parse_replay_pace(c.speed);
    ASSERT_TRUE(pace) << pace.error();
    EXPECT_EQ(replayed(file.path(), Source::l2, *pace), c.l2);
    EXPECT_EQ(replayed(file.path(), Source::luld, *pace), c.luld);
  }
}

TEST(ReplayFeed, AFarTimeMakesALongButFinitePause) {
  const RecordingFile file(
      {{{Source::l2, 50 * kMs, "a"}, {Source::l2, record::kMaxReceiveNs, "far"}}});
  // Dividing by 1e-300 gives a pause far beyond what an integer count of milliseconds can hold.
  // The expected 100000000000 ms, a little over three years, is a ceiling and not the scaled time.
  EXPECT_EQ(replayed(file.path(), Source::l2, {.speed = 1e-300}),
            (std::vector<std::string>{"0 a", "100000000000 far"}));
}

TEST(ReplayFeed, AFileThatEndsEarlyIsServedUpToItsDamage) {
  const RecordingFile file(kSample, "DBLK and no more");
  // The default pace has no speed and acts like "max": the three messages are due at 0. The damage
  // after the last block takes none of them away.
  EXPECT_EQ(replayed(file.path(), Source::l2, {}), (std::vector<std::string>{"0 a", "0 b", "0 c"}));
}

TEST(ReplayScenario, EachEndpointWaitsForItsSubscribeAndReplaysItsKind) {
  const RecordingFile file(kSample);
  for (const bool with_quic : {false, true}) {
    SCOPED_TRACE(with_quic ? "with QUIC" : "without QUIC");
    const auto scenario = relay::replay_scenario(file.path(), {}, with_quic);
    ASSERT_TRUE(scenario.validate());
    // The QUIC endpoint carries L2 messages too, and has a script only when the scenario was asked
    // for it.
    std::map<relay::Endpoint, Source> kinds = {{relay::Endpoint::l2, Source::l2},
                                               {relay::Endpoint::luld, Source::luld}};
    if (with_quic)
      kinds[relay::Endpoint::quic] = Source::l2;
    else
      EXPECT_EQ(scenario.script_for(relay::Endpoint::quic, 0), nullptr);
    for (const auto& [endpoint, source] : kinds) {
      const auto* steps = scenario.script_for(endpoint, 0);
      ASSERT_TRUE(steps);
      ASSERT_EQ(steps->size(), 2u);
      EXPECT_TRUE(std::holds_alternative<relay::step::AwaitSubscribe>((*steps)[0]));
      const auto* replay = std::get_if<relay::step::Replay>(&(*steps)[1]);
      // The feed is checked together with the step, since the next line reads through it.
      ASSERT_TRUE(replay && replay->feed);
      EXPECT_EQ(replay->feed->source(), source);
      // Later connections run the same script.
      EXPECT_EQ(scenario.script_for(endpoint, 3), steps);
    }
  }
}

TEST(ReplayScenario, SpeedTextIsAPositiveNumberOrMax) {
  // "2x" starts with a good number, so the text has to be used up to its end. "inf" and "nan" are
  // spellings that the standard number parsers accept, so they need a refusal of their own, and
  // "1e999" is too large for a double.
  for (const char* bad : {"0", "-1", "", "fast", "2x", "inf", "nan", "1e999"}) {
    auto pace = relay::parse_replay_pace(bad);
    ASSERT_FALSE(pace) << bad;
    EXPECT_EQ(pace.error(),
              std::string("--speed takes a positive number or max, not \"") + bad + "\"");
  }
  // "max" is told apart by an absent speed, not by a very large one.
  EXPECT_FALSE(relay::parse_replay_pace("max")->speed);
  EXPECT_EQ(relay::parse_replay_pace("4")->speed, 4.0);
}

// A MessagePack map {"seq": seq, "type": type}.
std::string l2_message(std::uint8_t seq, const std::string& type) {
  // 0x82 opens a map of two entries and 0xa3 a string of three bytes; the sequence number always
  // comes before the type.
  std::string out = "\x82\xa3seq";
  // One byte holds 0 to 127 in this format. A larger seq would be read as some other MessagePack
  // type.
  out += static_cast<char>(seq);  // positive fixint
  out += "\xa4type";
  // The low five bits hold the length, so the type may have at most 31 bytes; a longer one would
  // spill into the bits that mark a string.
  out += static_cast<char>(0xa0 | type.size());
  out += type;
  return out;
}

TEST(ReplaySummary, CountsKindsGapsAndThePeakSecond) {
  // Spread over blocks, so that the one-second window crosses them.
  const RecordingFile file({{{Source::l2, 0, l2_message(1, "snapshot")},
                             {Source::l2, 200 * kMs, l2_message(2, "depth")},
                             {Source::l2, 900 * kMs, l2_message(5, "depth")}},  // 2 missed
                            {{Source::luld, 950 * kMs, R"({"type":"Luld","data":{}})"},
                             {Source::l2, 1500 * kMs, l2_message(6, "trade")},
                             {Source::l2, 1600 * kMs, l2_message(3, "rt_volume")}},  // back: no gap
                            {{Source::l2, 1700 * kMs, l2_message(9, "depth")},       // 5 missed
                             {Source::l2, 1800 * kMs, "not msgpack \xc1"},
                             {Source::luld, 2500 * kMs, "not json"}}},
                           std::string("DBLK\0\0\0", 7),
                           1'765'000'000'123'000'000);  // 2025-12-06T05:46:40.123Z
  // The cut-off tail does not make the summary fail. It only ends the reading, and its text is
  // kept for the last line of the output.
  const auto summary = relay::summarize(file.path());
  ASSERT_TRUE(summary) << summary.error();
  EXPECT_EQ(summary->symbol, "ABAT");
  // The last message sets the duration even though it is not valid JSON.
  EXPECT_EQ(summary->duration_ns, 2500 * kMs);
  EXPECT_EQ(summary->counts, (std::map<std::string, std::uint64_t>{{"L2 snapshot", 1},
                                                                   {"L2 depth", 3},
                                                                   {"L2 trade", 1},
                                                                   {"L2 rt_volume", 1},
                                                                   {"L2 (undecodable)", 1},
                                                                   {"LULD Luld", 1},
                                                                   {"LULD (other)", 1}}));
  ASSERT_TRUE(summary->largest_gap);
  // The gap is counted from the message just before, not from the highest number seen: after 6 the
  // stream goes back to 3, and 9 - 3 - 1 = 5 are missed. Counted from 6 it would be 2, the same as
  // the gap from 2 to 5.
  EXPECT_EQ(summary->largest_gap->missed, 5u);
  EXPECT_EQ(summary->largest_gap->last, 3u);
  EXPECT_EQ(summary->largest_gap->got, 9u);
  // The second that ends at 1.8 s holds the six messages from 0.9 s on.
  EXPECT_EQ(summary->peak_per_second, 6u);

  // The kinds come in the byte order of the map's keys, which puts "(" before the letters. The
  // damage is placed at the start of the block that is cut off, which is the size of the file
  // before its tail.
  EXPECT_EQ(relay::format_summary(*summary),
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
            "ends early: recording offset " +
                std::to_string(file.size_before_tail()) + ": block header cut off\n");
}

TEST(ReplaySummary, ThePeakSecondCountsEveryMessageWithinOneSecond) {
  struct Case {
    std::string name;
    std::vector<std::uint64_t> times_ms;
    std::uint64_t peak;
  };
  // In the last case 3000, 3100, 3200 and 3999 lie within one second. 4100 is more than a second
  // after 3000, so the five messages never count together, and the long pause after 0 must not
  // leave that first one in the window.
  const std::vector<Case> cases = {
      {"one message", {0}, 1},
      {"all at once", {5, 5, 5, 5}, 4},
      // A message exactly one second after another is in a second of its own.
      {"one second apart", {0, 1000, 2000}, 1},
      {"just under a second apart", {0, 999, 1998}, 2},
      {"a burst after a quiet start", {0, 3000, 3100, 3200, 3999, 4100}, 4},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // One message per block: the trailing reader crosses blocks all the time.
    std::vector<std::vector<Record>> blocks;
    for (const auto ms : c.times_ms)
      blocks.push_back({{Source::l2, ms * kMs, l2_message(1, "depth")}});
    const RecordingFile file(blocks);
    const auto summary = relay::summarize(file.path());
    ASSERT_TRUE(summary) << summary.error();
    EXPECT_EQ(summary->peak_per_second, c.peak);
  }
}

TEST(ReplaySummary, TimesAndDurationsNeverWrap) {
  struct Case {
    std::string name;
    std::int64_t start_utc_ns;
    std::vector<std::vector<Record>> blocks;
    std::string started;
    std::string duration;
    std::uint64_t messages;
    bool ends_early;
  };
  // Start times are rounded down to the millisecond, also before 1970: -1 ns belongs to
  // 23:59:59.999 of the day before, where rounding towards zero would give the epoch itself. The
  // earliest start is the smallest 64-bit count of nanoseconds, which cannot be negated without
  // overflow. The all-ones receive time ends the reading at its block, which leaves one message
  // and a duration of zero.
  const std::vector<Case> cases = {
      {"the epoch", 0, {}, "1970-01-01T00:00:00.000Z", "0.000", 0, false},
      {"a nanosecond before the epoch", -1, {}, "1969-12-31T23:59:59.999Z", "0.000", 0, false},
      {"the earliest start there is",
       std::numeric_limits<std::int64_t>::min(),
       {},
       "1677-09-21T00:12:43.145Z",
       "0.000",
       0,
       false},
      // The reader stops at the block that goes back; the duration is that
      // of the messages before it.
      {"times that go back",
       0,
       {{{Source::l2, 0, "a"}, {Source::l2, 2000 * kMs, "b"}}, {{Source::l2, 1000 * kMs, "c"}}},
       "1970-01-01T00:00:00.000Z",
       "2.000",
       2,
       true},
      {"a time below zero read as unsigned",
       0,
       {{{Source::l2, 0, "a"}}, {{Source::l2, ~std::uint64_t{0}, "b"}}},
       "1970-01-01T00:00:00.000Z",
       "0.000",
       1,
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const RecordingFile file(c.blocks, {}, c.start_utc_ns);
    const auto summary = relay::summarize(file.path());
    ASSERT_TRUE(summary) << summary.error();
    const std::string text = relay::format_summary(*summary);
    // The newline is part of the text looked for, so that a count of 2 is not found at the start
    // of 20 or 21.
    EXPECT_NE(text.find("started: " + c.started + "\n"), std::string::npos) << text;
    EXPECT_NE(text.find("duration: " + c.duration + " s\n"), std::string::npos) << text;
    EXPECT_NE(text.find("messages: " + std::to_string(c.messages) + "\n"), std::string::npos)
        << text;
    EXPECT_EQ(summary->ended_early.has_value(), c.ends_early) << text;
  }
}

TEST(ReplaySummary, MadeUpKindsAreCountedWithoutGrowingTheList) {
  std::vector<Record> records;
  // Forty names that are fit to be listed and differ from one another, more than the list takes.
  for (int i = 0; i < 40; ++i)
    records.push_back({Source::l2, 0, l2_message(1, "kind" + std::to_string(i))});
  // Thirty-one bytes is the longest type l2_message can write, so the longer one below is put
  // together by hand: 0x41 is its length, 65.
  records.push_back({Source::l2, 0, l2_message(1, std::string(31, 'k'))});
  // A type too long to be a name (str 8: 0xd9, length).
  records.push_back({Source::l2, 0, "\x81\xa4type\xd9\x41" + std::string(65, 't')});
  records.push_back({Source::luld, 0, R"({"type":")" + std::string(65, 't') + R"("})"});
  const RecordingFile file({records});
  const auto summary = relay::summarize(file.path());
  ASSERT_TRUE(summary) << summary.error();
  // The two entries beyond the limit are the collecting ones, one for L2 and one for LULD.
  EXPECT_EQ(summary->counts.size(), relay::kMaxKinds + 2);
  std::uint64_t total = 0;
  for (const auto& [kind, count] : summary->counts)
    total += count;
  EXPECT_EQ(total, records.size());
  // There are 42 L2 messages of 42 different types. Those that found no place in the list, the
  // overlong one among them, are counted together, so that the total above still comes out right.
  EXPECT_EQ(summary->counts.at("L2 (more kinds)"), 40u + 1 + 1 - relay::kMaxKinds);
  EXPECT_EQ(summary->counts.at("LULD (more kinds)"), 1u);
}

// The texts a recording holds go to a terminal: none of them may steer it.
TEST(ReplaySummary, TheFilesTextsCannotSteerTheTerminal) {
  relay::RecordingSummary summary;
  // The literal is split after \x07 because C is a hex digit and would be taken into the escape.
  // The 0x9b stands alone here, which is not valid UTF-8.
  summary.symbol =
      "AB\x1b]0;owned\x07"
      "C\x9b";
  // The bytes c2 9b are valid UTF-8 for U+009B, a control character that terminals may take as the
  // start of a command, so it has to be escaped although it decodes. 0x7f is escaped too, while c3
  // a9, the letter é, passes unchanged.
  summary.counts = {
      {"L2 d\xc2\x9b"
       "2J\x7f\xc3\xa9",
       1}};
  const std::string text = relay::format_summary(summary);
  EXPECT_NE(text.find("symbol: AB\\x1b]0;owned\\x07C\\x9b\n"), std::string::npos) << text;
  EXPECT_NE(text.find("  L2 d\\xc2\\x9b2J\\x7f\xc3\xa9: 1\n"), std::string::npos) << text;
  // The cast matters where char is signed: the bytes of é would be negative there and look like
  // control characters.
  for (const char c : text)
    EXPECT_TRUE(c == '\n' || static_cast<unsigned char>(c) >= 0x20) << static_cast<int>(c);
}

TEST(ReplaySummary, AnEmptyRecordingHasNoGapAndNoRate) {
  // A file header with no block after it is a complete recording, so nothing is reported as ending
  // early.
  const RecordingFile file({});
  const auto summary = relay::summarize(file.path());
  ASSERT_TRUE(summary) << summary.error();
  EXPECT_EQ(summary->duration_ns, 0u);
  EXPECT_TRUE(summary->counts.empty());
  EXPECT_FALSE(summary->largest_gap);
  EXPECT_EQ(summary->peak_per_second, 0u);
  EXPECT_FALSE(summary->ended_early);
}

TEST(ReplayMessageKind, TypeAndSeqAreReadFromTheTopLevelMapOnly) {
  struct Case {
    std::string name;
    std::string bytes;
    std::optional<std::string> type;
    std::optional<std::uint64_t> seq;
  };
  using namespace std::string_literals;
  // The s suffix keeps the zero bytes in the literals. A type or seq is reported only if the whole
  // map can be read: the message cut to 10 bytes has its seq complete and breaks off inside the
  // key "type", yet both stay empty, and so does the type behind a map32 header that claims
  // 4294967295 entries. In the nested case cd 01 00 is a big-endian 256. The last case puts 100000
  // arrays inside one another, which a function calling itself per level could not be sure to
  // survive.
  const std::vector<Case> cases = {
      {"a plain message", l2_message(7, "depth"), "depth", 7},
      {"nested values before the members",
       "\x83\xa4"
       "data\x92\x81\xa1k\x93\x01\xc0\xc3\xc4\x02zz\xa4type\xa5trade\xa3seq\xcd\x01\x00"s,
       "trade", 256},
      {"seq in every unsigned width", "\x81\xa3seq\xcf\x00\x00\x00\x01\x00\x00\x00\x00"s,
       std::nullopt, 1ull << 32},
      {"seq as a signed format holding a positive value", "\x81\xa3seq\xd0\x05"s, std::nullopt, 5},
      {"a negative seq is no seq", "\x81\xa3seq\xff"s, std::nullopt, std::nullopt},
      {"a type that is not a string", "\x81\xa4type\x07"s, std::nullopt, std::nullopt},
      {"a map cut short", l2_message(7, "depth").substr(0, 10), std::nullopt, std::nullopt},
      {"an entry count beyond the bytes", "\xdf\xff\xff\xff\xff\xa4type\xa1x"s, std::nullopt,
       std::nullopt},
      {"not a map", "\x93\x01\x02\x03"s, std::nullopt, std::nullopt},
      {"the never-used byte", "\x81\xa1x\xc1"s, std::nullopt, std::nullopt},
      {"nothing", "", std::nullopt, std::nullopt},
      {"a later string type wins", "\x82\xa4type\xa1x\xa4type\xa1y"s, "y", std::nullopt},
      {"deep nesting is skipped without recursion",
       "\x82\xa1x"s + std::string(100000, '\x91') + "\x01\xa4type\xa2ok"s, "ok", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto fields = relay::read_l2_fields(c.bytes);
    EXPECT_EQ(fields.type ? std::optional<std::string>(*fields.type) : std::nullopt, c.type);
    EXPECT_EQ(fields.seq, c.seq);
  }
}

TEST(ReplayMessageKind, TheLuldTypeIsAStringMemberOfTheTopLevelObject) {
  // The text has to be one whole JSON object: anything after its closing brace voids the type
  // before it. With the member given twice, the later 3 hides "Ping" and is no string, so there is
  // no type. The last text is valid JSON whose depth alone is the trouble.
  const std::vector<std::pair<std::string, std::optional<std::string>>> cases = {
      {R"({"type":"Luld","data":{"type":"inner"}})", "Luld"},
      {R"({"data":{"type":"inner"}})", std::nullopt},
      {R"({"type":5})", std::nullopt},
      {R"({"type":"Ping","type":3})", std::nullopt},  // the last member counts
      {R"([{"type":"Luld"}])", std::nullopt},
      {R"({"type":"Luld"} trailing)", std::nullopt},
      {"not json", std::nullopt},
      {std::string(100000, '[') + std::string(100000, ']'), std::nullopt},
  };
  for (const auto& [text, type] : cases) {
    // Cut to 40 characters, because the last text has 200000.
    SCOPED_TRACE(text.substr(0, 40));
    EXPECT_EQ(relay::read_luld_type(text), type);
  }
}

}  // namespace
}  // namespace depthpane::testing

/*
 * Pins the exact text a client writes and accepts at the start of a QUIC connection. auth_line and
 * subscribe_line must each give one JSON object closed by a line feed; scan_answer cuts the
 * received bytes at the first line feed, and answer_accepts judges the text of an answer. The last
 * test covers the length prefix of a stream message. The tests share no state and need no network.
 */
#include "quic_client/control_lines.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "quic_client/stream_frame.hpp"

namespace depthpane::quic_client {
namespace {

TEST(ControlLines, AuthAndSubscribeLinesByteForByte) {
  struct Case {
    // No key and an empty key give the same line: the api_key member is sent as an empty string,
    // not left out.
    std::optional<std::string> key;
    std::string auth;
  };
  const std::vector<Case> cases{
      {"k3y-Value_09", "{\"action\":\"auth\",\"api_key\":\"k3y-Value_09\"}\n"},
      {std::nullopt, "{\"action\":\"auth\",\"api_key\":\"\"}\n"},
      {"", "{\"action\":\"auth\",\"api_key\":\"\"}\n"},
      // A quote or backslash cannot end the string early or escape its end.
      {R"(a"b\c)", "{\"action\":\"auth\",\"api_key\":\"a\\\"b\\\\c\"}\n"},
      {"tab\there\n", "{\"action\":\"auth\",\"api_key\":\"tab\\there\\n\"}\n"},
      {std::string("\x01", 1), "{\"action\":\"auth\",\"api_key\":\"\\u0001\"}\n"},
      {"cl\xc3\xa9", "{\"action\":\"auth\",\"api_key\":\"cl\xc3\xa9\"}\n"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(auth_line(c.key), c.auth) << c.auth;

  EXPECT_EQ(subscribe_line("AAPL"), "{\"action\":\"subscribe\",\"symbol\":\"AAPL\"}\n");
  EXPECT_EQ(subscribe_line("BRK.B"), "{\"action\":\"subscribe\",\"symbol\":\"BRK.B\"}\n");
  EXPECT_EQ(subscribe_line(R"(A"B\C)"), "{\"action\":\"subscribe\",\"symbol\":\"A\\\"B\\\\C\"}\n");
}

TEST(ControlLines, AnswerNeedsQuotedOk) {
  // The check looks for the quoted word anywhere and does not parse JSON, so an array and plain
  // prose pass. Case counts, and "not ok" fails because no quote stands directly before the o.
  EXPECT_TRUE(answer_accepts(R"({"status":"ok"})"));
  EXPECT_TRUE(answer_accepts(R"(["ok"])"));
  EXPECT_TRUE(answer_accepts(R"(whatever "ok" says)"));
  EXPECT_FALSE(answer_accepts("ok"));
  EXPECT_FALSE(answer_accepts(R"({"status":"OK"})"));
  EXPECT_FALSE(answer_accepts(R"({"status":"error","message":"not ok"})"));
  EXPECT_FALSE(answer_accepts(""));
}

TEST(ControlLines, AnswerScanStopsAtTheLineFeedOrAfter4096Bytes) {
  using State = AnswerScan::State;
  struct Case {
    const char* name;
    std::string received;
    State state;
    // Empty for an unfinished scan and for a received empty line alike, so only the state tells
    // them apart.
    std::string line;
  };
  // The limit leaves out the line feed: 4096 bytes stay undecided because the next byte may still
  // end the line.
  const std::string longest(kMaxAnswerBytes, 'x');
  const std::vector<Case> cases{
      {"nothing yet", "", State::incomplete, ""},
      {"part of a line", R"({"status":)", State::incomplete, ""},
      {"a line", "{\"status\":\"ok\"}\n", State::line, R"({"status":"ok"})"},
      {"bytes after the line stay", "ok\nmore\n", State::line, "ok"},
      {"an empty line", "\n", State::line, ""},
      {"4096 bytes then the line feed", longest + "\n", State::line, longest},
      {"4096 bytes without a line feed yet", longest, State::incomplete, ""},
      {"4097 bytes without a line feed", longest + "x", State::too_large, ""},
      {"5000 bytes without a line feed", std::string(5000, 'y'), State::too_large, ""},
  };
  for (const auto& c : cases) {
    const AnswerScan scan = scan_answer(c.received);
    EXPECT_EQ(scan.state, c.state) << c.name;
    EXPECT_EQ(std::string(scan.line), c.line) << c.name;
  }
}

TEST(StreamFrame, LengthIsBigEndian) {
  // 0x000f4241 is 15 * 65536 + 66 * 256 + 65 = 1,000,001. The fifth byte lies past the prefix and
  // must not count.
  const std::byte bytes[] = {std::byte{0x00}, std::byte{0x0f}, std::byte{0x42}, std::byte{0x41},
                             std::byte{0xff}};
  EXPECT_EQ(stream_message_length(bytes), 1'000'001u);
  const std::byte max[] = {std::byte{0xff}, std::byte{0xff}, std::byte{0xff}, std::byte{0xff}};
  EXPECT_EQ(stream_message_length(max), 0xffffffffu);
}

}  // namespace
}  // namespace depthpane::quic_client

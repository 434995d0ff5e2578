/*
 * Runs `parse_args` on lists of words and checks the variant it returns: either `Args` or a
 * `HelpRequest`. `parse` builds the argument array, and `parse_run` adds the expectation that the
 * result is not help. A malformed line has no alternative of its own: it comes back as `Args`
 * equal to `default_args()`, so `expect_defaults` doubles as the check for a refused line. That
 * only works because the refused lines also contain something that would differ from the defaults
 * if it were kept.
 */
#include "startup/args.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

namespace depthpane::app {
namespace {

// The program name takes slot 0, as in a real `argv`. It is inserted before any pointer is taken,
// because inserting moves the strings. The pointers end with this call, so the result has to hold
// its own copies of the values.
ParsedCommandLine parse(std::vector<std::string> words) {
  words.insert(words.begin(), "depthpane");
  std::vector<const char*> argv;
  for (const auto& word : words)
    argv.push_back(word.c_str());
  return parse_args(static_cast<int>(argv.size()), argv.data());
}

// Malformed lines pass this check too, since they also yield `Args`; only a help request fails it,
// and `std::get` then throws.
Args parse_run(std::vector<std::string> words) {
  auto parsed = parse(std::move(words));
  EXPECT_TRUE(std::holds_alternative<Args>(parsed));
  return std::get<Args>(parsed);
}

// Numbers, flags and short names are pinned to literals, while the host and the URLs are compared
// with `default_args()`, whose strings have a test of their own. The missing symbol matters most:
// it shows that a refused line kept nothing.
void expect_defaults(const Args& args) {
  const Args d = default_args();
  EXPECT_EQ(args.symbol, std::nullopt);
  EXPECT_EQ(args.host, d.host);
  EXPECT_EQ(args.port, 30401);
  EXPECT_EQ(args.client_id, 1100);
  EXPECT_EQ(args.ibkr_rows, 10);
  EXPECT_EQ(args.depth, 15u);
  EXPECT_EQ(args.luld_ws_url, d.luld_ws_url);
  EXPECT_FALSE(args.luld_enabled);
  EXPECT_FALSE(args.chart);
  EXPECT_EQ(args.remote, d.remote);
  EXPECT_EQ(args.api_key, std::nullopt);
  EXPECT_FALSE(args.direct);
  EXPECT_EQ(args.quic_url, d.quic_url);
  EXPECT_EQ(args.protocol, "ws");
  EXPECT_EQ(args.log_level, "info");
  EXPECT_EQ(args.log_file, "/tmp/depthpane-tui.log");
}

TEST(Args, DefaultsUseTheBuildsRelayHosts) {
  const Args d = default_args();
  EXPECT_EQ(d.remote, "ws://127.0.0.1:30083/api/ws/l2");
  EXPECT_EQ(d.luld_ws_url, "ws://127.0.0.1:30083/api/ws/luld");
  EXPECT_EQ(d.quic_url, "quic://localhost:4433");
  EXPECT_EQ(d.host, "127.0.0.1");
  // An empty command line ties the parser to the same defaults, and isn't an error even though no
  // symbol is given.
  expect_defaults(parse_run({}));
}

TEST(Args, EveryOptionIsRead) {
  // Each value differs from its default, so an option that was ignored would show. Both spellings
  // of a value are mixed, and "-7" must be read as the value of `--client-id` although it starts
  // with a dash.
  Args args = parse_run({"abat",          "--host",      "10.1.2.3",
                         "--port=4001",   "--client-id", "-7",
                         "--ibkr-rows",   "25",          "--depth=5",
                         "--luld-ws-url", "ws://x/luld", "--luld-enabled",
                         "--chart",       "--remote",    "wss://r/l2?a=b",
                         "--api-key",     "k&y",         "--direct",
                         "--quic-url",    "quic://q:1",  "--protocol",
                         "quic",          "--log-level", "debug",
                         "--log-file",    "/tmp/x.log"});
  // The symbol keeps its lower case; parsing doesn't normalize it.
  EXPECT_EQ(args.symbol, "abat");
  EXPECT_EQ(args.host, "10.1.2.3");
  EXPECT_EQ(args.port, 4001);
  EXPECT_EQ(args.client_id, -7);
  EXPECT_EQ(args.ibkr_rows, 25);
  EXPECT_EQ(args.depth, 5u);
  EXPECT_EQ(args.luld_ws_url, "ws://x/luld");
  EXPECT_TRUE(args.luld_enabled);
  EXPECT_TRUE(args.chart);
  EXPECT_EQ(args.remote, "wss://r/l2?a=b");
  EXPECT_EQ(args.api_key, "k&y");
  EXPECT_TRUE(args.direct);
  EXPECT_EQ(args.quic_url, "quic://q:1");
  EXPECT_EQ(args.protocol, "quic");
  EXPECT_EQ(args.log_level, "debug");
  EXPECT_EQ(args.log_file, "/tmp/x.log");
}

TEST(Args, AnEmptyApiKeyIsPresent) {
  // A key given as empty is distinct from no key at all, which would be `std::nullopt`.
  EXPECT_EQ(parse_run({"--api-key", ""}).api_key, std::optional<std::string>(""));
}

// Anything malformed throws the whole command line away, symbol included.
TEST(Args, MalformedCommandLinesFallBackToAllDefaults) {
  // Each line has a valid symbol in front of one mistake: a number out of range or not a number,
  // an unknown option, a missing value, a second symbol, or a value given to a flag. 2147483648 is
  // one more than a 32-bit int holds. In the last line a well-formed key follows the mistake and
  // must be dropped as well.
  const std::vector<std::vector<std::string>> cases = {
      {"ABAT", "--port", "70000"},
      {"ABAT", "--port", "-1"},
      {"ABAT", "--depth", "-3"},
      {"ABAT", "--depth", "ten"},
      {"ABAT", "--ibkr-rows", "2147483648"},
      {"ABAT", "--client-id", "1.5"},
      {"ABAT", "--unknown"},
      {"ABAT", "-x"},
      {"ABAT", "--remote"},
      {"ABAT", "MSFT"},
      {"ABAT", "--chart=yes-please", "--api-key", "secret"},
  };
  for (const auto& words : cases) {
    SCOPED_TRACE(testing::PrintToString(words));
    expect_defaults(parse_run(words));
  }
}

// Numbers are decimal and fit their type; values follow the option or "=";
// flags take none. Each line: the words, then what they give.
TEST(Args, ValuesAreReadStrictly) {
  struct Case {
    std::vector<std::string> words;
    std::function<void(const Args&)> check;  // empty: all defaults
  };
  // Leading zeros don't switch to octal: "010" is 10, not 8. The limits are tried from both sides:
  // 18446744073709551615 is the largest 64-bit unsigned value and is kept, and one more is
  // refused. Blanks, a plus sign and base prefixes are refused too. After "=" an empty text is a
  // valid string but not a valid number, so `--api-key=` is accepted and `--depth=` is not.
  const std::vector<Case> cases = {
      {{"ABAT", "--depth", "010"}, [](const Args& a) { EXPECT_EQ(a.depth, 10u); }},
      {{"ABAT", "--depth=007"}, [](const Args& a) { EXPECT_EQ(a.depth, 7u); }},
      {{"ABAT", "--client-id", "-0012"}, [](const Args& a) { EXPECT_EQ(a.client_id, -12); }},
      {{"ABAT", "--port", "65535"}, [](const Args& a) { EXPECT_EQ(a.port, 65535); }},
      {{"ABAT", "--depth", "18446744073709551615"},
       [](const Args& a) { EXPECT_EQ(a.depth, 18446744073709551615u); }},
      {{"ABAT", "--depth", "0x10"}, {}},
      {{"ABAT", "--port", "0x10"}, {}},
      {{"ABAT", "--depth", "0o7"}, {}},
      {{"ABAT", "--depth", " 7"}, {}},
      {{"ABAT", "--depth", "7 "}, {}},
      {{"ABAT", "--depth", "+7"}, {}},
      {{"ABAT", "--depth", "18446744073709551616"}, {}},
      {{"ABAT", "--ibkr-rows", "-2147483649"}, {}},
      {{"ABAT", "--depth="}, {}},
      {{"ABAT", "--api-key="},
       [](const Args& a) {
         // The symbol is checked along with the key because it tells an accepted line from one
         // that fell back to the defaults.
         EXPECT_EQ(a.symbol, "ABAT");
         EXPECT_EQ(a.api_key, std::optional<std::string>(""));
       }},
      {{"ABAT", "--host=", "--log-file=", "--remote=ws://h:1/l2?x=a=b"},
       [](const Args& a) {
         EXPECT_EQ(a.symbol, "ABAT");
         // An empty value after "=" is final: the parser doesn't take the next word in its place.
         EXPECT_EQ(a.host, "");
         EXPECT_EQ(a.log_file, "");
         // Only the first "=" separates option and value; the later ones belong to the URL.
         EXPECT_EQ(a.remote, "ws://h:1/l2?x=a=b");
       }},
      {{"--host=", "ABAT"}, [](const Args& a) { EXPECT_EQ(a.symbol, "ABAT"); }},
      {{"ABAT", "--chart=false"}, {}},
      {{"ABAT", "--luld-enabled=true"}, {}},
      {{"ABAT", "--direct="}, {}},
      {{"ABAT", "--chart", "--luld-enabled"},
       [](const Args& a) {
         EXPECT_TRUE(a.chart);
         EXPECT_TRUE(a.luld_enabled);
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.words));
    auto args = parse_run(c.words);
    // A case written with `{}` has an empty function, which tests as false and must not be called.
    if (c.check)
      c.check(args);
    else
      expect_defaults(args);
  }
}

TEST(Args, HelpWinsOverAnythingElseOnTheLine) {
  // Help is tried before and after a mistake, so the parser can't settle on the defaults at the
  // first bad word: in `--port 70000 -h` the request comes last and still wins.
  for (const auto& words : std::vector<std::vector<std::string>>{
           {"--help", "--port", "70000"},
           {"--port", "70000", "-h"},
           {"--bogus", "--help"},
           {"--chart=false", "--help"},
           {"ABAT", "MSFT", "-h"},
       }) {
    SCOPED_TRACE(testing::PrintToString(words));
    EXPECT_TRUE(std::holds_alternative<HelpRequest>(parse(words)));
  }
  // After "--" every word is an argument, not an option.
  EXPECT_TRUE(std::holds_alternative<Args>(parse({"--", "--help"})));
}

TEST(Args, HelpIsRequestedWithEitherSpelling) {
  for (const char* flag : {"--help", "-h"}) {
    auto parsed = parse({"ABAT", flag});
    ASSERT_TRUE(std::holds_alternative<HelpRequest>(parsed)) << flag;
    // The reference points into `parsed`, which lives until the end of this loop pass.
    const std::string& help = std::get<HelpRequest>(parsed).text;
    EXPECT_NE(help.find("Level II market depth viewer"), std::string::npos);
    // Looking for substrings pins the option names, the wording and two defaults while leaving
    // layout and order free.
    for (const char* expected :
         {"SYMBOL",
          "--host HOST",
          "--port PORT",
          "--client-id CLIENT_ID",
          "--ibkr-rows IBKR_ROWS",
          "--depth DEPTH",
          "--luld-ws-url LULD_WS_URL",
          "--luld-enabled",
          "--chart",
          "--remote REMOTE",
          "--api-key API_KEY",
          "--direct",
          "--quic-url QUIC_URL",
          "--protocol PROTOCOL",
          "--log-level LOG_LEVEL",
          "--log-file LOG_FILE",
          R"(Transport protocol: "ws" (WebSocket), "quic", or "direct" (IBKR))",
          "Initial display depth (runtime-adjustable with +/- keys)",
          "/tmp/depthpane-tui.log",
          "30401"}) {
      EXPECT_NE(help.find(expected), std::string::npos) << expected;
    }
  }
}

}  // namespace
}  // namespace depthpane::app

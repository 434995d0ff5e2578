// The watch settings' file: what it reads, what it refuses as a whole and
// why, what it writes.

#include "settings/watch_settings.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <string>

#include "scratch_folder.hpp"

namespace depthpane::app {
namespace {

// Every key with a value of its own, one alert of each kind.
WatchSettings everything_set() {
  // No field keeps its default where a test could miss it: a key that was not written or not read
  // back would come back as the default and make the comparison fail.
  WatchSettings s;
  s.highlight = HighlightMode::median_multiple;
  s.highlight_shares = 2500;
  s.highlight_multiple = 3.5;
  s.tape_filter = true;
  s.tape_min_size = 200;
  s.tape_large_size = 5000;
  // The kinds carry different fields: price has a price and a direction, print a size, resting a
  // size and levels, luld a percent. Two alerts name a symbol and two have none, so both forms
  // pass through the file.
  s.alerts = {
      {.kind = AlertRule::Kind::price,
       .symbol = "ABAT",
       .price = 12.5,
       .direction = AlertRule::Direction::below},
      {.kind = AlertRule::Kind::print, .symbol = std::nullopt, .size = 10000},
      {.kind = AlertRule::Kind::resting, .symbol = std::nullopt, .size = 20000, .levels = 3},
      {.kind = AlertRule::Kind::luld, .symbol = "MSFT", .percent = 0.5},
  };
  return s;
}

// Takes the text of the default settings and replaces the first occurrence of `from`, so a case
// differs from an accepted text in one place and its refusal can only come from there.
std::string defaults_with(const std::string& from, const std::string& to) {
  std::string text = format_watch_settings(WatchSettings{});
  const auto at = text.find(from);
  EXPECT_NE(at, std::string::npos) << from;
  // If `from` was not found, replace throws std::out_of_range after the failed expectation. A
  // changed output format therefore cannot turn a case into a test of the plain defaults.
  return text.replace(at, from.size(), to);
}

TEST(WatchSettings, WhatIsWrittenReadsBackTheSame) {
  for (const auto& settings : {WatchSettings{}, everything_set()}) {
    const auto text = format_watch_settings(settings);
    auto read = parse_watch_settings(text);
    ASSERT_TRUE(read) << read.error() << "\n" << text;
    EXPECT_EQ(*read, settings) << text;
  }
  // Pins the layout itself, which a round trip cannot do: key order, two-space indent, an unset
  // large size as null and no line break at the end. The refusal cases look for pieces of this
  // text, so they change along with it.
  EXPECT_EQ(format_watch_settings(WatchSettings{}),
            "{\n"
            "  \"highlight\": {\n"
            "    \"mode\": \"off\",\n"
            "    \"shares\": 10000,\n"
            "    \"median_multiple\": 5.0\n"
            "  },\n"
            "  \"tape\": {\n"
            "    \"filter\": false,\n"
            "    \"min_size\": 0,\n"
            "    \"large_size\": null\n"
            "  },\n"
            "  \"alerts\": []\n"
            "}");
}

TEST(WatchSettings, AnythingOutOfTheOrdinaryRefusesTheWholeTextAndSaysWhy) {
  // The piece of the default text that the alert cases replace. Putting `"alerts": [], "theme": 1`
  // in its place keeps the key and adds one beside it.
  const std::string alert_kind = R"("alerts": [])";
  struct Case {
    const char* name;
    std::string text;
    // Has to occur in the error but need not be all of it, so the error may say more around it.
    const char* reason;
  };
  const Case cases[] = {
      {"not JSON", "{", "invalid JSON"},
      {"not an object", "[]", "`settings`: expected an object"},
      {"a key missing", R"({"highlight":{},"tape":{}})", "`settings`: missing `alerts`"},
      {"an unknown key", defaults_with(alert_kind, R"("alerts": [], "theme": 1)"),
       "`settings`: unknown key `theme`"},
      {"a key twice", defaults_with(alert_kind, R"("alerts": [], "alerts": [])"),
       "a key is given twice"},
      {"an unknown mode", defaults_with(R"("mode": "off")", R"("mode": "bold")"),
       "`highlight.mode`: expected one of off, shares, median_multiple"},
      {"a fraction of shares", defaults_with(R"("shares": 10000)", R"("shares": 1.5)"),
       "`highlight.shares`: expected a whole number of at least 1"},
      {"no multiple", defaults_with(R"("median_multiple": 5.0)", R"("median_multiple": 0)"),
       "`highlight.median_multiple`: expected a number above 0 and at most 1000"},
      {"a filter that is not a flag", defaults_with(R"("filter": false)", R"("filter": 1)"),
       "`tape.filter`: expected true or false"},
      {"a negative minimum", defaults_with(R"("min_size": 0)", R"("min_size": -1)"),
       "`tape.min_size`: expected a whole number of at least 0"},
      {"an alert of no kind", defaults_with(alert_kind, R"("alerts": [{"size": 1}])"),
       "`alerts[0]`: expected an object with a `kind`"},
      {"an alert of an unknown kind",
       defaults_with(alert_kind, R"("alerts": [{"kind": "volume", "symbol": null}])"),
       "`alerts[0].kind`: expected one of price, print, resting, luld"},
      {"a price alert without a direction",
       defaults_with(alert_kind, R"("alerts": [{"kind": "price", "symbol": null, "price": 1}])"),
       "`alerts[0]`: missing `direction`"},
      {"a print alert with a key of another kind",
       defaults_with(alert_kind,
                     R"("alerts": [{"kind": "print", "symbol": null, "size": 5, "levels": 2}])"),
       "`alerts[0]`: unknown key `levels`"},
      {"too many levels",
       defaults_with(alert_kind,
                     R"("alerts": [{"kind": "resting", "symbol": null, "size": 5, "levels": 51}])"),
       "`alerts[0].levels`: expected at most 50"},
      {"a percent beyond 100",
       defaults_with(alert_kind, R"("alerts": [{"kind": "luld", "symbol": null, "percent": 150}])"),
       "`alerts[0].percent`: expected a number above 0 and at most 100"},
      {"an empty symbol",
       defaults_with(alert_kind, R"("alerts": [{"kind": "print", "symbol": "", "size": 5}])"),
       "`alerts[0].symbol`: expected a symbol of 1 to 32 characters or null"},
  };
  for (const auto& c : cases) {
    auto read = parse_watch_settings(c.text);
    // Stops at the first text that is accepted, since there is no error to look at then.
    ASSERT_FALSE(read) << c.name;
    EXPECT_NE(read.error().find(c.reason), std::string::npos)
        << c.name << ": " << read.error() << "\n"
        << c.text;
  }
  // Written out by hand and valid but for the number of alerts, so no other rule can refuse it
  // first.
  std::string too_many = R"({"highlight":{"mode":"off","shares":1,"median_multiple":1},)"
                         R"("tape":{"filter":false,"min_size":0,"large_size":null},"alerts":[)";
  // The bound is inclusive to get one alert too many: with the limit of 50 that the message names,
  // i runs from 0 to 50 and makes 51. The first gets no comma before it.
  for (std::size_t i = 0; i <= WatchSettings::kMostAlerts; ++i)
    too_many += std::string(i ? "," : "") + R"({"kind":"print","symbol":null,"size":1})";
  auto read = parse_watch_settings(too_many + "]}");
  ASSERT_FALSE(read);
  EXPECT_EQ(read.error(), "`alerts`: expected at most 50");
}

TEST(WatchSettings, TheFileIsReadWhenThereIgnoredWhenBadAndWrittenWhole) {
  testing::ScratchFolder folder;
  // The test does not make the folder in between, so the write below has to cope with a parent
  // that is not there yet.
  const auto path = folder.path() / "velmora" / "depthpane-watch.json";
  auto missing = read_watch_settings_file(path);
  // The result has two layers: the outer one says whether reading went well, the inner one whether
  // there was a file. A missing file is a success without settings, not an error.
  ASSERT_TRUE(missing);
  EXPECT_FALSE(*missing);

  ASSERT_TRUE(write_watch_settings_file(path, everything_set()));
  auto read = read_watch_settings_file(path);
  ASSERT_TRUE(read && *read);
  EXPECT_EQ(**read, everything_set());
  // No temporary file is left beside it.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(path.parent_path()),
                          std::filesystem::directory_iterator()),
            1);

  // The stream is a temporary, so the file is flushed and closed at the end of this statement,
  // before it is read again.
  std::ofstream(path) << R"({"highlight": 1, "tape": {}, "alerts": []})";
  auto bad = read_watch_settings_file(path);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error(), "`highlight`: expected an object");
  // Neither byte can occur in UTF-8. The error names the encoding and not invalid JSON, which
  // keeps the two causes apart for the user.
  std::ofstream(path) << "\xff\xfe";
  EXPECT_EQ(read_watch_settings_file(path).error(), "not valid UTF-8");
}

}  // namespace
}  // namespace depthpane::app

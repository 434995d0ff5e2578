/*
 * Checks the conversion between SavedSettings and its JSON text in both directions. A table of
 * texts shows what the parser accepts or refuses as a whole, one exact comparison fixes the
 * written form, and a round trip ties the two together. No file or credential store is touched, so
 * what is tested is the text format alone.
 */
#include "settings/settings_json.hpp"

#include <gtest/gtest.h>

namespace depthpane::app {
namespace {

using Field = std::optional<std::string>;

struct ParseCase {
  const char* name;
  const char* text;
  bool parses;
  // Looked at only when parses is true, so the refused cases leave it at its default.
  SavedSettings expected{};
};

// Compares field by field, so a failure names both the case and the field that differs.
void expect_same(const SavedSettings& actual, const SavedSettings& expected, const char* name) {
  EXPECT_EQ(actual.remote, expected.remote) << name;
  EXPECT_EQ(actual.api_key, expected.api_key) << name;
  EXPECT_EQ(actual.luld_ws_url, expected.luld_ws_url) << name;
  EXPECT_EQ(actual.protocol, expected.protocol) << name;
  EXPECT_EQ(actual.quic_url, expected.quic_url) << name;
}

TEST(SettingsJson, ReadsTheFiveKeysAndRefusesAnythingElseAsAWhole) {
  // A null counts as absent but still as given: {"protocol":null,"protocol":null} is refused as a
  // repeat, while the unknown key x may appear twice. A wrong type in one of the five keys refuses
  // the whole text, but an extra key may hold anything, even an object with its own "remote".
  const ParseCase cases[] = {
      {"all five, any order",
       R"({"quic_url":"quic://q:4433","protocol":"quic","luld_ws_url":"ws://l/luld",)"
       R"("api_key":"k","remote":"ws://r/l2"})",
       true,
       {"ws://r/l2", "k", "ws://l/luld", "quic", "quic://q:4433"}},
      {"only remote", R"({"remote":"ws://r/l2"})", true, {.remote = "ws://r/l2"}},
      {"null means absent",
       R"({"remote":"ws://r/l2","protocol":null,"api_key":null})",
       true,
       {.remote = "ws://r/l2"}},
      {"empty object", "{}", true},
      {"white space around", " \n\t{ \"protocol\" : \"ws\" }\r\n ", true, {.protocol = "ws"}},
      {"extra keys of any type are ignored",
       R"({"remote":"ws://r","theme":{"remote":5,"list":[1,{"a":null}]},"n":1.5,"b":true})",
       true,
       {.remote = "ws://r"}},
      {"an extra key given twice is still ignored",
       R"({"x":1,"x":2,"remote":"ws://r"})",
       true,
       {.remote = "ws://r"}},
      {"escapes and non-ASCII text",
       R"({"api_key":"a\"b\u00e9\n","remote":"ws://r/é"})",
       true,
       {.remote = "ws://r/é", .api_key = "a\"b\u00e9\n"}},
      {"trailing comma", R"({"remote":"ws://r",})", false},
      {"number in remote", R"({"remote":5})", false},
      {"boolean in protocol", R"({"protocol":true})", false},
      {"object in api_key", R"({"api_key":{"value":"k"}})", false},
      {"array in quic_url", R"({"quic_url":["quic://q"]})", false},
      {"remote given twice", R"({"remote":"ws://a","remote":"ws://b"})", false},
      {"null given twice", R"({"protocol":null,"protocol":null})", false},
      {"a second value after the object", R"({"remote":"ws://r"} {})", false},
      {"text after the object", R"({"remote":"ws://r"}x)", false},
      {"a comment", "{/* c */\"remote\":\"ws://r\"}", false},
      {"not an object", R"(["remote","ws://r"])", false},
      {"a bare text", R"("ws://r")", false},
      {"null document", "null", false},
      {"empty text", "", false},
      {"cut short", R"({"remote":"ws://r")", false},
      {"invalid UTF-8 in a text", "{\"remote\":\"ws://\xff\"}", false},
  };
  for (const auto& c : cases) {
    auto parsed = parse_saved_settings(c.text);
    // Must stop the test on a mismatch, since the expected settings mean something only if the
    // outcome is the expected one.
    ASSERT_EQ(parsed.has_value(), c.parses) << c.name;
    if (parsed)
      expect_same(*parsed, c.expected, c.name);
  }
  // The JSON library stops at a NUL byte; what follows one must not pass.
  using namespace std::string_view_literals;
  // These texts cannot be in the table, whose const char* would end at the first NUL. The sv
  // suffix keeps the full length, so the parser really receives the NUL and what follows it.
  for (const auto text : {R"({"remote":"ws://r"})"
                          "\0 x\xe8"sv,
                          "\0"sv,
                          R"({"remote":"ws://r"})"
                          "\0"sv})
    EXPECT_FALSE(parse_saved_settings(text)) << "a NUL byte in the text";
}

TEST(SettingsJson, WritesThePrettyFormWithTheFiveKeysInOrder) {
  SavedSettings settings{.remote = "ws://10.0.0.5:30083/api/ws/l2",
                         .api_key = std::nullopt,
                         .luld_ws_url = "ws://10.0.0.5:30083/api/ws/luld",
                         .protocol = "ws",
                         .quic_url = "quic://relay.example:4433"};
  EXPECT_EQ(format_saved_settings(settings),
            "{\n"
            "  \"remote\": \"ws://10.0.0.5:30083/api/ws/l2\",\n"
            "  \"api_key\": null,\n"
            "  \"luld_ws_url\": \"ws://10.0.0.5:30083/api/ws/luld\",\n"
            "  \"protocol\": \"ws\",\n"
            "  \"quic_url\": \"quic://relay.example:4433\"\n"
            "}");
}

TEST(SettingsJson, WhatIsWrittenReadsBackTheSame) {
  // Quotation marks, a tab, a newline and the control character 0x01 all need escaping in JSON, so
  // they would expose a mismatch between writer and parser. The key is written here because the
  // formatter puts down what it is given; keeping keys out of the file is up to the save.
  SavedSettings settings{.remote = "ws://h/l2?x=\"1\"&y=é",
                         .api_key = "key\twith\ncontrol\x01",
                         .luld_ws_url = "",
                         .protocol = "quic",
                         .quic_url = "quic://h:4433"};
  auto text = format_saved_settings(settings);
  auto parsed = parse_saved_settings(text);
  ASSERT_TRUE(parsed) << text;
  expect_same(*parsed, settings, "round trip");
}

}  // namespace
}  // namespace depthpane::app

/*
 * Checks two text helpers with tables of input and expected output: one cleans up a typed symbol,
 * the other puts an API key into a URL.
 */
#include <gtest/gtest.h>

#include "app/endpoint_url.hpp"
#include "app/symbol_text.hpp"

namespace depthpane::app {
namespace {

TEST(NormalizeSymbol, TrimsUnicodeWhiteSpaceAndUpperCases) {
  struct Case {
    const char* typed;
    const char* expected;
  };
  const Case cases[] = {
      {"  abat  ", "ABAT"},
      {"\t\n aapl\r\n", "AAPL"},
      {"\u00a0\u2003msft\u3000", "MSFT"},  // no-break space, em space, ideographic space
      {"brk b", "BRK B"},                  // inner blanks stay
      {"stra\u00dfe", "STRASSE"},          // full mapping: sharp s becomes two letters
      {"\u00e9t\u00e9", "\u00c9T\u00c9"},
      {"   ", ""},
      {"\u2028\u0085", ""},
      {"", ""},
  };
  // The typed text is part of the failure message because all cases share this one check.
  for (const auto& c : cases)
    EXPECT_EQ(normalize_symbol(c.typed), c.expected) << "typed: " << c.typed;
}

TEST(WithApiKey, AppendsTheKeyAfterQuestionMarkOrAmpersand) {
  struct Case {
    const char* url;
    std::optional<std::string> key;
    const char* expected;
  };
  // No key leaves the URL alone, while an empty key still adds "api_key=". Letters, digits and
  // "-._~" stay as they are; other bytes are escaped one by one, so the two UTF-8 bytes of an
  // accented e become %C3%A9.
  const Case cases[] = {
      {"ws://h:30083/api/ws/l2", std::nullopt, "ws://h:30083/api/ws/l2"},
      {"ws://h:30083/api/ws/l2", "k1", "ws://h:30083/api/ws/l2?api_key=k1"},
      {"ws://h/api/ws/l2?x=1", "k1", "ws://h/api/ws/l2?x=1&api_key=k1"},
      {"ws://h/a?b", "", "ws://h/a?b&api_key="},
      {"ws://h/a", "", "ws://h/a?api_key="},
      {"ws://h/a", "Az09-._~", "ws://h/a?api_key=Az09-._~"},
      {"ws://h/a", "a b&c=d", "ws://h/a?api_key=a%20b%26c%3Dd"},
      {"ws://h/a", "x#y+z%1/?", "ws://h/a?api_key=x%23y%2Bz%251%2F%3F"},
      {"ws://h/a", "\xc3\xa9\x7f", "ws://h/a?api_key=%C3%A9%7F"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(with_api_key(c.url, c.key), c.expected) << c.url;
}

}  // namespace
}  // namespace depthpane::app

#include <gtest/gtest.h>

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
  for (const auto& c : cases)
    EXPECT_EQ(normalize_symbol(c.typed), c.expected) << "typed: " << c.typed;
}

}  // namespace
}  // namespace depthpane::app

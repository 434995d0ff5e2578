/*
 * Checks the JSON writer by chaining calls on a JsonText and collecting the finished string with
 * take(). Numbers and texts are judged with nlohmann's help, by parsing the output back or by
 * comparing it with nlohmann's own dump, while nesting is compared with a literal. Single values
 * are wrapped in a one-element array, because the chain then yields a complete document.
 */
#include "page_protocol/json_text.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <nlohmann/json.hpp>
#include <string>

namespace depthpane::app {
namespace {

std::string nlohmann_text(const nlohmann::json& value) {
  // The replace handler is needed because the default strict one throws on invalid UTF-8, which
  // some texts below contain. Indent -1 gives the compact form without line breaks.
  return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// Every finite number reads back as the same double, and the usual ones are
// written as nlohmann writes them.
TEST(JsonText, NumbersReadBackExactly) {
  const struct {
    double value;
    const char* usual;  // nullptr: only the value must come back
  } cases[] = {
      {237.25, "237.25"},
      {0.1, "0.1"},
      {4900000.0, "4900000.0"},
      {-2.0, "-2.0"},
      {0.0, "0.0"},
      {-0.0, "-0.0"},
      {1e21, nullptr},
      {1.2345678901234568e17, nullptr},
      {1e-7, nullptr},
      {std::numeric_limits<double>::min(), nullptr},
      {std::numeric_limits<double>::denorm_min(), nullptr},
      {std::numeric_limits<double>::max(), nullptr},
  };
  for (const auto& c : cases) {
    const std::string text = JsonText().begin_array().number(c.value).end_array().take();
    const double back = nlohmann::json::parse(text).at(0).get<double>();
    EXPECT_EQ(back, c.value) << text;
    // 0.0 == -0.0 holds, so only the sign bit shows a lost minus.
    EXPECT_EQ(std::signbit(back), std::signbit(c.value)) << text;
    if (c.usual != nullptr) {
      EXPECT_EQ(text, "[" + std::string(c.usual) + "]");
    }
  }
  // JSON has no form for NaN or the infinities, so they must come out as null.
  for (const double odd :
       {std::numeric_limits<double>::quiet_NaN(), std::numeric_limits<double>::infinity(),
        -std::numeric_limits<double>::infinity()})
    EXPECT_EQ(JsonText().begin_array().number(odd).end_array().take(), "[null]");
}

// A text is escaped as nlohmann escapes it, invalid UTF-8 included.
TEST(JsonText, TextsAreWrittenAsNlohmannWritesThem) {
  // The last text passes its length, 6, since the literal alone would end at the zero byte and
  // leave "nul".
  for (const std::string& text :
       {std::string("NSDQ"), std::string(""), std::string("a \"quoted\" \\ name"),
        std::string("tab\tnew\nline"), std::string("\x01\x1f\x7f"), std::string("caf\xc3\xa9"),
        std::string("cut \xc3"), std::string("bad \xff\xfe byte"), std::string("nul\0in", 6)}) {
    EXPECT_EQ(JsonText().begin_array().text(text).end_array().take(),
              nlohmann_text(nlohmann::json::array({text})))
        << text;
  }
}

TEST(JsonText, NestsObjectsAndArraysWithTheirCommas) {
  JsonText out;
  out.begin_object().key("a").begin_array().end_array();
  // The closed empty array under "a" still counts as a member, so a comma must precede "b".
  out.key("b").begin_array().integer(std::int64_t{-1}).null().begin_object().end_object();
  out.begin_array().integer(std::uint64_t{18446744073709551615ULL}).end_array().end_array();
  out.key("c").text("x").end_object();
  EXPECT_EQ(out.take(), R"({"a":[],"b":[-1,null,{},[18446744073709551615]],"c":"x"})");
}

}  // namespace
}  // namespace depthpane::app

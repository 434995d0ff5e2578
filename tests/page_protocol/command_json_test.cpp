// The first reading of every command message, from either front end.

#include <gtest/gtest.h>

#include <string>

#include "page_protocol/command_json.hpp"

namespace depthpane::app {
namespace {

// For example, 2 gives `[[]]`. The innermost array is empty and counts as a level.
std::string nested_array(int levels) {
  return std::string(static_cast<std::size_t>(levels), '[') +
         std::string(static_cast<std::size_t>(levels), ']');
}

TEST(CommandJson, ReadsWhatACommandCanHoldAndRefusesTheRest) {
  struct Case {
    const char* name;
    std::string text;
    const char* error;  // empty: accepted
  };
  // The limit is 64 and an object counts like an array: an object around 63 arrays is accepted,
  // around 64 it makes 65 levels and is refused. The line that never closes must fail for its
  // depth and not as broken JSON. The NUL cases append or prepend the byte to a `std::string`,
  // because a plain C string would end there. 1e400 is valid as a JSON number but exceeds the
  // largest double, about 1.8e308.
  const Case cases[] = {
      {"a command", R"({"id":1,"cmd":"set_depth","args":{"depth":20}})", ""},
      {"nesting at the limit", nested_array(kMaxCommandNesting), ""},
      {"nesting at the limit inside an object",
       R"({"args":)" + nested_array(kMaxCommandNesting - 1) + "}", ""},
      {"one level beyond", nested_array(kMaxCommandNesting + 1), "nested deeper than 64 levels"},
      {"beyond inside an object", R"({"args":)" + nested_array(kMaxCommandNesting) + "}",
       "nested deeper than 64 levels"},
      {"a line that never closes", std::string(100'000, '['), "nested deeper than 64 levels"},
      {"NUL after the object", std::string(R"({"cmd":"get_state"})") + '\0', "holds a NUL byte"},
      {"NUL before the object", std::string(1, '\0') + R"({"cmd":"get_state"})",
       "holds a NUL byte"},
      {"not JSON", "{\"cmd\":", "not JSON ("},
      {"a second value after the first", R"({"cmd":"get_state"} {})", "not JSON ("},
      {"a number beyond a double", "1e400", "not JSON ("},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto parsed = parse_command_json(c.text);
    if (std::string(c.error).empty()) {
      EXPECT_TRUE(parsed) << parsed.error();
    } else {
      ASSERT_FALSE(parsed);
      // Compares the beginning only, since "not JSON (" is followed by the parser's own details,
      // which are not fixed here.
      EXPECT_EQ(parsed.error().rfind(c.error, 0), 0u) << parsed.error();
    }
  }
}

// Depth counts the levels open at once, not how many were opened.
TEST(CommandJson, SiblingLevelsDoNotAddUp) {
  // Each element opens 63 levels inside the outer array, so the deepest point is exactly 64. A
  // counter that failed to go down at a closing bracket would pass the limit at the second
  // element.
  std::string wide = "[";
  for (int i = 0; i < 1'000; ++i)
    wide += (i ? "," : "") + nested_array(kMaxCommandNesting - 1);
  wide += "]";
  auto parsed = parse_command_json(wide);
  ASSERT_TRUE(parsed) << parsed.error();
  EXPECT_EQ(parsed->size(), 1'000u);
}

}  // namespace
}  // namespace depthpane::app

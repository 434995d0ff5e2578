// What the page's bridge may post: a command call, and nothing else reaches
// the core.

#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "shell/bridge_call.hpp"

namespace depthpane::shell {
namespace {

TEST(BridgeCall, WellFormedCalls) {
  auto call = parse_bridge_call(R"({"cmd":"set_depth","args":{"depth":20}})");
  ASSERT_TRUE(call) << call.error();
  EXPECT_EQ(call->command, "set_depth");
  EXPECT_EQ(call->args.dump(), R"({"depth":20})");

  for (const char* text : {R"({"cmd":"get_state","args":null})", R"({"cmd":"get_state"})",
                           R"({"args":null,"cmd":"get_state"})"}) {
    SCOPED_TRACE(text);
    auto no_args = parse_bridge_call(text);
    ASSERT_TRUE(no_args) << no_args.error();
    EXPECT_EQ(no_args->command, "get_state");
    EXPECT_TRUE(no_args->args.is_null());
  }
}

TEST(BridgeCall, MalformedMessagesAreRefusedWithAReason) {
  struct Case {
    std::string text;
    std::string error;
  };
  for (const auto& c : {
           Case{"", "invalid bridge call: not JSON"},
           Case{"{\"cmd\":", "invalid bridge call: not JSON"},
           // Out of a double's range: the JSON library's own error kind.
           Case{R"({"cmd":"set_depth","args":{"depth":1e400}})", "invalid bridge call: not JSON"},
           Case{std::string(R"({"cmd":"get_state"})") + '\0',
                "invalid bridge call: holds a NUL byte"},
           Case{"\"get_state\"", "invalid bridge call: expected an object with `cmd` and `args`"},
           Case{"[\"get_state\"]", "invalid bridge call: expected an object with `cmd` and `args`"},
           Case{"null", "invalid bridge call: expected an object with `cmd` and `args`"},
           Case{"{}", "invalid bridge call: `cmd` must be a string"},
           Case{R"({"cmd":7})", "invalid bridge call: `cmd` must be a string"},
           Case{R"({"cmd":null,"args":{}})", "invalid bridge call: `cmd` must be a string"},
           Case{R"({"cmd":"connect","args":"ABAT"})",
                "invalid bridge call: `args` must be an object"},
           Case{R"({"cmd":"connect","args":[1]})", "invalid bridge call: `args` must be an object"},
           Case{R"({"cmd":"get_state","args":{},"id":3})",
                "invalid bridge call: unknown field `id`"},
       }) {
    SCOPED_TRACE(c.text);
    auto call = parse_bridge_call(c.text);
    ASSERT_FALSE(call);
    // The JSON library's own explanation follows the reason.
    EXPECT_EQ(call.error().substr(0, c.error.size()), c.error);
  }
}

// Copying a document is recursive: a call nested a million levels deep where
// the bridge keeps a value must be refused before a document is built.
TEST(BridgeCall, DeeplyNestedCallsAreRefused) {
  constexpr std::size_t kLevels = 1'000'000;
  const auto nested = [](std::string_view before, std::string_view after) {
    return std::string(before) + std::string(kLevels, '[') + std::string(kLevels, ']') +
           std::string(after);
  };
  for (const auto& text :
       {nested(R"({"cmd":"get_state","args":{"a":)", "}}"),
        nested(R"({"cmd":"moonwalk","args":{"a":)", "}}"), nested(R"({"cmd":)", "}")}) {
    auto call = parse_bridge_call(text);
    ASSERT_FALSE(call);
    EXPECT_EQ(call.error(), "invalid bridge call: nested deeper than 64 levels");
  }
}

}  // namespace
}  // namespace depthpane::shell

// The --record option of both front ends' command line.

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "startup/args.hpp"

namespace depthpane::testing {
namespace {

using app::Args;

// Takes the arguments alone and puts a program name in front, as parse_args expects the argc and
// argv of a main function.
std::variant<Args, app::HelpRequest> parse(std::vector<std::string> words) {
  words.insert(words.begin(), "depthpane");
  std::vector<const char*> argv;
  // These pointers stay valid because words is not changed again before the call.
  for (const auto& word : words)
    argv.push_back(word.c_str());
  return app::parse_args(static_cast<int>(argv.size()), argv.data());
}

TEST(RecordOption, NamesTheFileOrIsAbsent) {
  struct Case {
    std::vector<std::string> words;
    std::optional<std::string> record;
    std::optional<std::string> symbol;
  };
  // The value may follow as its own word or after an equals sign, where a space within it is kept,
  // and the option may stand before or after the symbol.
  const std::vector<Case> cases = {
      {{"ABAT", "--record", "/tmp/abat.dprec"}, "/tmp/abat.dprec", "ABAT"},
      {{"--record=/tmp/a b.dprec", "ABAT"}, "/tmp/a b.dprec", "ABAT"},
      {{"ABAT"}, std::nullopt, "ABAT"},
      // A missing value is a malformed command line: all defaults, nothing recorded.
      {{"ABAT", "--record"}, std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.words.front());
    auto parsed = parse(c.words);
    // Even the malformed line must give Args, not a help request; std::get would throw on the
    // wrong alternative.
    ASSERT_TRUE(std::holds_alternative<Args>(parsed));
    EXPECT_EQ(std::get<Args>(parsed).record, c.record);
    // Checked as well because the malformed case loses its symbol too, though ABAT was given.
    EXPECT_EQ(std::get<Args>(parsed).symbol, c.symbol);
  }
}

TEST(RecordOption, HelpNamesIt) {
  auto parsed = parse({"--help"});
  ASSERT_TRUE(std::holds_alternative<app::HelpRequest>(parsed));
  EXPECT_NE(std::get<app::HelpRequest>(parsed).text.find("--record FILE"), std::string::npos);
}

}  // namespace
}  // namespace depthpane::testing

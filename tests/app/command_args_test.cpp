/*
 * Checks how the JSON arguments of a command are read: first value by value, then as a whole
 * object against a table of parameters. A reader is built from the command's name and the parsed
 * JSON, and the name reappears in the wording of every refusal, which the tests compare as full
 * text. Bad input comes back as a result with an error. Once a table has been checked, values are
 * read plainly, and asking for something the table or the input did not supply throws
 * std::logic_error.
 */
#include "app/command_args.hpp"

#include <gtest/gtest.h>

#include <stdexcept>

namespace depthpane::app {
namespace {

TEST(CommandArgs, UnsignedIntegerAcceptsOnlyNonNegativeIntegers) {
  struct Case {
    // A row has either a value or an error; the other one stays nullopt or null, and the loop
    // picks its branch by `value`.
    const char* args;
    std::optional<std::uint64_t> value;
    const char* error;
  };
  // The limits are exact: 18446744073709551615 is the largest 64-bit unsigned value, and one more
  // is refused instead of wrapping to 0. 10.0 is refused although it equals a whole number. A null
  // under the key is a value of the wrong kind, while null in place of the whole object means the
  // key is missing. Keys are case-sensitive, so `Depth` does not supply `depth`.
  const Case cases[] = {
      {R"({"depth":0})", 0, nullptr},
      {R"({"depth":25})", 25, nullptr},
      {R"({"depth":18446744073709551615})", 18446744073709551615ULL, nullptr},
      {R"({"depth":-1})", std::nullopt,
       "invalid args `depth` for command `set_depth`: expected an unsigned integer"},
      {R"({"depth":2.5})", std::nullopt,
       "invalid args `depth` for command `set_depth`: expected an unsigned integer"},
      {R"({"depth":10.0})", std::nullopt,
       "invalid args `depth` for command `set_depth`: expected an unsigned integer"},
      {R"({"depth":18446744073709551616})", std::nullopt,
       "invalid args `depth` for command `set_depth`: expected an unsigned integer"},
      {R"({"depth":"10"})", std::nullopt,
       "invalid args `depth` for command `set_depth`: expected an unsigned integer"},
      {R"({"depth":null})", std::nullopt,
       "invalid args `depth` for command `set_depth`: expected an unsigned integer"},
      {R"({"Depth":10})", std::nullopt,
       "invalid args `depth` for command `set_depth`: missing required key `depth`"},
      {R"(null)", std::nullopt,
       "invalid args `depth` for command `set_depth`: missing required key `depth`"},
  };
  for (const auto& c : cases) {
    auto args = Json::parse(c.args);
    auto value = CommandArgs("set_depth", args).unsigned_integer("depth");
    if (c.value) {
      // The assertion leaves the test on a refusal, so the dereference below is reached only with
      // a value. Its message is evaluated only on failure, when there is an error to print.
      ASSERT_TRUE(value) << c.args << ": " << value.error();
      EXPECT_EQ(*value, *c.value) << c.args;
    } else {
      ASSERT_FALSE(value) << c.args;
      EXPECT_EQ(value.error(), c.error) << c.args;
    }
  }
  // A signed JSON integer built in code counts when it is not negative.
  Json built = Json::object();
  // The cast makes the JSON hold a signed number, whereas the literals parsed above become
  // unsigned ones; both forms have to be accepted.
  built["depth"] = static_cast<std::int64_t>(12);
  EXPECT_EQ(*CommandArgs("set_depth", built).unsigned_integer("depth"), 12u);
}

TEST(CommandArgs, TextAndBooleanRefuseOtherTypes) {
  // `number` and `flag` hold values that a lenient reader could convert, 1 to true and "true" to a
  // boolean; neither conversion is allowed.
  auto args = Json::parse(R"({"symbol":"abat","visible":true,"number":1,"flag":"true"})");
  // One reader serves all the reads below: a refused read does not disturb the ones after it, and
  // `number` can be asked for twice as different kinds.
  CommandArgs reader("connect", args);
  EXPECT_EQ(*reader.text("symbol"), "abat");
  EXPECT_EQ(*reader.boolean("visible"), true);
  EXPECT_EQ(reader.text("number").error(),
            "invalid args `number` for command `connect`: expected a string");
  EXPECT_EQ(reader.boolean("flag").error(),
            "invalid args `flag` for command `connect`: expected a boolean");
  EXPECT_EQ(reader.boolean("number").error(),
            "invalid args `number` for command `connect`: expected a boolean");
}

TEST(CommandArgs, ArgumentsMustBeAnObjectOrNothing) {
  // Null stands for a command sent without arguments, so it passes like an empty object.
  for (const char* ok : {"null", "{}", R"({"x":1})"})
    EXPECT_TRUE(CommandArgs("get_state", Json::parse(ok)).check_object()) << ok;
  // The inner quotes belong to the JSON, which makes the third input a string value. The refusal
  // names no argument, because the whole input has the wrong shape.
  for (const char* bad : {"[]", "1", R"("text")", "true"}) {
    auto args = Json::parse(bad);
    auto checked = CommandArgs("get_state", args).check_object();
    ASSERT_FALSE(checked) << bad;
    EXPECT_EQ(checked.error(), "invalid args for command `get_state`: expected a JSON object");
  }
}

TEST(CommandArgs, CheckReadsTheArgumentsOfTheSpecsAndReportsTheFirstThatFails) {
  // The order of this table, not the order of the keys in the input, decides which failure is
  // reported when there are several.
  const Parameter parameters[] = {{"symbol", ArgKind::text, Presence::required},
                                  {"depth", ArgKind::unsigned_integer, Presence::required},
                                  {"visible", ArgKind::boolean, Presence::required}};
  // Keys in any order; keys no parameter names are ignored.
  auto args = Json::parse(R"({"visible":false,"other":[1],"depth":7,"symbol":"abat"})");
  auto checked = CommandArgs("connect", args).check(parameters);
  ASSERT_TRUE(checked) << checked.error();
  EXPECT_EQ(checked->text("symbol"), "abat");
  EXPECT_EQ(checked->unsigned_integer("depth"), 7u);
  // Reads after the check return the bare value and not a result, so this tests that `visible` is
  // false, not that the read failed.
  EXPECT_FALSE(checked->boolean("visible"));
  // A handler that reads what its parameters do not give is a fault of the table.
  EXPECT_THROW(checked->boolean("symbol"), std::logic_error);
  // `other` was in the input, but no parameter names it, so it is not available after the check.
  EXPECT_THROW(checked->text("other"), std::logic_error);

  struct Case {
    const char* args;
    const char* error;
  };
  // Each of the first three rows mends the argument reported by the row before and leaves the
  // later ones bad: without `symbol` the bad `depth` and `visible` go unmentioned, then `depth` is
  // reported, then `visible`. Null input behaves like an object without keys.
  const Case failures[] = {
      {R"({"depth":-1,"visible":1})",
       "invalid args `symbol` for command `connect`: missing required key `symbol`"},
      {R"({"symbol":"a","depth":-1,"visible":1})",
       "invalid args `depth` for command `connect`: expected an unsigned integer"},
      {R"({"symbol":"a","depth":1,"visible":1})",
       "invalid args `visible` for command `connect`: expected a boolean"},
      {R"(null)", "invalid args `symbol` for command `connect`: missing required key `symbol`"},
  };
  for (const auto& c : failures) {
    auto failing = Json::parse(c.args);
    auto refused = CommandArgs("connect", failing).check(parameters);
    ASSERT_FALSE(refused) << c.args;
    EXPECT_EQ(refused.error(), c.error) << c.args;
  }
  // A command without arguments takes anything that is an object, or nothing.
  EXPECT_TRUE(CommandArgs("get_state", args).check({}));
}

TEST(CommandArgs, AnOptionalArgumentMayBeLeftOutButNotGivenOfTheWrongKind) {
  const Parameter parameters[] = {{"symbol", ArgKind::text, Presence::required},
                                  {"fromMs", ArgKind::unsigned_integer, Presence::optional},
                                  {"visible", ArgKind::boolean, Presence::optional}};
  struct Case {
    const char* args;
    bool has_from;
    bool has_visible;
  };
  // An argument counts as given by its key, not by its value: `fromMs` of 0 is present.
  const Case given[] = {
      {R"({"symbol":"a"})", false, false},
      {R"({"symbol":"a","fromMs":0})", true, false},
      {R"({"symbol":"a","visible":true,"fromMs":12})", true, true},
  };
  for (const auto& c : given) {
    auto json = Json::parse(c.args);
    auto checked = CommandArgs("read_range", json).check(parameters);
    ASSERT_TRUE(checked) << c.args << ": " << checked.error();
    EXPECT_EQ(checked->has("fromMs"), c.has_from) << c.args;
    EXPECT_EQ(checked->has("visible"), c.has_visible) << c.args;
    EXPECT_TRUE(checked->has("symbol"));
    // A handler has to ask has() before it reads an optional argument, because reading one that
    // was left out throws instead of returning a default.
    if (c.has_from)
      EXPECT_EQ(checked->unsigned_integer("fromMs"), json["fromMs"].get<std::uint64_t>());
    else
      EXPECT_THROW(checked->unsigned_integer("fromMs"), std::logic_error) << c.args;
  }

  struct Failure {
    const char* args;
    const char* error;
  };
  // Optional covers only absence: -1 for `fromMs` is refused and not treated as if the key were
  // missing.
  const Failure failures[] = {
      {R"({"symbol":"a","fromMs":-1})",
       "invalid args `fromMs` for command `read_range`: expected an unsigned integer"},
      // Null is a value, not a key left out.
      {R"({"symbol":"a","visible":null})",
       "invalid args `visible` for command `read_range`: expected a boolean"},
      // Optional arguments do not make a required one optional.
      {R"({"fromMs":1})",
       "invalid args `symbol` for command `read_range`: missing required key `symbol`"},
  };
  for (const auto& c : failures) {
    auto json = Json::parse(c.args);
    auto refused = CommandArgs("read_range", json).check(parameters);
    ASSERT_FALSE(refused) << c.args;
    EXPECT_EQ(refused.error(), c.error) << c.args;
  }
}

}  // namespace
}  // namespace depthpane::app

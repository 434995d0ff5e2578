/*
 * Checks how one text message from the LULD feed is read, without any connection. Each case goes
 * through `read_luld_message`, and `outcome` turns the resulting variant into a text that the
 * table can compare. A band update is written out as the JSON the page would get, so the defaults
 * for bad fields and the page's format are checked together. The cases are independent of each
 * other and may stand in any order.
 */
#include "luld/luld_message.hpp"

#include <gtest/gtest.h>
#include <string>
#include <variant>

namespace depthpane::app {
namespace {

// The update as the page receives it, or a name for what else came out.
std::string outcome(std::string_view text) {
  // Broken input must come back as an ordinary value too: the truncated and non-JSON cases would
  // fail the test if this call threw.
  const LuldServerMessage message = read_luld_message(text);
  if (const auto* update = std::get_if<LuldUpdatePayload>(&message))
    return to_json(*update).dump();
  // What is neither an update nor a ping counts as ignored. These two names cannot be confused
  // with an update, whose dump begins with a brace.
  return std::holds_alternative<LuldPing>(message) ? "ping" : "ignored";
}

TEST(LuldMessage, BandUpdatesTakeDefaultsForMissingOrMistypedFields) {
  struct Case {
    const char* name;
    const char* text;
    const char* expected;
  };
  // The type decides whether there is an update, and its match is case-sensitive. After that each
  // field stands alone: a limit given as the text "105.25" becomes 0.0 while the other limit keeps
  // its 95.5. `data` has to be present, but null or 42 is enough to yield an update made of
  // defaults. The symbol is not compared with the one subscribed to.
  const Case cases[] = {
      {"complete",
       R"({"type":"Luld","data":{"symbol":"AAPL","limit_up":105.25,"limit_down":95.5,"indicator":"A"}})",
       R"({"symbol":"AAPL","limit_up":105.25,"limit_down":95.5,"indicator":"A"})"},
      {"integers are numbers too",
       R"({"type":"Luld","data":{"symbol":"AAPL","limit_up":105,"limit_down":-3,"indicator":"B"}})",
       R"({"symbol":"AAPL","limit_up":105.0,"limit_down":-3.0,"indicator":"B"})"},
      {"no limit_down",
       R"({"type":"Luld","data":{"symbol":"AAPL","limit_up":105.25,"indicator":"A"}})",
       R"({"symbol":"AAPL","limit_up":105.25,"limit_down":0.0,"indicator":"A"})"},
      {"limit_up as text",
       R"({"type":"Luld","data":{"symbol":"AAPL","limit_up":"105.25","limit_down":95.5}})",
       R"({"symbol":"AAPL","limit_up":0.0,"limit_down":95.5,"indicator":null})"},
      {"no indicator", R"({"type":"Luld","data":{"symbol":"AAPL","limit_up":1,"limit_down":0.5}})",
       R"({"symbol":"AAPL","limit_up":1.0,"limit_down":0.5,"indicator":null})"},
      {"mistyped symbol and indicator",
       R"({"type":"Luld","data":{"symbol":7,"limit_up":true,"limit_down":null,"indicator":["A"]}})",
       R"({"symbol":"","limit_up":0.0,"limit_down":0.0,"indicator":null})"},
      {"data null", R"({"type":"Luld","data":null})",
       R"({"symbol":"","limit_up":0.0,"limit_down":0.0,"indicator":null})"},
      {"data a number", R"({"type":"Luld","data":42})",
       R"({"symbol":"","limit_up":0.0,"limit_down":0.0,"indicator":null})"},
      {"data empty", R"({"data":{},"type":"Luld"})",
       R"({"symbol":"","limit_up":0.0,"limit_down":0.0,"indicator":null})"},
      {"another symbol than subscribed, extra fields",
       R"({"type":"Luld","seq":3,"data":{"symbol":"MSFT","limit_up":2.5,"limit_down":1.5,"x":1}})",
       R"({"symbol":"MSFT","limit_up":2.5,"limit_down":1.5,"indicator":null})"},
      {"ping", R"({"type":"Ping"})", "ping"},
      {"ping with more members", R"({"time":1,"type":"Ping"})", "ping"},
      {"no data", R"({"type":"Luld"})", "ignored"},
      {"lower-case luld", R"({"type":"luld","data":{"symbol":"AAPL"}})", "ignored"},
      {"lower-case ping", R"({"type":"ping"})", "ignored"},
      {"other type", R"({"type":"Status","data":{"symbol":"AAPL"}})", "ignored"},
      {"type not a text", R"({"type":1,"data":{}})", "ignored"},
      {"no type", R"({"data":{"symbol":"AAPL"}})", "ignored"},
      {"not an object", R"(["Luld",{"symbol":"AAPL"}])", "ignored"},
      {"a bare text", R"("Ping")", "ignored"},
      {"not JSON", "Luld AAPL 105 95", "ignored"},
      {"truncated JSON", R"({"type":"Luld","data":{"symbol":"AAPL")", "ignored"},
      {"empty", "", "ignored"},
  };
  // The case's name is printed on failure, and the loop goes on, so one run shows all the cases
  // that broke.
  for (const auto& c : cases)
    EXPECT_EQ(outcome(c.text), c.expected) << c.name;
}

}  // namespace
}  // namespace depthpane::app

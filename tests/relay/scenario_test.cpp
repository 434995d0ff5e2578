/*
 * Feeds scenario text to Scenario::parse, builder calls to on and a file to load, then checks the
 * resulting scripts or error text. A scenario maps an endpoint and a connection number to an
 * ordered list of step variants, and script_for returns that list or null. Connection lines choose
 * the script that later step lines append to. The same ordering and value rules reach the caller
 * in two ways: parse reports them as its own error, while a scenario assembled with on needs an
 * explicit validate call.
 */
#include "relay/scenario.hpp"

#include <gtest/gtest.h>

#include <fstream>

namespace depthpane::relay {
namespace {

// The first step comes before any connection line, so it lands in l2 connection 0. The later
// {"connection":0} line selects that script again and appends to it. It names no endpoint and so
// goes back to l2, although the line before it had selected luld.
TEST(ScenarioParse, StepsLandInTheSelectedConnectionsInOrder) {
  auto scenario = Scenario::parse(R"(
# comments and blank lines are skipped

{"await_subscribe":true}
{"connection":2}
{"reject":503}
{"connection":1,"endpoint":"luld"}
{"send_text":"{\"type\":\"Ping\"}"}
{"await_pong":true}
{"connection":0}
{"send":{"type":"trade","seq":9}}
{"close":1001}
)");
  ASSERT_TRUE(scenario) << scenario.error();
  // The three scripts are l2 0, l2 2 and luld 1; returning to connection 0 must not create a
  // fourth.
  ASSERT_EQ(scenario->scripts.size(), 3u);

  // Three steps from two separate places in the text: await_subscribe from the top, then send and
  // close from the end.
  const auto* first = scenario->script_for(Endpoint::l2, 0);
  ASSERT_NE(first, nullptr);
  ASSERT_EQ(first->size(), 3u);
  EXPECT_TRUE(std::holds_alternative<step::AwaitSubscribe>((*first)[0]));
  const auto& send = std::get<step::Send>((*first)[1]);
  // The dump must put type before seq, as written. An object type that sorts its keys would put
  // seq first and change the bytes sent.
  EXPECT_EQ(send.message.dump(), R"({"type":"trade","seq":9})");  // order kept
  EXPECT_EQ(std::get<step::Close>((*first)[2]).code, std::optional<std::uint16_t>(1001));

  const auto* third = scenario->script_for(Endpoint::l2, 2);
  ASSERT_NE(third, nullptr);
  EXPECT_EQ(std::get<step::Reject>(third->at(0)).status, 503u);

  // Connection numbers count separately for each endpoint, so luld 1 neither fills l2 1 nor
  // implies luld 0, as the two null checks below confirm.
  const auto* luld = scenario->script_for(Endpoint::luld, 1);
  ASSERT_NE(luld, nullptr);
  EXPECT_EQ(std::get<step::SendText>(luld->at(0)).text, R"({"type":"Ping"})");
  EXPECT_TRUE(std::holds_alternative<step::AwaitPong>(luld->at(1)));

  EXPECT_EQ(scenario->script_for(Endpoint::l2, 1), nullptr);  // market
  EXPECT_EQ(scenario->script_for(Endpoint::luld, 0), nullptr);
}

// One script holds the step kinds that the test above leaves out. The market step without a
// message count comes last because nothing may follow it.
TEST(ScenarioParse, EveryStepKind) {
  auto scenario = Scenario::parse(R"({"connection":0}
{"delay_ms":5}
{"next_seq":40}
{"close_after":3}
{"accept":true}
{"send_hex":"c1FF"}
{"send_raw_hex":"8200"}
{"ws_ping":"hi"}
{"market":{"messages":4}}
{"firehose":{"count":10,"snapshot":true}}
{"firehose":{"count":0}}
{"market":true})");
  ASSERT_TRUE(scenario) << scenario.error();
  const auto& steps = *scenario->script_for(Endpoint::l2, 0);
  // Twelve lines give eleven steps, since the connection line selects a script and adds no step of
  // its own.
  ASSERT_EQ(steps.size(), 11u);
  EXPECT_EQ(std::get<step::Delay>(steps[0]).duration, std::chrono::milliseconds(5));
  EXPECT_EQ(std::get<step::NextSeq>(steps[1]).seq, 40u);
  EXPECT_EQ(std::get<step::CloseAfter>(steps[2]).messages, 3u);
  EXPECT_TRUE(std::holds_alternative<step::Accept>(steps[3]));
  // Hex digits are accepted in both cases: "c1FF" becomes the two bytes c1 and ff.
  EXPECT_EQ(std::get<step::SendBinary>(steps[4]).bytes, std::string("\xc1\xff"));
  // The explicit length 2 keeps the trailing zero byte; without it the expected string would end
  // after 0x82.
  EXPECT_EQ(std::get<step::SendRaw>(steps[5]).bytes, std::string("\x82\x00", 2));
  EXPECT_EQ(std::get<step::WsPing>(steps[6]).payload, "hi");
  EXPECT_EQ(std::get<step::Market>(steps[7]).messages, std::optional<std::uint64_t>(4));
  EXPECT_EQ(std::get<step::Firehose>(steps[8]).count, 10u);
  EXPECT_TRUE(std::get<step::Firehose>(steps[8]).snapshot);
  // An omitted snapshot member reads as false, and a count of 0 is accepted.
  EXPECT_FALSE(std::get<step::Firehose>(steps[9]).snapshot);
  // The plain true form leaves the message count unset, which differs from the {"messages":4} form
  // above.
  EXPECT_FALSE(std::get<step::Market>(steps[10]).messages.has_value());
}

// With "last", connection 7 has no script of its own and gets that of connection 1, the highest
// numbered one, so the step found is reset and not the reject of connection 0. The fallback stays
// within one endpoint.
TEST(ScenarioParse, UnscriptedLastReusesTheHighestScript) {
  auto scenario = Scenario::parse(R"({"unscripted":"last"}
{"connection":0}
{"reject":401}
{"connection":1}
{"reset":true})");
  ASSERT_TRUE(scenario) << scenario.error();
  const auto* later = scenario->script_for(Endpoint::l2, 7);
  ASSERT_NE(later, nullptr);
  EXPECT_TRUE(std::holds_alternative<step::Reset>(later->at(0)));
  EXPECT_EQ(scenario->script_for(Endpoint::luld, 0), nullptr);  // no LULD script at all
}

// Each text must fail to parse, with an error that contains the expected fragment. Matching a
// fragment leaves the rest of the wording free to change.
TEST(ScenarioParse, BadLinesNameTheirLineNumber) {
  struct Case {
    const char* text;
    const char* expected;
  };
  // The first case has a good line before the bad one, so the expected number 2 shows that lines
  // are counted from 1 and that the failing line is named. The two send_hex cases separate a wrong
  // digit count from a wrong digit.
  const Case cases[] = {
      {"{\"await_subscribe\":true}\nnot json", "scenario line 2: not valid JSON"},
      {"[1,2]", "line 1: expected a JSON object"},
      {R"({"frobnicate":true})", "unknown step \"frobnicate\""},
      {R"({"reset":true,"close":true})", "exactly one key"},
      {R"({"await_subscribe":false})", "expected true"},
      {R"({"send_hex":"abc"})", "odd number"},
      {R"({"send_hex":"zz"})", "not a hex digit"},
      {R"({"next_seq":-1})", "unsigned integer"},
      {R"({"connection":0,"endpoint":"l3"})", "optionally \"endpoint\""},
      {R"({"unscripted":"sometimes"})", "\"market\" or \"last\""},
      {R"({"market":{"count":3}})", "expected true or {\"messages\":N}"},
      {R"({"firehose":{"count":3,"turbo":true}})", "unexpected member \"turbo\""},
      {R"({"close":70000})", "0 to 65535"},
  };
  for (const auto& c : cases) {
    auto scenario = Scenario::parse(c.text);
    // A fatal check, so error() is not read from a scenario that parsed; it ends the whole test,
    // leaving the remaining cases unrun.
    ASSERT_FALSE(scenario) << c.text;
    EXPECT_NE(scenario.error().find(c.expected), std::string::npos)
        << c.text << " gave: " << scenario.error();
  }
}

// These texts are well formed line by line and fail on how the steps combine or on a value out of
// range. Steps are numbered from 1. For a step that must be last, the message names that step; for
// a late reject it names the reject itself.
TEST(ScenarioValidate, RulesAboutOrderAndValues) {
  struct Case {
    const char* text;
    const char* expected;  // empty: valid
  };
  // Delay and next_seq may come before a reject, since neither answers the upgrade, whereas accept
  // and send_text do. A market step with a message count ends by itself, so a close may follow it;
  // one without a count must be last.
  const Case cases[] = {
      {"{\"reset\":true}\n{\"send_text\":\"x\"}", "step 1: nothing may follow this step"},
      {"{\"market\":true}\n{\"close\":true}", "step 1: nothing may follow"},
      {"{\"silent\":true}\n{\"delay_ms\":1}", "nothing may follow"},
      {"{\"accept\":true}\n{\"reject\":401}", "step 2: reject after the upgrade"},
      {"{\"send_text\":\"x\"}\n{\"reject\":401}", "reject after the upgrade"},
      {"{\"delay_ms\":10}\n{\"next_seq\":3}\n{\"reject\":401}", ""},
      {"{\"reject\":101}", "other than 101"},
      {"{\"reject\":600}", "100 to 599"},
      {"{\"close_after\":0}", "at least 1 message"},
      {"{\"market\":{\"messages\":0}}", "at least 1 message"},
      {"{\"market\":{\"messages\":2}}\n{\"close\":true}", ""},
  };
  for (const auto& c : cases) {
    auto scenario = Scenario::parse(c.text);
    // An empty expectation marks a valid scenario, which has no error text to search.
    if (*c.expected == '\0') {
      EXPECT_TRUE(scenario) << c.text << " gave: " << scenario.error();
      continue;
    }
    ASSERT_FALSE(scenario) << c.text;
    EXPECT_NE(scenario.error().find(c.expected), std::string::npos)
        << c.text << " gave: " << scenario.error();
  }

  Scenario built;
  // Steps added through on are not checked until validate runs. The 126 byte payload is one byte
  // over what a WebSocket control frame can carry.
  built.on(0, {step::WsPing{std::string(126, 'x')}});
  auto ok = built.validate();
  ASSERT_FALSE(ok);
  EXPECT_NE(ok.error().find("over 125 bytes"), std::string::npos) << ok.error();
}

// QUIC scripts have steps of their own, and each kind of connection refuses the other's. The
// accepted text comes first, then the refused combinations.
TEST(ScenarioParse, QuicConnectionsAndTheirSteps) {
  auto scenario = Scenario::parse(R"({"connection":0,"endpoint":"quic"}
{"answer":"ok\n"}
{"via":"datagram"}
{"stream_hex":"0000000190"}
{"await_streams_read":true}
{"via":"stream"}
{"close":3})");
  ASSERT_TRUE(scenario) << scenario.error();
  const auto* steps = scenario->script_for(Endpoint::quic, 0);
  ASSERT_NE(steps, nullptr);
  ASSERT_EQ(steps->size(), 6u);
  EXPECT_EQ(std::get<step::Answer>((*steps)[0]).text, "ok\n");
  EXPECT_EQ(std::get<step::Via>((*steps)[1]).delivery, Delivery::datagram);
  // Ten hex digits give five bytes. The length is passed because the data starts with zero bytes,
  // which would otherwise leave the expected string empty.
  EXPECT_EQ(std::get<step::StreamBytes>((*steps)[2]).bytes, std::string("\0\0\0\x01\x90", 5));
  EXPECT_TRUE(std::holds_alternative<step::AwaitStreamsRead>((*steps)[3]));
  EXPECT_EQ(std::get<step::Via>((*steps)[4]).delivery, Delivery::stream);
  // A script for quic connection 0 must not show up as l2 connection 0.
  EXPECT_EQ(scenario->script_for(Endpoint::l2, 0), nullptr);

  struct Case {
    const char* text;
    const char* expected;
  };
  // The refusals name the endpoint, the connection and the step. An answer counts as the upgrade
  // here, so a reject after it is refused just as one after accept is on a WebSocket.
  const Case refused[] = {
      {"{\"connection\":0,\"endpoint\":\"quic\"}\n{\"send_text\":\"x\"}",
       "quic connection 0, step 1: not a step of QUIC connections"},
      {"{\"connection\":0,\"endpoint\":\"quic\"}\n{\"await_pong\":true}",
       "not a step of QUIC connections"},
      {"{\"connection\":0}\n{\"via\":\"stream\"}",
       "l2 connection 0, step 1: not a step of WebSocket"},
      {"{\"connection\":1,\"endpoint\":\"luld\"}\n{\"answer\":\"ok\"}", "not a step of WebSocket"},
      {"{\"connection\":0,\"endpoint\":\"quic\"}\n{\"answer\":\"x\"}\n{\"reject\":401}",
       "reject after the upgrade"},
      {"{\"connection\":0,\"endpoint\":\"quic\"}\n{\"via\":\"carrier pigeon\"}",
       "expected \"stream\" or \"datagram\""},
  };
  for (const auto& c : refused) {
    auto parsed = Scenario::parse(c.text);
    ASSERT_FALSE(parsed) << c.text;
    EXPECT_NE(parsed.error().find(c.expected), std::string::npos)
        << c.text << " gave: " << parsed.error();
  }
  // The counterpart of the refused answer and reject pair: via leaves the connection unanswered,
  // so a reject may still follow.
  EXPECT_TRUE(
      Scenario::parse("{\"connection\":0,\"endpoint\":\"quic\"}\n{\"via\":\"stream\"}\n"
                      "{\"reject\":503}"))
      << "choosing the carrier does not answer the auth line";
}

TEST(ScenarioBuild, OnExtendsAnExistingScript) {
  Scenario scenario;
  // The second call for l2 1 appends to the script made by the first. The luld call uses the same
  // number but starts a separate script, so two scripts result, with two steps and one step.
  scenario.on(1, {step::Accept{}}).on(1, {step::Close{}}).on(1, {step::Silent{}}, Endpoint::luld);
  ASSERT_EQ(scenario.scripts.size(), 2u);
  EXPECT_EQ(scenario.script_for(Endpoint::l2, 1)->size(), 2u);
  EXPECT_EQ(scenario.script_for(Endpoint::luld, 1)->size(), 1u);
  EXPECT_TRUE(scenario.validate());
}

TEST(ScenarioLoad, ReadsAFileAndReportsAMissingOne) {
  // The process id in the name keeps test processes that run at the same time from sharing a file.
  const auto path = std::filesystem::temp_directory_path() /
                    ("relay-scenario-" + std::to_string(::getpid()) + ".jsonl");
  {
    // The stream lives in its own block so that it is flushed and closed before load opens the
    // file.
    std::ofstream file(path);
    file << "{\"connection\":3}\n{\"reject\":403}\n";
  }
  auto loaded = Scenario::load(path);
  // Removed before the assertions, so a failure leaves no file behind. The same path then serves
  // as the missing file below.
  std::filesystem::remove(path);
  ASSERT_TRUE(loaded) << loaded.error();
  EXPECT_EQ(std::get<step::Reject>(loaded->script_for(Endpoint::l2, 3)->at(0)).status, 403u);

  auto missing = Scenario::load(path);
  ASSERT_FALSE(missing);
  EXPECT_NE(missing.error().find("cannot read scenario file"), std::string::npos);
}

}  // namespace
}  // namespace depthpane::relay

/*
 * Turns JSON lines into step scripts, one per endpoint and connection number, and finds the script
 * a connection runs. load reads the file and hands its text to parse, which remembers the current
 * endpoint and connection, converts each step line with parse_step and appends it through on.
 * validate comes last, because the order of steps can only be judged on a complete script.
 * Failures travel back as Result values, with the outer functions putting the place, such as a
 * line or step number, in front of the text.
 */
#include "relay/scenario.hpp"

#include <fmt/format.h>

#include <fstream>
#include <sstream>

namespace depthpane::relay {
namespace {

using Json = nlohmann::ordered_json;

std::string endpoint_name(Endpoint endpoint) {
  switch (endpoint) {
    case Endpoint::l2:
      return "l2";
    case Endpoint::luld:
      return "luld";
    case Endpoint::quic:
      return "quic";
  }
  return "";
}

Result<std::string> parse_hex(const Json& value) {
  if (!value.is_string())
    return Error{"expected a string of hex digits"};
  const auto& text = value.get_ref<const std::string&>();
  // An even length means the loop below finds a second digit for each pair. An empty string passes
  // and yields no bytes.
  if (text.size() % 2 != 0)
    return Error{"odd number of hex digits"};
  auto digit = [](char c) -> int {
    if (c >= '0' && c <= '9')
      return c - '0';
    if (c >= 'a' && c <= 'f')
      return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
      return c - 'A' + 10;
    return -1;
  };
  std::string bytes;
  for (std::size_t i = 0; i < text.size(); i += 2) {
    const int high = digit(text[i]);
    const int low = digit(text[i + 1]);
    if (high < 0 || low < 0)
      return Error{"not a hex digit"};
    // Two digits make one byte: "82" gives 8 * 16 + 2 = 130, which is 0x82.
    bytes.push_back(static_cast<char>(high * 16 + low));
  }
  return bytes;
}

Result<std::uint64_t> parse_count(const Json& value) {
  // The JSON parser stores a plain non-negative integer as unsigned, so 5 passes while -5, 5.0 and
  // "5" are refused. An integer too large for 64 bits is parsed as a float and refused as well.
  if (!value.is_number_unsigned())
    return Error{"expected an unsigned integer"};
  return value.get<std::uint64_t>();
}

Result<void> expect_true(const Json& value) {
  // false is an error and not a way to switch a step off, so {"accept":false} does not silently
  // vanish from a script.
  if (!value.is_boolean() || !value.get<bool>())
    return Error{"expected true"};
  return {};
}

Result<Step> parse_step(const std::string& key, const Json& value) {
  // For steps without parameters: the step is passed in ready-made and returned only when the
  // value is true.
  auto flag = [&](Step step) -> Result<Step> {
    if (auto ok = expect_true(value); !ok)
      return Error{ok.error()};
    return step;
  };
  if (key == "accept")
    return flag(step::Accept{});
  if (key == "reset")
    return flag(step::Reset{});
  if (key == "silent")
    return flag(step::Silent{});
  if (key == "await_subscribe")
    return flag(step::AwaitSubscribe{});
  if (key == "await_pong")
    return flag(step::AwaitPong{});
  if (key == "await_streams_read")
    return flag(step::AwaitStreamsRead{});
  if (key == "reject") {
    auto status = parse_count(value);
    if (!status)
      return Error{status.error()};
    // Capped before narrowing to unsigned, or 4294967697 (2^32 + 401) would wrap round to a valid
    // 401. The cap itself lies outside the range validate_step accepts, so such a status is still
    // refused there.
    return Step{step::Reject{static_cast<unsigned>(std::min<std::uint64_t>(*status, 100000))}};
  }
  if (key == "close") {
    // true means a close without a code. false also comes this way and is refused by flag; other
    // values must be a number that fits 16 bits.
    if (value.is_boolean())
      return flag(step::Close{});
    auto code = parse_count(value);
    if (!code || *code > 0xFFFF)
      return Error{"expected true or a status code from 0 to 65535"};
    return Step{step::Close{static_cast<std::uint16_t>(*code)}};
  }
  if (key == "send")
    return Step{step::Send{value}};
  if (key == "send_hex" || key == "send_raw_hex" || key == "stream_hex") {
    auto bytes = parse_hex(value);
    if (!bytes)
      return Error{bytes.error()};
    if (key == "send_hex")
      return Step{step::SendBinary{std::move(*bytes)}};
    if (key == "stream_hex")
      return Step{step::StreamBytes{std::move(*bytes)}};
    return Step{step::SendRaw{std::move(*bytes)}};
  }
  if (key == "send_text" || key == "ws_ping" || key == "answer") {
    if (!value.is_string())
      return Error{"expected a string"};
    if (key == "send_text")
      return Step{step::SendText{value.get<std::string>()}};
    if (key == "answer")
      return Step{step::Answer{value.get<std::string>()}};
    return Step{step::WsPing{value.get<std::string>()}};
  }
  if (key == "via") {
    if (value == "stream")
      return Step{step::Via{Delivery::stream}};
    if (value == "datagram")
      return Step{step::Via{Delivery::datagram}};
    return Error{R"(expected "stream" or "datagram")"};
  }
  if (key == "next_seq" || key == "delay_ms" || key == "close_after") {
    auto count = parse_count(value);
    if (!count)
      return Error{count.error()};
    if (key == "next_seq")
      return Step{step::NextSeq{*count}};
    // The cap of 2^40 ms, almost 35 years, keeps the cast to a signed 64-bit count from turning
    // negative.
    if (key == "delay_ms")
      return Step{step::Delay{std::chrono::milliseconds(
          static_cast<std::int64_t>(std::min<std::uint64_t>(*count, std::uint64_t{1} << 40)))}};
    return Step{step::CloseAfter{*count}};
  }
  if (key == "market") {
    if (value.is_boolean())
      return flag(step::Market{});
    if (!value.is_object() || value.size() != 1 || !value.contains("messages"))
      return Error{R"(expected true or {"messages":N})"};
    // Indexing a const object requires the key to exist, which the contains test above has
    // established.
    auto count = parse_count(value["messages"]);
    if (!count)
      return Error{"messages: " + count.error()};
    return Step{step::Market{*count}};
  }
  if (key == "firehose") {
    if (!value.is_object() || !value.contains("count"))
      return Error{R"(expected {"count":N} with an optional "snapshot":true)"};
    step::Firehose firehose;
    // Walking the members catches misspelled ones. A "snapshot" that is not a boolean also ends in
    // the unexpected member error.
    for (const auto& [member, member_value] : value.items()) {
      if (member == "count") {
        auto count = parse_count(member_value);
        if (!count)
          return Error{"count: " + count.error()};
        firehose.count = *count;
      } else if (member == "snapshot" && member_value.is_boolean()) {
        firehose.snapshot = member_value.get<bool>();
      } else {
        return Error{"unexpected member \"" + member + "\""};
      }
    }
    return Step{firehose};
  }
  return Error{"unknown step \"" + key + "\""};
}

// A market with a message count finishes and lets the script go on; without a count it runs for
// the rest of the connection, so it is terminal.
bool is_terminal(const Step& s) {
  if (const auto* market = std::get_if<step::Market>(&s))
    return !market->messages;
  return std::holds_alternative<step::Reject>(s) || std::holds_alternative<step::Reset>(s) ||
         std::holds_alternative<step::Close>(s) || std::holds_alternative<step::Silent>(s);
}

// Steps that may run before the upgrade (or the auth answer) without answering it.
bool keeps_upgrade_pending(const Step& s) {
  return std::holds_alternative<step::Delay>(s) || std::holds_alternative<step::NextSeq>(s) ||
         std::holds_alternative<step::CloseAfter>(s) || std::holds_alternative<step::Via>(s) ||
         std::holds_alternative<step::AwaitStreamsRead>(s);
}

// Steps that only one kind of transport can carry out.
bool websocket_only(const Step& s) {
  return std::holds_alternative<step::SendText>(s) || std::holds_alternative<step::SendRaw>(s) ||
         std::holds_alternative<step::WsPing>(s) || std::holds_alternative<step::AwaitPong>(s);
}
bool quic_only(const Step& s) {
  return std::holds_alternative<step::Answer>(s) || std::holds_alternative<step::StreamBytes>(s) ||
         std::holds_alternative<step::Via>(s) || std::holds_alternative<step::AwaitStreamsRead>(s);
}

// Checks what can be told from one step alone. The limits sit here and not in parse_step so that
// they also hold for scenarios built in C++, which never pass through the parser.
Result<void> validate_step(const Step& s) {
  if (const auto* reject = std::get_if<step::Reject>(&s)) {
    if (reject->status < 100 || reject->status > 599 || reject->status == 101)
      return Error{"reject needs an HTTP status from 100 to 599 other than 101"};
  } else if (const auto* ping = std::get_if<step::WsPing>(&s)) {
    if (ping->payload.size() > 125)
      return Error{"ws_ping payload over 125 bytes"};
  } else if (const auto* close_after = std::get_if<step::CloseAfter>(&s)) {
    if (close_after->messages == 0)
      return Error{"close_after needs at least 1 message"};
  } else if (const auto* market = std::get_if<step::Market>(&s)) {
    if (market->messages && *market->messages == 0)
      return Error{"market needs at least 1 message"};
  }
  return {};
}

}  // namespace

// Steps for a pair of endpoint and connection that already has a script are appended to it, so a
// pair added through here has one script and its steps keep the order of the calls. An empty list
// still creates a script. Returns the scenario itself so that calls can be chained.
Scenario& Scenario::on(std::size_t connection, std::vector<Step> steps, Endpoint endpoint) {
  for (auto& script : scripts) {
    if (script.endpoint == endpoint && script.connection == connection) {
      script.steps.insert(script.steps.end(), std::make_move_iterator(steps.begin()),
                          std::make_move_iterator(steps.end()));
      return *this;
    }
  }
  scripts.push_back({endpoint, connection, std::move(steps)});
  return *this;
}

// An exact match wins; otherwise, with Unscripted::last, the highest-numbered script of the same
// endpoint is used. With L2 scripts 0 and 2, connections 1 and 5 both run script 2. The pointer
// refers into scripts, so adding a script afterwards can leave it dangling.
const std::vector<Step>* Scenario::script_for(Endpoint endpoint, std::size_t connection) const {
  const ConnectionScript* highest = nullptr;
  for (const auto& script : scripts) {
    if (script.endpoint != endpoint)
      continue;
    if (script.connection == connection)
      return &script.steps;
    if (!highest || script.connection > highest->connection)
      highest = &script;
  }
  if (unscripted == Unscripted::last && highest)
    return &highest->steps;
  return nullptr;
}

Result<void> Scenario::validate() const {
  for (const auto& script : scripts) {
    const auto where =
        fmt::format("{} connection {}", endpoint_name(script.endpoint), script.connection);
    const bool quic = script.endpoint == Endpoint::quic;
    // True while the steps so far have all left the upgrade unanswered. A delay followed by a
    // reject is therefore valid, while accept followed by reject fails at step 2.
    bool pending_upgrade = true;
    for (std::size_t i = 0; i < script.steps.size(); ++i) {
      const Step& s = script.steps[i];
      if (auto ok = validate_step(s); !ok)
        return Error{fmt::format("{}, step {}: {}", where, i + 1, ok.error())};
      if (quic ? websocket_only(s) : quic_only(s))
        return Error{fmt::format("{}, step {}: not a step of {} connections", where, i + 1,
                                 quic ? "QUIC" : "WebSocket")};
      if (is_terminal(s) && i + 1 != script.steps.size())
        return Error{fmt::format("{}, step {}: nothing may follow this step", where, i + 1)};
      if (std::holds_alternative<step::Reject>(s) && !pending_upgrade)
        return Error{fmt::format("{}, step {}: reject after the upgrade", where, i + 1)};
      // Updated after the reject test, so that a reject is judged by the steps before it and not
      // by itself. Once false, it stays false for the rest of the script.
      pending_upgrade = pending_upgrade && keeps_upgrade_pending(s);
    }
  }
  return {};
}

Result<Scenario> Scenario::parse(std::string_view json_lines) {
  Scenario scenario;
  Endpoint endpoint = Endpoint::l2;
  std::size_t connection = 0;
  std::size_t line_number = 0;
  std::istringstream input{std::string(json_lines)};
  std::string line;
  while (std::getline(input, line)) {
    ++line_number;
    // The carriage return counts as blank, so an empty line in a file with CRLF line ends is
    // skipped too.
    const auto first = line.find_first_not_of(" \t\r");
    if (first == std::string::npos || line[first] == '#')
      continue;
    auto fail = [&](const std::string& text) {
      return Error{fmt::format("scenario line {}: {}", line_number, text)};
    };
    // With exceptions off, malformed text yields a discarded value, which has to be tested before
    // the object is used.
    const Json object = Json::parse(line, nullptr, false);
    if (object.is_discarded())
      return fail("not valid JSON");
    if (!object.is_object())
      return fail("expected a JSON object");
    if (object.contains("connection")) {
      auto index = parse_count(object["connection"]);
      if (!index)
        return fail("connection: " + index.error());
      // The endpoint is not carried over from the previous connection line: after a "luld" line,
      // {"connection":1} alone means L2 connection 1.
      endpoint = Endpoint::l2;
      for (const auto& [key, value] : object.items()) {
        if (key == "connection")
          continue;
        if (key != "endpoint" || !value.is_string() ||
            (value != "l2" && value != "luld" && value != "quic"))
          return fail(
              R"(a connection line holds "connection" and optionally "endpoint":"l2"|"luld"|"quic")");
        endpoint = value == "l2" ? Endpoint::l2 : value == "luld" ? Endpoint::luld : Endpoint::quic;
      }
      connection = static_cast<std::size_t>(*index);
      // Registers the connection even if no steps follow, so script_for finds an empty script for
      // it instead of falling back to the market or the last script.
      scenario.on(connection, {}, endpoint);
      continue;
    }
    // This also refuses an empty object, so begin() below refers to a real member.
    if (object.size() != 1)
      return fail("a step holds exactly one key");
    const auto member = object.begin();
    const std::string key = member.key();
    const Json& value = member.value();
    if (key == "unscripted") {
      if (value == "market")
        scenario.unscripted = Unscripted::market;
      else if (value == "last")
        scenario.unscripted = Unscripted::last;
      else
        return fail(R"(unscripted is "market" or "last")");
      continue;
    }
    auto parsed = parse_step(key, value);
    if (!parsed)
      return fail(key + ": " + parsed.error());
    scenario.on(connection, {std::move(*parsed)}, endpoint);
  }
  // Errors found here name the endpoint, connection and step, since the line numbers are no longer
  // known.
  if (auto ok = scenario.validate(); !ok)
    return Error{"scenario: " + ok.error()};
  return scenario;
}

Result<Scenario> Scenario::load(const std::filesystem::path& file) {
  std::ifstream stream(file, std::ios::binary);
  if (!stream)
    return Error{fmt::format("cannot read scenario file {}", file.string())};
  std::ostringstream text;
  // An empty file leaves the text empty, which parses to a scenario without scripts and not to an
  // error.
  text << stream.rdbuf();
  return parse(text.str());
}

}  // namespace depthpane::relay

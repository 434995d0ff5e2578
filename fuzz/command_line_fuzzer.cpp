// Feeds arbitrary bytes to the headless front end as its standard input: the
// lines are cut by the front end's line reader and each one goes through the
// session's parsing, the command runner and the argument checks of every
// command. The commands that would connect or save are recording stand-ins
// (command_stand_ins.cpp), so nothing leaves the process.
//
// Each line is checked against what it asks for: exactly one reply, carrying
// the line's `id`; a line that is not a well-formed command gets an error
// text and runs nothing; a well-formed one gets a result and does its work
// with the values it was given.

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <boost/asio/thread_pool.hpp>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "command_stand_ins.hpp"
#include "fuzz_check.hpp"
#include "headless/headless_session.hpp"
#include "headless/line_reader.hpp"
#include "page_protocol/command_json.hpp"

namespace {

using depthpane::app::Json;

enum class ArgKind { text, unsigned_integer, number, boolean, object };

struct ExpectedArg {
  const char* key;
  ArgKind kind;
};

struct CommandShape {
  const char* name;
  std::vector<ExpectedArg> args;
};

// Every command of the page and the arguments it requires.
const std::vector<CommandShape>& command_shapes() {
  static const std::vector<CommandShape> shapes{
      {"connect", {{"symbol", ArgKind::text}, {"depth", ArgKind::unsigned_integer}}},
      {"disconnect", {}},
      {"set_depth", {{"depth", ArgKind::unsigned_integer}}},
      {"set_stats_visible", {{"visible", ArgKind::boolean}}},
      {"set_always_on_top", {{"enabled", ArgKind::boolean}}},
      {"set_luld_enabled", {{"enabled", ArgKind::boolean}}},
      {"get_state", {}},
      {"get_settings", {}},
      {"save_settings",
       {{"remote", ArgKind::text}, {"apiKey", ArgKind::text}, {"luldWsUrl", ArgKind::text}}},
      {"close_window", {}},
      {"set_chart_visible", {{"visible", ArgKind::boolean}}},
      {"get_history",
       {{"fromMs", ArgKind::unsigned_integer},
        {"toMs", ArgKind::unsigned_integer},
        {"columns", ArgKind::unsigned_integer}}},
      {"replay_play", {}},
      {"replay_pause", {}},
      {"replay_set_speed", {{"speed", ArgKind::number}}},
      {"replay_seek", {{"positionMs", ArgKind::unsigned_integer}}},
      {"replay_step", {}},
      {"get_watch_settings", {}},
      {"set_watch_settings", {{"settings", ArgKind::object}}},
  };
  return shapes;
}

bool has_kind(const Json& value, ArgKind kind) {
  switch (kind) {
    case ArgKind::text:
      return value.is_string();
    case ArgKind::unsigned_integer:
      return value.is_number_unsigned() ||
             (value.is_number_integer() && value.get<std::int64_t>() >= 0);
    case ArgKind::number:
      return value.is_number();
    case ArgKind::boolean:
      return value.is_boolean();
    case ArgKind::object:
      return value.is_object();
  }
  return false;
}

// What a line asks for: the id its reply must carry and, when it is a
// well-formed command, the command and its arguments.
struct Request {
  Json id;
  std::optional<std::string> command;
  Json args;
};

// How many arrays and objects are open at once at the deepest point of the
// text, strings skipped: for well-formed JSON, its nesting depth.
int deepest_nesting(std::string_view text) {
  int depth = 0;
  int deepest = 0;
  bool in_string = false;
  bool escaped = false;
  for (const char c : text) {
    if (in_string) {
      if (escaped)
        escaped = false;
      else if (c == '\\')
        escaped = true;
      else if (c == '"')
        in_string = false;
    } else if (c == '"') {
      in_string = true;
    } else if (c == '[' || c == '{') {
      deepest = std::max(deepest, ++depth);
    } else if (c == ']' || c == '}') {
      --depth;
    }
  }
  return deepest;
}

Request read_request(std::string_view line) {
  Request request;
  // Refused before reading: a NUL byte anywhere, and nesting that copying a
  // document could not survive.
  if (line.find('\0') != std::string_view::npos ||
      deepest_nesting(line) > depthpane::app::kMaxCommandNesting)
    return request;
  const Json message = Json::parse(line, nullptr, /*allow_exceptions=*/false);
  if (message.is_discarded() || !message.is_object() || !message.contains("cmd"))
    return request;
  if (message.contains("id"))
    request.id = message["id"];
  const Json& cmd = message["cmd"];
  const Json args = message.contains("args") ? message["args"] : Json(nullptr);
  if (!cmd.is_string() || !(args.is_null() || args.is_object()))
    return request;
  const auto& shapes = command_shapes();
  const auto shape = std::find_if(shapes.begin(), shapes.end(),
                                  [&](const CommandShape& s) { return cmd == s.name; });
  if (shape == shapes.end())
    return request;
  for (const auto& [key, kind] : shape->args) {
    if (!args.is_object() || !args.contains(key) || !has_kind(args[key], kind))
      return request;
  }
  request.command = cmd.get<std::string>();
  request.args = args;
  return request;
}

// The runtime the sessions run on, shared by every input.
boost::asio::any_io_executor runtime() {
  static boost::asio::thread_pool pool(1);
  return pool.get_executor();
}

class Replies {
 public:
  void add(std::string_view line) {
    std::lock_guard lock(mutex_);
    lines_.emplace_back(line);
  }
  std::vector<std::string> take() {
    std::lock_guard lock(mutex_);
    return std::exchange(lines_, {});
  }

 private:
  std::mutex mutex_;
  std::vector<std::string> lines_;
};

std::uint64_t unsigned_value(const Json& value) {
  return value.is_number_unsigned() ? value.get<std::uint64_t>()
                                    : static_cast<std::uint64_t>(value.get<std::int64_t>());
}

// The error a well-formed command must give in this session, if any: the
// replay commands, as nothing is played here, and a history asked for a
// number of columns out of range.
std::optional<std::string> expected_refusal(const Request& request) {
  const std::string& command = *request.command;
  const Json& args = request.args;
  if (command == "replay_set_speed") {
    const double speed = args["speed"].get<double>();
    if (speed != 0 && !(speed >= 0.1 && speed <= 1000))
      return "invalid args `speed` for command `replay_set_speed`: expected 0 or 0.1 to 1000";
  }
  if (command.starts_with("replay_"))
    return "Not replaying a recording";
  if (command == "get_history") {
    const std::uint64_t columns = unsigned_value(args["columns"]);
    if (columns < 1 || columns > 10000)
      return "invalid args `columns` for command `get_history`: expected 1 to 10000";
  }
  return std::nullopt;
}

// The work of a command that runs for real in the session.
void check_effect(const Request& request, depthpane::app::AppState& state,
                  const std::vector<Json>& calls, const Json& reply) {
  if (auto refusal = expected_refusal(request)) {
    FUZZ_REQUIRE(reply.contains("error") && reply["error"] == *refusal);
    FUZZ_REQUIRE(calls.empty());
    return;
  }
  FUZZ_REQUIRE(reply.contains("result"));
  const Json& result = reply["result"];
  const std::string& command = *request.command;
  const Json& args = request.args;
  if (command == "connect" || command == "disconnect" || command == "set_luld_enabled" ||
      command == "save_settings" || command == "set_watch_settings") {
    FUZZ_REQUIRE(calls.size() == 1 && calls[0]["cmd"] == command);
    const Json& received = calls[0]["args"];
    for (const auto& [key, value] : received.items()) {
      if (key == "depth")
        FUZZ_REQUIRE(value == unsigned_value(args[key]));
      else
        FUZZ_REQUIRE(value == args[key]);
    }
    FUZZ_REQUIRE(result.is_null());
    return;
  }
  FUZZ_REQUIRE(calls.empty());
  if (command == "set_depth")
    FUZZ_REQUIRE(state.depth.get() == std::max<std::uint64_t>(unsigned_value(args["depth"]), 10));
  else if (command == "set_stats_visible")
    FUZZ_REQUIRE(state.stats_visible.get() == args["visible"].get<bool>());
  else if (command == "set_always_on_top")
    FUZZ_REQUIRE(state.always_on_top.get() == args["enabled"].get<bool>());
  else if (command == "set_chart_visible")
    FUZZ_REQUIRE(state.chart_visible.get() == args["visible"].get<bool>());
  else if (command == "get_state")
    FUZZ_REQUIRE(result.is_object() && result.contains("depth"));
  else if (command == "get_settings")
    FUZZ_REQUIRE(result.is_object() && result.contains("remote"));
  else if (command == "get_history")
    FUZZ_REQUIRE(result.is_object() && result.contains("columns"));
  else if (command == "get_watch_settings")
    FUZZ_REQUIRE(result.is_object() && result.contains("highlight"));
  else
    FUZZ_REQUIRE(result.is_null());
}

void check_line(depthpane::app::HeadlessSession& session, Replies& replies,
                const std::string& line) {
  const Request request = read_request(line);
  session.submit_line(line);
  session.wait_idle();
  const std::vector<std::string> written = replies.take();
  const std::vector<Json> calls = depthpane::fuzz::take_recorded_calls();
  FUZZ_REQUIRE(written.size() == 1);
  const Json reply = Json::parse(written[0], nullptr, /*allow_exceptions=*/false);
  FUZZ_REQUIRE(reply.is_object() && reply.size() == 2 && reply.contains("id"));
  FUZZ_REQUIRE(reply["id"] == request.id);
  if (!request.command) {
    FUZZ_REQUIRE(reply.contains("error") && reply["error"].is_string());
    FUZZ_REQUIRE(!reply["error"].get<std::string>().empty());
    FUZZ_REQUIRE(calls.empty());
    return;
  }
  check_effect(request, *session.state(), calls, reply);
}

// The input as the front end's standard input would hold it.
class InputFile {
 public:
  explicit InputFile(std::string_view bytes) : fd_(::memfd_create("input", 0)) {
    FUZZ_REQUIRE(fd_ >= 0);
    FUZZ_REQUIRE(::write(fd_, bytes.data(), bytes.size()) == static_cast<ssize_t>(bytes.size()));
    FUZZ_REQUIRE(::lseek(fd_, 0, SEEK_SET) == 0);
  }
  ~InputFile() { ::close(fd_); }
  InputFile(const InputFile&) = delete;
  InputFile& operator=(const InputFile&) = delete;
  int fd() const { return fd_; }

 private:
  int fd_;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  Replies replies;
  depthpane::app::LaunchConfig config;
  config.remote = "ws://127.0.0.1:1/api/ws/l2";
  config.luld_ws_url = "ws://127.0.0.1:1/api/ws/luld";
  depthpane::app::HeadlessSession session(runtime(), config,
                                          [&replies](std::string_view line) { replies.add(line); });

  InputFile input(bytes);
  depthpane::app::LineReader reader(input.fd());
  std::string_view rest = bytes;
  while (auto line = reader.next_line()) {
    // The reader cuts at every line feed; a last line without one counts.
    const std::size_t feed = std::min(rest.find('\n'), rest.size());
    FUZZ_REQUIRE(*line == rest.substr(0, feed));
    rest.remove_prefix(std::min(feed + 1, rest.size()));
    check_line(session, replies, *line);
  }
  FUZZ_REQUIRE(rest.empty());
  return 0;
}

#include "startup/args.hpp"

#include <fmt/format.h>
#include <CLI/CLI.hpp>
#include <algorithm>
#include <charconv>
#include <optional>
#include <string_view>
#include <vector>

#include "startup/build_config.hpp"

namespace depthpane::app {

Args default_args() {
  Args args;
  args.host = build_config::kRelayLanHost;
  args.luld_ws_url = fmt::format("ws://{}:30083/api/ws/luld", build_config::kRelayLanHost);
  args.remote = fmt::format("ws://{}:30083/api/ws/l2", build_config::kRelayLanHost);
  args.quic_url = fmt::format("quic://{}:4433", build_config::kQuicRelayHost);
  return args;
}

namespace {

// Flags take no value: "--chart=false" is as malformed as "--chart false".
constexpr std::string_view kFlags[] = {"--luld-enabled", "--chart", "--direct"};

bool is_flag(std::string_view name) {
  return std::ranges::find(kFlags, name) != std::end(kFlags);
}

// The words CLI11 should read, or none when the command line is malformed in
// a way CLI11 would let pass. CLI11 takes "--name=" as a missing value, but
// here it is an empty value; it also lets a flag take "=true".
std::optional<std::vector<std::string>> words_to_parse(int argc, const char* const* argv) {
  std::vector<std::string> words;
  bool options_ended = false;
  for (int i = 1; i < argc; ++i) {
    std::string_view word = argv[i];
    if (!options_ended && word == "--")
      options_ended = true;
    const auto equals = word.find('=');
    if (options_ended || !word.starts_with("--") || equals == std::string_view::npos) {
      words.emplace_back(word);
      continue;
    }
    const auto name = word.substr(0, equals);
    if (is_flag(name))
      return std::nullopt;
    words.emplace_back(name);
    words.emplace_back(word.substr(equals + 1));
  }
  return words;
}

bool asks_for_help(int argc, const char* const* argv) {
  for (int i = 1; i < argc; ++i) {
    std::string_view word = argv[i];
    if (word == "--")
      return false;
    if (word == "--help" || word == "-h")
      return true;
  }
  return false;
}

// Numbers are decimal and must fit their type: no sign on unsigned values,
// no hexadecimal or octal prefix, no blanks, no rounding of what is too large.
template <class Number>
bool read_decimal(const std::string& text, Number& value) {
  const char* end = text.data() + text.size();
  auto [stop, error] = std::from_chars(text.data(), end, value, 10);
  return error == std::errc() && stop == end && !text.empty();
}

// The numeric options, read as text first so that only decimal numbers pass.
struct NumberTexts {
  std::string port, client_id, ibkr_rows, depth;
};

}  // namespace

ParsedCommandLine parse_args(int argc, const char* const* argv) {
  Args args = default_args();
  NumberTexts numbers{std::to_string(args.port), std::to_string(args.client_id),
                      std::to_string(args.ibkr_rows), std::to_string(args.depth)};
  CLI::App app("Level II market depth viewer", "depthpane");

  std::string symbol;
  std::string api_key;
  app.add_option("SYMBOL", symbol,
                 "Stock symbol (e.g. ABAT). Optional for GUI — prompts if omitted")
      ->type_name("");
  // --host, --port, --client-id and --direct (a direct IBKR connection), and
  // --log-level and --log-file, are read and checked but change nothing: every
  // feed comes through the relay, and the log goes to the standard streams at
  // INFO. They are kept because the command line has always accepted them and
  // the help lists them.
  app.add_option("--host", args.host, "IBKR host")->type_name("HOST")->capture_default_str();
  app.add_option("--port", numbers.port, "IBKR port")->type_name("PORT")->capture_default_str();
  app.add_option("--client-id", numbers.client_id, "IBKR client ID")
      ->type_name("CLIENT_ID")
      ->capture_default_str();
  app.add_option("--ibkr-rows", numbers.ibkr_rows, "Number of depth rows to request from IBKR")
      ->type_name("IBKR_ROWS")
      ->capture_default_str();
  app.add_option("--depth", numbers.depth,
                 "Initial display depth (runtime-adjustable with +/- keys)")
      ->type_name("DEPTH")
      ->capture_default_str();
  app.add_option("--luld-ws-url", args.luld_ws_url,
                 "Velmora API LULD WebSocket URL (ws://host:port/api/ws/luld)")
      ->type_name("LULD_WS_URL")
      ->capture_default_str();
  app.add_flag("--luld-enabled", args.luld_enabled, "Enable LULD price band display on startup");
  app.add_flag("--chart", args.chart, "Enable price chart on startup");
  app.add_option("--remote", args.remote, "Remote WebSocket URL for L2 relay")
      ->type_name("REMOTE")
      ->capture_default_str();
  app.add_option(
         "--api-key", api_key,
         "API key for velmora-api WebSocket endpoints (LULD and remote L2) Can also embed in "
         "the URL as ?api_key=<key>; this option (or a saved key) wins over a key in a URL, "
         "and a key is saved only in the credential store, never in a URL")
      ->type_name("API_KEY");
  app.add_flag(
      "--direct", args.direct,
      "Connect directly to IBKR TWS/Gateway instead of via the velmora-api relay. Use this "
      "when the relay is unavailable");
  app.add_option("--quic-url", args.quic_url, "QUIC URL for L2 relay (quic://host:port)")
      ->type_name("QUIC_URL")
      ->capture_default_str();
  app.add_option("--protocol", args.protocol,
                 R"(Transport protocol: "ws" (WebSocket), "quic", or "direct" (IBKR))")
      ->type_name("PROTOCOL")
      ->capture_default_str();
  app.add_option("--log-level", args.log_level, "Log level (trace, debug, info, warn, error)")
      ->type_name("LOG_LEVEL")
      ->capture_default_str();
  app.add_option("--log-file", args.log_file, "Log file path")
      ->type_name("LOG_FILE")
      ->capture_default_str();
  std::string record;
  app.add_option("--record", record,
                 "Record every L2 and LULD message received, with its receive time, into FILE "
                 "(replay it with depthpane-relay --replay FILE)")
      ->type_name("FILE");
  std::string replay;
  app.add_option("--replay", replay,
                 "Play the recording FILE instead of connecting to a relay (space plays and "
                 "pauses, the arrows seek, '.' steps, '[' and ']' change the speed)")
      ->type_name("FILE");

  // Help wins over anything else on the line, however malformed.
  if (asks_for_help(argc, argv))
    return HelpRequest{app.help()};
  // A malformed command line is not reported: the program starts with defaults.
  auto words = words_to_parse(argc, argv);
  if (!words)
    return default_args();
  try {
    std::vector<std::string> reversed(words->rbegin(), words->rend());
    app.parse(reversed);
  } catch (const CLI::ParseError&) {
    return default_args();
  }
  if (!read_decimal(numbers.port, args.port) || !read_decimal(numbers.client_id, args.client_id) ||
      !read_decimal(numbers.ibkr_rows, args.ibkr_rows) || !read_decimal(numbers.depth, args.depth))
    return default_args();
  if (app.count("SYMBOL") > 0)
    args.symbol = symbol;
  if (app.count("--api-key") > 0)
    args.api_key = api_key;
  if (app.count("--record") > 0)
    args.record = record;
  if (app.count("--replay") > 0)
    args.replay = replay;
  return args;
}

}  // namespace depthpane::app

/*
 * Turns the command line into the program's starting settings, or into help text when help was
 * asked for. The defaults are filled in first and each option is bound to a field of that same
 * object, so parsing overwrites only what the user gave. The symbol and the API key take a detour
 * through local strings and are copied over after a successful parse.
 */
#include "app/args.hpp"

#include <fmt/format.h>
#include <CLI/CLI.hpp>

#include "app/build_config.hpp"

namespace depthpane::app {

// Serves twice: as the object the options are bound to, and as the fallback when parsing fails.
// The relay addresses are built from the build configuration's hosts with fixed ports, so changing
// a host there moves the matching URLs along with it.
Args default_args() {
  Args args;
  args.host = build_config::kRelayLanHost;
  args.luld_ws_url = fmt::format("ws://{}:30083/api/ws/luld", build_config::kRelayLanHost);
  args.remote = fmt::format("ws://{}:30083/api/ws/l2", build_config::kRelayLanHost);
  args.quic_url = fmt::format("quic://{}:4433", build_config::kQuicRelayHost);
  return args;
}

namespace {

// CLI11 2.1 reads "-3" into an unsigned option as a huge number; such a value
// does not fit the option's type and must fail the parse instead.
const CLI::Validator kNotNegative(
    [](std::string& text) {
      // A validator accepts by returning an empty string and refuses by returning a message.
      // Leading blanks are skipped first, so " -3" is refused like "-3", while "3" passes. Text
      // with nothing but blanks also passes here and is left to the number conversion.
      auto first = text.find_first_not_of(" \t");
      return first != std::string::npos && text[first] == '-' ? std::string("negative value")
                                                              : std::string();
    },
    "");

}  // namespace

ParsedCommandLine parse_args(int argc, const char* const* argv) {
  Args args = default_args();
  CLI::App app("Level II market depth viewer", "depthpane");

  // These two are bound to locals so that args.symbol and args.api_key are touched only when the
  // user gave them.
  std::string symbol;
  std::string api_key;
  app.add_option("SYMBOL", symbol,
                 "Stock symbol (e.g. ABAT). Optional for GUI — prompts if omitted")
      ->type_name("");
  // capture_default_str copies the field's present value into the help text, so the defaults must
  // be in `args` before the options are registered.
  app.add_option("--host", args.host, "IBKR host")->type_name("HOST")->capture_default_str();
  app.add_option("--port", args.port, "IBKR port")
      ->type_name("PORT")
      ->check(kNotNegative)
      ->capture_default_str();
  app.add_option("--client-id", args.client_id, "IBKR client ID")
      ->type_name("CLIENT_ID")
      ->capture_default_str();
  app.add_option("--ibkr-rows", args.ibkr_rows, "Number of depth rows to request from IBKR")
      ->type_name("IBKR_ROWS")
      ->capture_default_str();
  app.add_option("--depth", args.depth, "Initial display depth (runtime-adjustable with +/- keys)")
      ->type_name("DEPTH")
      ->check(kNotNegative)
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
         "the URL as ?api_key=<key>")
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

  try {
    app.parse(argc, argv);
  } catch (const CLI::CallForHelp&) {
    // CallForHelp derives from ParseError, so this handler has to come first; otherwise a request
    // for help would start the program with defaults.
    return HelpRequest{app.help()};
  } catch (const CLI::ParseError&) {
    // A malformed command line is not reported: the program starts with defaults.
    return default_args();
  }
  // The count tells an argument that was given from one left out, which the local string alone
  // could not show.
  if (app.count("SYMBOL") > 0)
    args.symbol = symbol;
  if (app.count("--api-key") > 0)
    args.api_key = api_key;
  return args;
}

}  // namespace depthpane::app

#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>

namespace depthpane::app {

// The command line, one field per option.
struct Args {
  std::optional<std::string> symbol;
  std::string host;
  std::uint16_t port = 30401;
  std::int32_t client_id = 1100;
  std::int32_t ibkr_rows = 10;
  std::uint64_t depth = 15;
  std::string luld_ws_url;
  bool luld_enabled = false;
  bool chart = false;
  std::string remote;
  std::optional<std::string> api_key;
  bool direct = false;
  std::string quic_url;
  std::string protocol = "ws";
  std::string log_level = "info";
  std::string log_file = "/tmp/depthpane-tui.log";
  // Where to record the session's feed; none: not recorded.
  std::optional<std::string> record;
  // A recording to play instead of connecting to a relay.
  std::optional<std::string> replay;
};

// All defaults, with the build's relay hosts.
Args default_args();

// What the command line asks for: help (with its text) or a run.
struct HelpRequest {
  std::string text;
};
using ParsedCommandLine = std::variant<Args, HelpRequest>;

// Any parse failure other than a help request silently yields all defaults.
ParsedCommandLine parse_args(int argc, const char* const* argv);

}  // namespace depthpane::app

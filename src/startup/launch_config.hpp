#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "settings/saved_settings.hpp"
#include "settings/watch_settings.hpp"
#include "startup/args.hpp"

namespace depthpane::app {

// The start-up configuration handed to the application state: the command
// line with the saved connection settings laid over it.
struct LaunchConfig {
  std::string remote;
  std::string luld_ws_url;
  std::string protocol;
  std::string quic_url;
  std::optional<std::string> api_key;
  std::optional<std::string> symbol;  // as typed; trimmed and upper-cased at auto-connect
  std::uint64_t depth = 15;
  std::int32_t ibkr_rows = 10;
  bool luld_enabled = false;
  bool chart = false;  // the history chart shown from the start
  // A recording to play instead of connecting to a relay.
  std::optional<std::string> replay;
  // Large-size highlighting, the tape's filter and the alerts.
  WatchSettings watch;
};

// Lays the saved connection settings over the command line: each saved
// value wins, whether the command-line value was typed or a default. A key
// typed into a URL is taken out of it and used only when no key was given
// on its own (saved, else --api-key); the first URL with one counts, in the
// order L2 URL, LULD URL, QUIC URL.
LaunchConfig make_launch_config(const Args& args, const SavedSettings& saved);

}  // namespace depthpane::app

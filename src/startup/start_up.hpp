#pragma once

#include <string_view>
#include <variant>

#include "runtime/log.hpp"
#include "startup/launch_config.hpp"

namespace depthpane::app {

// The process ends now with this status (help printed, or no logging).
struct ExitNow {
  int status = 0;
};

// The start-up steps both front ends share, before their shell exists:
// logging, the command line (help ends the process), the saved connection
// settings laid over it, the "Starting Depthpane GUI ({shell_name})" line,
// and the session's recording when the command line asks for one.
std::variant<LaunchConfig, ExitNow> start_up(int argc, char** argv,
                                             log::Destination log_destination,
                                             std::string_view shell_name);

}  // namespace depthpane::app

#pragma once

#include "runtime/log.hpp"

namespace depthpane::app {

// Start-up followed by the command loop of the headless front end: commands
// as JSON lines on standard input, replies and events as JSON lines on
// standard output. Returns the process's exit status.
int run_headless_front_end(int argc, char** argv, log::Destination log_destination);

}  // namespace depthpane::app

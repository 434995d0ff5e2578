#pragma once

#include "shell/shell_options.hpp"

namespace depthpane::shell {

// The window program: start-up (logging, command line, settings), the window
// with the page, the core on its runtime, the GTK main loop until the window
// closes, then the clean stop. Returns the process's exit status.
int run_window_front_end(int argc, char** argv, const ShellOptions& options);

}  // namespace depthpane::shell

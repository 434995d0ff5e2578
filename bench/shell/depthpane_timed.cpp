// depthpane with one addition for the benchmark: the monotonic time at which
// the page's first command arrives is written to standard error as
// "first-command <name> <seconds>". Everything else is the product's window.

#include <cstdio>
#include <ctime>
#include <string>

#include "shell/window_front_end.hpp"

int main(int argc, char** argv) {
  depthpane::shell::ShellOptions options;
  bool seen = false;
  options.on_command = [&seen](std::string_view command) {
    if (seen)
      return;
    seen = true;
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    std::fprintf(stderr, "first-command %s %.6f\n", std::string(command).c_str(),
                 static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9);
  };
  return depthpane::shell::run_window_front_end(argc, argv, options);
}

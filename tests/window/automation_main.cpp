// depthpane with WebDriver automation allowed: the window tests drive the
// program's own web view through WebKitWebDriver. A test program only; the
// product never allows automation.

#include "shell/window_front_end.hpp"

int main(int argc, char** argv) {
  depthpane::shell::ShellOptions options;
  options.allow_automation = true;
  return depthpane::shell::run_window_front_end(argc, argv, options);
}

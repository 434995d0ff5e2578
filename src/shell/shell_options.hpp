#pragma once

#include <functional>
#include <string_view>

namespace depthpane::shell {

// How the window front end is built. The product uses the defaults; tests and
// benchmarks build their own programs around the same front end.
struct ShellOptions {
  // Lets WebKit's WebDriver drive the web view. Only test programs set it:
  // the product's window can never be automated.
  bool allow_automation = false;
  // Told of every page command as it arrives (benchmarks time start-up by it).
  std::function<void(std::string_view command)> on_command;
};

}  // namespace depthpane::shell

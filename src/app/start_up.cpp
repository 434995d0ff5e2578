/*
 * Logging comes up first, then the arguments are parsed, and saved settings are loaded only if
 * neither step ends the launch with an exit code.
 */
#include "app/start_up.hpp"

#include <cstdio>

#include "app/args.hpp"
#include "app/saved_settings.hpp"

namespace depthpane::app {

std::variant<LaunchConfig, ExitNow> start_up(int argc, char** argv,
                                             log::Destination log_destination,
                                             std::string_view shell_name) {
  if (!log::install_logging(log_destination)) {
    std::fputs("Unable to install global subscriber\n", stderr);
    return ExitNow{1};
  }
  auto parsed = parse_args(argc, argv);
  if (const auto* help = std::get_if<HelpRequest>(&parsed)) {
    std::fputs(help->text.c_str(), stdout);
    return ExitNow{0};
  }
  const SavedSettings saved = load_saved_settings();
  log::gui()->info("Starting Depthpane GUI ({})", shell_name);
  // std::get throws if parsed holds anything but Args, so the help case has to return before this
  // line.
  return make_launch_config(std::get<Args>(parsed), saved);
}

}  // namespace depthpane::app

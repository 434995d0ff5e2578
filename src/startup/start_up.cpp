/*
 * Turns the command line and the stored settings into one configuration, or into an exit status
 * when the run ends here. Logging is installed first because later steps write through log::app().
 * Help returns before settings are read or a recording starts.
 */
#include "startup/start_up.hpp"

#include <cstdio>

#include "record/session_recording.hpp"
#include "settings/settings_store.hpp"
#include "settings/watch_settings.hpp"
#include "startup/args.hpp"

namespace depthpane::app {
namespace {

// A recording that cannot start leaves the program running unrecorded: the
// feed matters more than its copy.
void start_recording(const std::string& path) {
  if (auto started = record::start_session_recording(path); !started)
    log::app()->error("Recording not started: {}", started.error());
  else
    log::app()->info("Recording the feed to {}", path);
}

}  // namespace

std::variant<LaunchConfig, ExitNow> start_up(int argc, char** argv,
                                             log::Destination log_destination,
                                             std::string_view shell_name) {
  if (!log::install_logging(log_destination)) {
    std::fputs("Unable to install global subscriber\n", stderr);
    return ExitNow{1};
  }
  // A malformed line needs no branch here: it arrives as default Args, so its --record is dropped
  // too.
  auto parsed = parse_args(argc, argv);
  if (const auto* help = std::get_if<HelpRequest>(&parsed)) {
    std::fputs(help->text.c_str(), stdout);
    return ExitNow{0};
  }
  const SavedSettings saved = load_saved_settings();
  log::app()->info("Starting Depthpane GUI ({})", shell_name);
  const Args& args = std::get<Args>(parsed);
  // Comes before the caller starts the feed, so the first messages can be recorded.
  if (args.record)
    start_recording(*args.record);
  LaunchConfig config = make_launch_config(args, saved);
  config.watch = load_watch_settings();
  return config;
}

}  // namespace depthpane::app

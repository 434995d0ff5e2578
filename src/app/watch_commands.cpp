/*
 * Carries watch settings between the page's JSON and the program's state by way of the settings
 * file's own text format. A change is parsed first, then put in force and announced, and only then
 * saved.
 */
#include "app/watch_commands.hpp"

#include <utility>

#include "page_protocol/emit.hpp"
#include "runtime/log.hpp"
#include "settings/watch_settings.hpp"

namespace depthpane::app {

Json watch_settings_json(AppState& state) {
  return Json::parse(format_watch_settings(state.watch.get()));
}

Result<void> set_watch_settings(AppState& state, const Json& settings) {
  auto parsed = parse_watch_settings(settings.dump());
  if (!parsed)
    return Error{"invalid watch settings: " + parsed.error()};
  state.alerts->set_rules(parsed->alerts);
  state.watch.set(*parsed);
  // Every page shows the settings in force, whoever changed them.
  emit_event(state.shell(), event_name::kWatchSettings, watch_settings_json(state));
  const auto path = watch_settings_path();
  // Without a path the settings stay in force unsaved, and that counts as success.
  if (!path)
    return {};
  if (auto written = write_watch_settings_file(*path, *parsed); !written) {
    log::app()->error("Watch settings not saved to {}: {}", path->string(), written.error());
    return Error{"Failed to save watch settings: " + written.error()};
  }
  return {};
}

}  // namespace depthpane::app

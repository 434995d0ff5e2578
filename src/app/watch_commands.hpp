#pragma once

#include <memory>

#include "app/app_state.hpp"
#include "page_protocol/payloads.hpp"
#include "runtime/result.hpp"

namespace depthpane::app {

// The watch settings as the page reads them: the file's JSON object.
Json watch_settings_json(AppState& state);

// Takes new watch settings from the page: refused as a whole when they are
// not valid ("invalid watch settings: ..."); otherwise in force at once (the
// alerts re-armed, a `watch-settings` event sent) and written to their file, whose failure is the
// error
// ("Failed to save watch settings: ...") while the new settings stay in force.
Result<void> set_watch_settings(AppState& state, const Json& settings);

}  // namespace depthpane::app

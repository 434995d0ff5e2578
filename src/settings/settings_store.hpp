#pragma once

#include <functional>

#include "runtime/result.hpp"
#include "settings/saved_settings.hpp"

namespace depthpane::app {

// What the settings file and the credential store hold, for start-up to lay
// over the command line. The file contributes nothing when it is missing or
// unusable; the API key comes from the credential store when it holds one,
// else from the file. Failures are silent: they just leave fields absent.
// Blocks the calling thread until the credential store answers or its time-out
// passes; start-up calls it once, before the window exists.
SavedSettings load_saved_settings();

// Saves `settings`: creates the file's folders, puts the API key into the
// credential store (or removes it there when absent), then replaces the file,
// which never holds the key: not even in a URL, whose `api_key` parameters
// are left out (the first such key is the one stored when `settings` has
// none of its own). Without a settings location (no HOME) nothing is
// written and the save succeeds. Returns at once; `done` gets the outcome (the
// error text of the step that failed), on the settings worker's thread or,
// without a location, in the caller. Saves complete in the order they were
// started.
void write_saved_settings(SavedSettings settings, std::function<void(Result<void>)> done);

}  // namespace depthpane::app

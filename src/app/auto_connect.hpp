#pragma once

#include <memory>
#include <optional>
#include <string>

#include "app/app_state.hpp"

namespace depthpane::app {

// The start-up auto-connect: when the command line named a symbol that is
// not blank once trimmed, starts the connect procedure for it (upper-cased)
// in the background and returns at once. The display depth stays as given
// on the command line (no lower bound). A failure is logged as
// "Auto-connect failed: {error}".
void auto_connect(const std::shared_ptr<AppState>& state, const std::optional<std::string>& symbol);

// What a front end starts with: the recording the command line names, else
// the auto-connect. An error says why the recording cannot be played.
Result<void> start_feed(const std::shared_ptr<AppState>& state, const LaunchConfig& config);

}  // namespace depthpane::app

#pragma once

#include <filesystem>
#include <memory>

#include "app/app_state.hpp"
#include "runtime/result.hpp"

namespace depthpane::app {

// Opens the recording at `path` in place of a relay: reads it through once
// (for its span and any damage), shows its symbol as connected and starts
// the replay's task, paused at the start. The state must have been created
// for a replay (its launch configuration names the file). An error names
// what could not be read; nothing is started then.
Result<void> start_replay(const std::shared_ptr<AppState>& state,
                          const std::filesystem::path& path);

// The window title of a replay: "ABAT — replay of abat.dprec, 2026-12-15 — vmL2".
std::string replay_title(const ReplayStatusPayload& status);

}  // namespace depthpane::app

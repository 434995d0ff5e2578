#pragma once

#include <boost/asio/awaitable.hpp>
#include <memory>
#include <string>

#include "app/app_state.hpp"
#include "runtime/result.hpp"

namespace depthpane::app {

// Starts a LULD client for `symbol` (trimmed and upper-cased) with the LULD
// URL and the API key in force now, keeping its shutdown sender and its task
// handle in the state. Every caller runs `stop_luld` first, so at most one
// client runs. Nothing in it waits.
void start_luld(const std::shared_ptr<AppState>& state, std::string symbol);

// Signals the running client to stop, cancels it and waits for its end, then
// reports the LULD connection closed, whether or not a client was running.
boost::asio::awaitable<void> stop_luld(AppState& state);

// The `set_luld_enabled` command: stores the flag; disabling stops the
// client, enabling while a symbol is connected restarts it. It waits for a
// connect under way, so that no client is left running without its handle.
boost::asio::awaitable<Result<void>> set_luld_enabled_command(std::shared_ptr<AppState> state,
                                                              bool enabled);

}  // namespace depthpane::app

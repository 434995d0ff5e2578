#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "app/app_state.hpp"
#include "runtime/result.hpp"

namespace depthpane::app {

// Title of the window while a symbol is connected, and without one.
std::string connected_title(const std::string& symbol);
inline constexpr std::string_view kIdleTitle = "vmL2";

// Why `connect` and `disconnect` refuse while the program plays a recording.
inline constexpr std::string_view kNoConnectInReplay =
    "Replaying a recording: connect is not available";

// Stops whatever runs for the symbol, resets the book and the statistics and
// starts a fresh transport and publisher set for `symbol` (already trimmed
// and upper-cased). Runs under `connect_lock`, so connects never interleave.
// Returns once the tasks are started, not when the relay answers. Every event
// of the previous connection has been emitted before it returns.
boost::asio::awaitable<Result<void>> connect_procedure(std::shared_ptr<AppState> state,
                                                       std::string symbol);

// Signals the transport to stop, cancels the four publishers and waits for
// each of them to end, then marks the state disconnected. Takes one field
// lock at a time.
boost::asio::awaitable<void> stop_procedure(AppState& state);

// Stops the running connection once any connect under way has finished. A
// front end runs it to its end before it stops the runtime: a connection's
// signal and channels must not be torn down by the runtime's own shutdown.
boost::asio::awaitable<void> stop_before_exit(std::shared_ptr<AppState> state);

// The `connect` command: refuses a blank symbol, stores the display depth
// (at least 10) and runs the connect procedure.
boost::asio::awaitable<Result<void>> connect_command(std::shared_ptr<AppState> state,
                                                     std::string symbol, std::uint64_t depth);

// The `disconnect` command: stops, reports the connection closed and resets
// the title.
boost::asio::awaitable<Result<void>> disconnect_command(std::shared_ptr<AppState> state);

}  // namespace depthpane::app

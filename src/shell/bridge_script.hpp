#pragma once

#include <string_view>

namespace depthpane::shell {

// The name under which the page posts its command calls.
inline constexpr std::string_view kMessageHandlerName = "depthpane";

// Runs in the page before any of its own scripts: defines `window.depthpane`
// with `invoke(command, args)` (a Promise of the result, rejected with the
// error text) and `listen(event, handler)` (returns a function that stops
// listening), and the function through which the window delivers events.
extern const std::string_view kBridgeScript;

// A batch of events is delivered as kDeliverCallPrefix, the events as JSON
// objects {"event":...,"payload":...} separated by commas, kDeliverCallSuffix.
inline constexpr std::string_view kDeliverCallPrefix = "window.__depthpaneDeliver([";
inline constexpr std::string_view kDeliverCallSuffix = "]);";

}  // namespace depthpane::shell

#pragma once

#include <cstddef>

namespace depthpane::app {

// The threads that run the core's tasks. One: the tasks meet through
// channels, and with a second thread nearly every hand-over woke the other
// one (a futex call and a switch each, about a third of the core's CPU time
// with the simulator's live market), while the live path read no faster with
// two (about 4 M messages a second either way, bench/ws_client).
inline constexpr std::size_t kRuntimeThreads = 1;

}  // namespace depthpane::app

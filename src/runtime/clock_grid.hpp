#pragma once

#include <chrono>

namespace depthpane::runtime {

// The points origin + k * interval of the steady clock. The book's
// publications and the WebSocket feed's paced reads both fall on the grid of
// the clock's zero, so that a paced read lands just before a publication,
// which then shows what was read.
inline constexpr std::chrono::steady_clock::time_point kClockGridOrigin{};

// The first point of the grid that lies after `now`; the origin itself while
// `now` is before it.
std::chrono::steady_clock::time_point next_grid_point(std::chrono::steady_clock::time_point origin,
                                                      std::chrono::steady_clock::duration interval,
                                                      std::chrono::steady_clock::time_point now);

}  // namespace depthpane::runtime

#pragma once

#include <chrono>
#include <functional>
#include <thread>

namespace depthpane::testing {

// Polls `condition` until it holds or the deadline passes; for values that
// have no notification of their own (a field of the application state).
inline bool eventually(const std::function<bool()>& condition,
                       std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!condition()) {
    if (std::chrono::steady_clock::now() > deadline)
      return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

}  // namespace depthpane::testing

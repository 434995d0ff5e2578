#pragma once

#include <spdlog/logger.h>
#include <memory>
#include <string_view>
#include <vector>

#include "runtime/result.hpp"

namespace depthpane::log {

// The module paths that log lines carry. The application's own lines (start-up,
// commands and connections, the LULD client, the window, recording, tasks)
// keep the path they have always had, which the headless program shares.
inline constexpr std::string_view kAppTarget = "depthpane_gui";
inline constexpr std::string_view kWsClientTarget = "depthpane::ws_client";
inline constexpr std::string_view kQuicClientTarget = "depthpane::quic_client";
inline constexpr std::string_view kRelayTarget = "depthpane_relay";

enum class Destination { standard_output, standard_error };

// Installs the process-wide loggers, one per target, writing
// "timestamp LEVEL target: message" with the maximum level fixed at INFO.
// Colour is written unless NO_COLOR is set to a non-empty value.
Result<void> install_logging(Destination destination);

// Installs the loggers over the given sinks at the given level; for tests
// that read what was logged and for tools.
Result<void> install_logging(std::vector<spdlog::sink_ptr> sinks, spdlog::level::level_enum level);

// The logger of a target; a logger that drops everything when none is installed.
std::shared_ptr<spdlog::logger> get(std::string_view target);

inline std::shared_ptr<spdlog::logger> app() {
  return get(kAppTarget);
}
inline std::shared_ptr<spdlog::logger> ws_client() {
  return get(kWsClientTarget);
}
inline std::shared_ptr<spdlog::logger> quic_client() {
  return get(kQuicClientTarget);
}
inline std::shared_ptr<spdlog::logger> relay() {
  return get(kRelayTarget);
}

}  // namespace depthpane::log

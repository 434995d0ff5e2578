#pragma once

#include <spdlog/logger.h>
#include <memory>
#include <string_view>
#include <vector>

#include "runtime/result.hpp"

namespace depthpane::log {

// The module paths that log lines carry.
inline constexpr std::string_view kGuiTarget = "depthpane_gui";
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

inline std::shared_ptr<spdlog::logger> gui() {
  return get(kGuiTarget);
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

#pragma once

#include <optional>
#include <string>

namespace depthpane::app {

// The persisted connection settings; each field is absent when not saved.
struct SavedSettings {
  std::optional<std::string> remote{};
  std::optional<std::string> api_key{};
  std::optional<std::string> luld_ws_url{};
  std::optional<std::string> protocol{};
  std::optional<std::string> quic_url{};
};

}  // namespace depthpane::app

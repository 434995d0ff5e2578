#pragma once

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "runtime/result.hpp"
#include "settings/saved_settings.hpp"

namespace depthpane::app {

// A settings file larger than this is not a settings file; it is ignored
// like one that does not parse.
inline constexpr std::size_t kMaxSettingsFileBytes = 1024 * 1024;

// "$HOME/.config/velmora/depthpane-gui.json"; absent when HOME is not set or
// is not valid UTF-8.
std::optional<std::filesystem::path> settings_path();

// The settings the file holds; absent when it is missing, unreadable, larger
// than kMaxSettingsFileBytes, not valid UTF-8 or does not parse.
std::optional<SavedSettings> read_settings_file(const std::filesystem::path& path);

// The whole text of a regular file of at most kMaxSettingsFileBytes; absent
// when it is missing, unreadable, not a regular file or larger.
std::optional<std::string> read_small_file(const std::filesystem::path& path);

// Creates `folder` and every missing folder above it. The error is the
// system's description of the failure.
Result<void> create_folders(const std::filesystem::path& folder);

// Replaces the whole content of the file at `path` so that a crash at any
// moment leaves either the old content or the new one, never a mix: the text
// goes to a new file in the same folder, is flushed to the disk and then
// renamed over the old file. The error is the system's description of the
// failure; no temporary file is left behind on an error.
Result<void> replace_file(const std::filesystem::path& path, std::string_view content);

}  // namespace depthpane::app

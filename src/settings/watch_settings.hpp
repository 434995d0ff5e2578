#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "runtime/result.hpp"

namespace depthpane::app {

// How the ladder marks large resting size.
enum class HighlightMode { off, shares, median_multiple };

// One alert the trader set. `symbol` limits it to one symbol (none: any).
struct AlertRule {
  enum class Kind {
    price,    // a trade at or through `price`, coming from below (`above`) or above
    print,    // a trade of at least `size`
    resting,  // a level of at least `size` within `levels` levels of the top
    luld,     // the last trade within `percent` of a LULD limit
  };
  enum class Direction { above, below };

  Kind kind = Kind::price;
  std::optional<std::string> symbol;
  double price = 0;
  Direction direction = Direction::above;
  std::int64_t size = 0;
  std::int64_t levels = 0;
  double percent = 0;
  bool operator==(const AlertRule&) const = default;
};

// What the trader watches for beyond the book itself: large size on the
// ladder, the tape's filter and the alerts. At these defaults the window
// shows what it shows without them.
struct WatchSettings {
  static constexpr std::size_t kMostAlerts = 50;

  HighlightMode highlight = HighlightMode::off;
  std::int64_t highlight_shares = 10000;  // the threshold in `shares` mode
  double highlight_multiple = 5.0;        // of the median level size in view
  bool tape_filter = false;               // hide prints below `tape_min_size`
  std::int64_t tape_min_size = 0;
  std::optional<std::int64_t> tape_large_size;  // prints of at least this are marked
  std::vector<AlertRule> alerts;
  bool operator==(const WatchSettings&) const = default;
};

// Reads the watch settings' JSON text strictly: exactly the keys it writes,
// each of its type and in its range; anything else is an error that says
// what is wrong, and nothing of the text is taken.
Result<WatchSettings> parse_watch_settings(std::string_view text);

// The JSON text, pretty-printed, keys in a fixed order.
std::string format_watch_settings(const WatchSettings& settings);

// "$HOME/.config/velmora/depthpane-watch.json", beside the settings file;
// absent when the settings file has no location.
std::optional<std::filesystem::path> watch_settings_path();

// The file's settings; none when there is no file. An error when it is there
// but unreadable, too large or not valid: it is then ignored as a whole.
Result<std::optional<WatchSettings>> read_watch_settings_file(const std::filesystem::path& path);

// What start-up begins with: the file's settings, else the defaults; a file
// that is there but cannot be used is ignored with one WARN line.
WatchSettings load_watch_settings();

// Creates the folders and replaces the file atomically (as the settings
// file is).
Result<void> write_watch_settings_file(const std::filesystem::path& path,
                                       const WatchSettings& settings);

}  // namespace depthpane::app

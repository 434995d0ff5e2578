#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "settings/saved_settings.hpp"

namespace depthpane::app {

// Reads the settings file's JSON object: the five keys in any order, each a
// text or null (null and a missing key both mean absent), other keys ignored.
// Absent as a whole when the text is not exactly one such object: invalid
// JSON, a non-object, one of the five keys given twice or with a value that is
// neither text nor null, or anything but white space after the object.
std::optional<SavedSettings> parse_saved_settings(std::string_view text);

// The file's text: all five keys in a fixed order, one per line indented by
// two blanks, absent values as null, no line break after the closing brace.
std::string format_saved_settings(const SavedSettings& settings);

}  // namespace depthpane::app

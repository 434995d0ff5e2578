#pragma once

#include <string>
#include <string_view>

namespace depthpane::shell {

// A text for a desktop notification. Notification servers may read a body as
// markup (links, images fetched from anywhere), and alert texts carry what the
// relay sent (symbols, exchange names): the characters that make markup go,
// which no market text needs, so the text reads the same on servers with and
// without markup.
std::string notification_text(std::string_view text);

}  // namespace depthpane::shell

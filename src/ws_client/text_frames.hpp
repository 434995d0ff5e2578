#pragma once

#include <string>
#include <string_view>

namespace depthpane::ws_client {

// The first frame of every connection: {"action":"subscribe","symbol":"..."},
// compact, `action` first, the symbol escaped as JSON requires.
std::string subscribe_message(std::string_view symbol);

// The answer to the relay's keep-alive.
inline constexpr std::string_view kPongMessage = R"({"action":"pong"})";

enum class TextFrameKind {
  ping,      // a JSON object whose `type` is the text "Ping"
  status,    // ... whose `type` is the text "Status"
  other,     // any other valid JSON
  not_json,  // not JSON at all
};

TextFrameKind classify_text_frame(std::string_view text);

}  // namespace depthpane::ws_client

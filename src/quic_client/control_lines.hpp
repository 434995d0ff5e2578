#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace depthpane::quic_client {

// The first line on the control stream: {"action":"auth","api_key":"..."}
// and a line feed; without a key the quotes stand empty.
std::string auth_line(const std::optional<std::string>& api_key);

// The second line: {"action":"subscribe","symbol":"..."} and a line feed.
std::string subscribe_line(std::string_view symbol);

// The relay's answer to the auth line counts as success when it contains
// "ok" with its double quotes anywhere.
bool answer_accepts(std::string_view line);

// The answer is read up to its line feed; a line longer than this is refused.
inline constexpr std::size_t kMaxAnswerBytes = 4096;

struct AnswerScan {
  enum class State {
    incomplete,  // no line feed yet; more bytes may complete the line
    line,        // `line` holds the answer without its line feed
    too_large,   // kMaxAnswerBytes + 1 bytes came without a line feed
  };
  State state = State::incomplete;
  std::string_view line;
};

// Looks for the answer line at the start of what the control stream has
// received so far.
AnswerScan scan_answer(std::string_view received);

}  // namespace depthpane::quic_client

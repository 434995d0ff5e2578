// Feeds arbitrary bytes to the QUIC transport's framing: the length prefix of
// a stream message, the scan for the relay's answer line on the control
// stream, and the control lines built from a key or a symbol.

#include <cstddef>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "feed/utf8.hpp"
#include "fuzz_check.hpp"
#include "quic_client/control_lines.hpp"
#include "quic_client/stream_frame.hpp"

namespace {

using namespace depthpane::quic_client;
using Json = nlohmann::json;

void check_length(std::span<const std::uint8_t> bytes) {
  if (bytes.size() < kStreamLengthBytes)
    return;
  const std::uint32_t expected = std::uint32_t{bytes[0]} << 24 | std::uint32_t{bytes[1]} << 16 |
                                 std::uint32_t{bytes[2]} << 8 | std::uint32_t{bytes[3]};
  FUZZ_REQUIRE(stream_message_length(std::as_bytes(bytes)) == expected);
}

void check_answer_scan(std::string_view received) {
  const AnswerScan scan = scan_answer(received);
  const std::size_t feed = received.find('\n');
  switch (scan.state) {
    case AnswerScan::State::line:
      FUZZ_REQUIRE(feed != std::string_view::npos && feed <= kMaxAnswerBytes);
      FUZZ_REQUIRE(scan.line.data() == received.data() && scan.line.size() == feed);
      break;
    case AnswerScan::State::too_large:
      FUZZ_REQUIRE(received.size() > kMaxAnswerBytes && (feed > kMaxAnswerBytes));
      break;
    case AnswerScan::State::incomplete:
      FUZZ_REQUIRE(feed == std::string_view::npos && received.size() <= kMaxAnswerBytes);
      break;
  }
}

// A control line is one JSON object and its line feed, whatever the value.
void check_line(const std::string& line, std::string_view action, std::string_view key,
                std::string_view value) {
  FUZZ_REQUIRE(!line.empty() && line.back() == '\n');
  FUZZ_REQUIRE(line.find('\n') == line.size() - 1);
  if (!depthpane::feed::is_valid_utf8(value))
    return;  // sent as it is; JSON readers need not accept it
  const Json document = Json::parse(line, nullptr, /*allow_exceptions=*/false);
  FUZZ_REQUIRE(document.is_object() && document.size() == 2);
  FUZZ_REQUIRE(document["action"] == action);
  FUZZ_REQUIRE(document[std::string(key)] == value);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  check_length(std::span(data, size));
  check_answer_scan(text);
  check_line(auth_line(std::string(text)), "auth", "api_key", text);
  check_line(subscribe_line(text), "subscribe", "symbol", text);
  return 0;
}

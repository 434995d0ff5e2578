// Feeds arbitrary text to the feed's text-frame handling: the classification
// of the relay's JSON frames, and the subscribe frame built from a symbol.
// The classification streams the frame without building a document; it must
// agree with what a parsed document says about the same text.

#include <cstddef>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "feed/utf8.hpp"
#include "fuzz_check.hpp"
#include "ws_client/text_frames.hpp"

namespace {

using depthpane::ws_client::TextFrameKind;
using Json = nlohmann::json;

TextFrameKind kind_of_document(std::string_view text) {
  const Json document = Json::parse(text, nullptr, /*allow_exceptions=*/false);
  if (document.is_discarded())
    return TextFrameKind::not_json;
  if (document.is_object()) {
    const auto type = document.find("type");
    if (type != document.end() && *type == "Ping")
      return TextFrameKind::ping;
    if (type != document.end() && *type == "Status")
      return TextFrameKind::status;
  }
  return TextFrameKind::other;
}

void check_subscribe_message(std::string_view symbol) {
  const std::string frame = depthpane::ws_client::subscribe_message(symbol);
  const Json document = Json::parse(frame, nullptr, /*allow_exceptions=*/false);
  FUZZ_REQUIRE(document.is_object() && document.size() == 2);
  FUZZ_REQUIRE(document["action"] == "subscribe");
  FUZZ_REQUIRE(document["symbol"].is_string());
  // Valid UTF-8 goes out exactly as given; anything else is replaced.
  if (depthpane::feed::is_valid_utf8(symbol))
    FUZZ_REQUIRE(document["symbol"].get<std::string>() == symbol);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  FUZZ_REQUIRE(depthpane::ws_client::classify_text_frame(text) == kind_of_document(text));
  check_subscribe_message(text);
  return 0;
}

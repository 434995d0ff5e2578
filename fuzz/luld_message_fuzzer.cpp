// Feeds arbitrary text to the reading of LULD band frames. A keep-alive must
// be recognised exactly where the feed's own text-frame check sees one, and
// every band update must turn into the page's JSON without failing.

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <string_view>
#include <variant>

#include "fuzz_check.hpp"
#include "luld/luld_message.hpp"
#include "page_protocol/payloads.hpp"
#include "ws_client/text_frames.hpp"

namespace {

using namespace depthpane::app;
using Document = nlohmann::json;

// The band message as a parsed document describes it, field by field.
void check_update(std::string_view text, const LuldUpdatePayload& update) {
  const Document message = Document::parse(text, nullptr, /*allow_exceptions=*/false);
  FUZZ_REQUIRE(message.is_object() && message.contains("data"));
  FUZZ_REQUIRE(message["type"] == "Luld");
  const Document& data = message["data"];
  const auto text_or = [&](const char* key) -> const Document* {
    if (!data.is_object() || !data.contains(key) || !data[key].is_string())
      return nullptr;
    return &data[key];
  };
  const auto number_or_zero = [&](const char* key) {
    return data.is_object() && data.contains(key) && data[key].is_number() ? data[key].get<double>()
                                                                           : 0.0;
  };
  const Document* symbol = text_or("symbol");
  FUZZ_REQUIRE(update.symbol == (symbol ? symbol->get<std::string>() : std::string()));
  const Document* indicator = text_or("indicator");
  FUZZ_REQUIRE(update.indicator.has_value() == (indicator != nullptr));
  if (indicator)
    FUZZ_REQUIRE(*update.indicator == indicator->get<std::string>());
  // Compared as bits: a NaN cannot come from JSON, and -0.0 must stay -0.0.
  FUZZ_REQUIRE(std::signbit(update.limit_up) == std::signbit(number_or_zero("limit_up")));
  FUZZ_REQUIRE(update.limit_up == number_or_zero("limit_up"));
  FUZZ_REQUIRE(update.limit_down == number_or_zero("limit_down"));
  // What the page receives.
  const std::string payload = to_json(update).dump();
  FUZZ_REQUIRE(!Json::parse(payload, nullptr, false).is_discarded());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const LuldServerMessage message = read_luld_message(text);
  const bool keep_alive =
      depthpane::ws_client::classify_text_frame(text) == depthpane::ws_client::TextFrameKind::ping;
  FUZZ_REQUIRE(std::holds_alternative<LuldPing>(message) == keep_alive);
  if (const auto* update = std::get_if<LuldUpdatePayload>(&message))
    check_update(text, *update);
  return 0;
}

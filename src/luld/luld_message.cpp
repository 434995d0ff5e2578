/*
 * Sorts one text frame into a keep-alive, a band update or something to ignore, without throwing
 * on malformed JSON. The outer reader settles the frame's kind, and only a band frame reaches the
 * field reader.
 */
#include "luld/luld_message.hpp"

#include <nlohmann/json.hpp>

namespace depthpane::app {
namespace {

using Document = nlohmann::json;

// Integers and floats both count as numbers, while a numeric string does not: 12 gives 12.0,
// "12.5" gives 0.0.
double number_or_zero(const Document& data, const char* name) {
  const auto found = data.find(name);
  return found != data.end() && found->is_number() ? found->get<double>() : 0.0;
}

LuldUpdatePayload band_update(const Document& data) {
  LuldUpdatePayload update;
  // `data` that is not an object (null, a number) gives the defaults throughout.
  if (!data.is_object())
    return update;
  if (const auto symbol = data.find("symbol"); symbol != data.end() && symbol->is_string())
    update.symbol = symbol->get<std::string>();
  update.limit_up = number_or_zero(data, "limit_up");
  update.limit_down = number_or_zero(data, "limit_down");
  if (const auto indicator = data.find("indicator");
      indicator != data.end() && indicator->is_string())
    update.indicator = indicator->get<std::string>();
  return update;
}

}  // namespace

LuldServerMessage read_luld_message(std::string_view text) {
  // With exceptions off, a failed parse returns a discarded value, which is not an object, so the
  // next check also catches broken text.
  const Document message = Document::parse(text, nullptr, /*allow_exceptions=*/false);
  if (!message.is_object())
    return LuldIgnored{};
  const auto type = message.find("type");
  if (type == message.end() || !type->is_string())
    return LuldIgnored{};
  const auto& kind = type->get_ref<const std::string&>();
  if (kind == "Ping")
    return LuldPing{};
  if (kind != "Luld")
    return LuldIgnored{};
  const auto data = message.find("data");
  if (data == message.end())
    return LuldIgnored{};
  return band_update(*data);
}

}  // namespace depthpane::app

#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "page_protocol/payloads.hpp"
#include "page_protocol/shell.hpp"

namespace depthpane::app {

// Serializes the payload and hands it to the shell. Text that is not valid
// UTF-8 is written with replacement characters rather than failing, so an
// event is never lost to serialization.
void emit_event(Shell& shell, std::string_view event, const Json& payload);

// The payload's JSON text as emit_event writes it.
std::string event_text(const Json& payload);
inline std::string event_text(const DepthUpdatePayload& payload) {
  return to_json_text(payload);
}
template <class Payload>
std::string event_text(const Payload& payload) {
  return event_text(to_json(payload));
}

// Hands the shell an event that it may leave out for a newer one of its name;
// `payload` is serialized only if the event is sent.
template <class Payload>
void emit_replaceable_event(Shell& shell, std::string_view event, Payload payload) {
  shell.emit_unless_replaced(event, [payload = std::move(payload)] { return event_text(payload); });
}

}  // namespace depthpane::app

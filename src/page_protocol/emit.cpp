/*
 * Dumps JSON on one line, leaving valid non-ASCII characters unescaped, and passes it to the
 * shell.
 */
#include "page_protocol/emit.hpp"

namespace depthpane::app {

std::string event_text(const Json& payload) {
  return payload.dump(-1, ' ', false, Json::error_handler_t::replace);
}

void emit_event(Shell& shell, std::string_view event, const Json& payload) {
  shell.emit(event, event_text(payload));
}

}  // namespace depthpane::app

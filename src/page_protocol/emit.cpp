/*
 * Serializes to compact JSON on one line, leaving valid non-ASCII text unescaped.
 */
#include "page_protocol/emit.hpp"

namespace depthpane::app {

void emit_event(Shell& shell, std::string_view event, const Json& payload) {
  shell.emit(event, payload.dump(-1, ' ', false, Json::error_handler_t::replace));
}

}  // namespace depthpane::app

#pragma once

#include <string_view>

#include "page_protocol/payloads.hpp"
#include "page_protocol/shell.hpp"

namespace depthpane::app {

// Serializes the payload and hands it to the shell. Text that is not valid
// UTF-8 is written with replacement characters rather than failing, so an
// event is never lost to serialization.
void emit_event(Shell& shell, std::string_view event, const Json& payload);

}  // namespace depthpane::app

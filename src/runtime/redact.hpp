#pragma once

#include <string>
#include <string_view>

namespace depthpane {

// The URL with the value of every `api_key` query parameter replaced by
// "[REDACTED]", so that a logged URL never carries the key.
std::string redact_api_key(std::string_view url);

}  // namespace depthpane

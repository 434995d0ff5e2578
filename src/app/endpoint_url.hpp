#pragma once

#include <optional>
#include <string>

namespace depthpane::app {

// The relay URL with the API key as query parameter `api_key`: after "&" when
// the URL already has a "?" anywhere, else after "?". The key is appended
// byte for byte, without escaping; an empty key still adds the parameter.
// Without a key the URL is returned unchanged.
std::string with_api_key(const std::string& url, const std::optional<std::string>& api_key);

}  // namespace depthpane::app

#pragma once

#include <optional>
#include <string>

namespace depthpane::app {

// The relay URL with the API key as query parameter `api_key`: after "&" when
// the URL already has a "?" anywhere, else after "?". Every byte of the key
// outside the unreserved characters of RFC 3986 (letters, digits, "-", ".",
// "_", "~") is percent-encoded, so a key holding "&", "#", "+", "%", "=" or
// a blank reaches the relay whole and cannot change what the URL says; an
// empty key still adds the parameter. Without a key the URL is returned
// unchanged.
std::string with_api_key(const std::string& url, const std::optional<std::string>& api_key);

}  // namespace depthpane::app

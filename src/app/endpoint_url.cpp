#include "app/endpoint_url.hpp"

namespace depthpane::app {

std::string with_api_key(const std::string& url, const std::optional<std::string>& api_key) {
  if (!api_key)
    return url;
  const char* separator = url.find('?') == std::string::npos ? "?api_key=" : "&api_key=";
  return url + separator + *api_key;
}

}  // namespace depthpane::app

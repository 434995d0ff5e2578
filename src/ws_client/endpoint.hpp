#pragma once

#include <string>
#include <string_view>

#include "runtime/result.hpp"

namespace depthpane::ws_client {

// Where a ws:// or wss:// URL points.
struct Endpoint {
  bool tls = false;
  std::string host;         // without the brackets of an IPv6 literal
  std::string port;         // digits; 80 or 443 when the URL names none
  std::string host_header;  // the Host header: the host as written, with its port if given
  std::string target;       // path and query, "/" at least; the fragment is not sent
  bool operator==(const Endpoint&) const = default;
};

// Error texts never quote the URL itself: it may carry the API key.
Result<Endpoint> parse_endpoint(std::string_view url);

}  // namespace depthpane::ws_client

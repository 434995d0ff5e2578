/*
 * Splits a WebSocket URL into the parts a connection needs, cutting from left to right: scheme,
 * authority, then path and query. The first part that breaks a rule ends the parse with an error.
 */
#include "ws_client/endpoint.hpp"

#include <algorithm>
#include <cctype>
#include <charconv>

namespace depthpane::ws_client {
namespace {

bool is_scheme_char(char c) {
  return std::isalnum(static_cast<unsigned char>(c)) || c == '+' || c == '-' || c == '.';
}

std::string lower(std::string_view text) {
  std::string out(text);
  // The lambda takes unsigned char because std::tolower is undefined for negative values other
  // than EOF.
  std::ranges::transform(out, out.begin(),
                         [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}

// The whole text must be digits: "80a" stops early and fails the end check, while "70000" parses
// but fails the range.
bool valid_port(std::string_view digits) {
  unsigned value = 0;
  auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  return error == std::errc{} && end == digits.data() + digits.size() && value >= 1 &&
         value <= 65535;
}

}  // namespace

Result<Endpoint> parse_endpoint(std::string_view url) {
  const auto scheme_end = url.find("://");
  // The tests before `url[0]` also rule out an empty URL, so that index is valid.
  if (scheme_end == std::string_view::npos || scheme_end == 0 ||
      !std::isalpha(static_cast<unsigned char>(url[0])) ||
      !std::all_of(url.begin(), url.begin() + scheme_end, is_scheme_char))
    return Error{"URL has no scheme"};
  const std::string scheme = lower(url.substr(0, scheme_end));
  Endpoint endpoint;
  if (scheme == "wss")
    endpoint.tls = true;
  else if (scheme != "ws")
    return Error{"unsupported URL scheme: " + scheme};

  std::string_view rest = url.substr(scheme_end + 3);
  const auto authority_end = rest.find_first_of("/?#");
  std::string_view authority = rest.substr(0, authority_end);
  std::string_view tail =
      authority_end == std::string_view::npos ? std::string_view{} : rest.substr(authority_end);
  if (authority.find('@') != std::string_view::npos)
    return Error{"URL user information is not supported"};

  std::string_view host;
  std::string_view port;
  // Brackets are handled first because the address has colons of its own: "[::1]:9000" gives host
  // "::1" and port "9000".
  if (authority.starts_with('[')) {
    const auto close = authority.find(']');
    if (close == std::string_view::npos)
      return Error{"URL host has an unterminated IPv6 literal"};
    host = authority.substr(1, close - 1);
    std::string_view after = authority.substr(close + 1);
    if (!after.empty()) {
      if (after[0] != ':')
        return Error{"URL host is malformed"};
      port = after.substr(1);
    }
  } else {
    const auto colon = authority.rfind(':');
    host = authority.substr(0, colon);
    if (colon != std::string_view::npos)
      port = authority.substr(colon + 1);
  }
  if (host.empty())
    return Error{"URL has no host"};
  // An empty port, as in "host:", passes and gets the scheme's default below.
  if (!port.empty() && !valid_port(port))
    return Error{"URL port is invalid"};

  endpoint.host = std::string(host);
  endpoint.port = port.empty() ? (endpoint.tls ? "443" : "80") : std::string(port);
  // Reading `back()` needs a non-empty authority, which the host check guarantees. A bare trailing
  // colon is dropped.
  endpoint.host_header =
      std::string(authority.back() == ':' ? authority.substr(0, authority.size() - 1) : authority);
  // Cuts the fragment; a tail of "?a=1#x" becomes "/?a=1".
  std::string_view target = tail.substr(0, tail.find('#'));
  if (target.empty() || target[0] != '/')
    endpoint.target.push_back('/');
  endpoint.target.append(target);
  return endpoint;
}

}  // namespace depthpane::ws_client

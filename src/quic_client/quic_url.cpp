/*
 * Turns a relay URL into an address to connect to, in two steps. parse_quic_url works on the text
 * alone: it tries a written-out socket address first and falls back to a host name with a port.
 * resolve_quic_url then passes an address through or looks the name up. Both report bad input as
 * an Error value, with the quoted URL parts redacted.
 */
#include "quic_client/quic_url.hpp"

#include <fmt/format.h>

#include <boost/asio/io_context.hpp>
#include <limits>
#include <optional>

#include "runtime/redact.hpp"

namespace depthpane::quic_client {
namespace {

namespace asio = boost::asio;
using udp = asio::ip::udp;

constexpr std::string_view kScheme = "quic://";

Result<std::uint16_t> parse_port(std::string_view text) {
  if (text.empty())
    return Error{"cannot parse integer from empty string"};
  unsigned value = 0;
  for (const char c : text) {
    if (c < '0' || c > '9')
      return Error{"invalid digit found in string"};
    value = value * 10 + static_cast<unsigned>(c - '0');
    // Checked after each digit, so value is at most 65535 before the next multiplication and
    // cannot wrap: "65536" becomes 6553 * 10 + 6 and is refused, while "00443" passes as 443.
    if (value > std::numeric_limits<std::uint16_t>::max())
      return Error{"number too large to fit in target type"};
  }
  return static_cast<std::uint16_t>(value);
}

// "1.2.3.4:5" or "[::1]:5", exactly; anything else is left to the host form.
std::optional<udp::endpoint> socket_address(std::string_view text) {
  std::string_view address;
  std::string_view port;
  if (text.starts_with('[')) {
    // For "[::1]:5" the match is at index 4, which gives the address "::1" and the port "5".
    const auto close = text.find("]:");
    if (close == std::string_view::npos)
      return std::nullopt;
    address = text.substr(1, close - 1);
    port = text.substr(close + 2);
  } else {
    const auto colon = text.find(':');
    if (colon == std::string_view::npos)
      return std::nullopt;
    address = text.substr(0, colon);
    port = text.substr(colon + 1);
  }
  const auto number = parse_port(port);
  if (!number)
    return std::nullopt;
  boost::system::error_code ec;
  const std::string address_text(address);
  const auto ip = text.starts_with('[')
                      ? asio::ip::address(asio::ip::make_address_v6(address_text, ec))
                      : asio::ip::address(asio::ip::make_address_v4(address_text, ec));
  if (ec)
    return std::nullopt;
  return udp::endpoint(ip, *number);
}

}  // namespace

Result<QuicUrl> parse_quic_url(std::string_view url) {
  if (!url.starts_with(kScheme))
    return Error{"QUIC URL must start with quic://"};
  const std::string_view rest = url.substr(kScheme.size());
  if (auto literal = socket_address(rest))
    return QuicUrl(*literal);
  const auto colon = rest.rfind(':');
  if (colon == std::string_view::npos)
    return Error{fmt::format("QUIC URL must include port: {}", redact_api_key(rest))};
  const std::string_view port_text = rest.substr(colon + 1);
  const auto port = parse_port(port_text);
  if (!port)
    return Error{fmt::format("Invalid port '{}': {}", redact_api_key(port_text), port.error())};
  return QuicUrl(HostAndPort{std::string(rest.substr(0, colon)), *port});
}

Result<QuicTarget> resolve_quic_url(const QuicUrl& url) {
  if (const auto* literal = std::get_if<udp::endpoint>(&url))
    return QuicTarget{*literal, literal->address().to_string()};
  const auto& named = std::get<HostAndPort>(url);
  // This context is never run; the resolver needs one to be constructed, and the resolve call
  // below blocks.
  asio::io_context io;
  udp::resolver resolver(io);
  boost::system::error_code ec;
  // No flags: every address the name has, as the system resolver orders them.
  const auto results =
      resolver.resolve(named.host, std::to_string(named.port), udp::resolver::flags(), ec);
  if (ec)
    return Error{fmt::format("DNS resolution failed for '{}': {}", redact_api_key(named.host),
                             ec.message())};
  if (results.empty())
    return Error{fmt::format("No addresses found for '{}'", redact_api_key(named.host))};
  return QuicTarget{results.begin()->endpoint(), named.host};
}

}  // namespace depthpane::quic_client

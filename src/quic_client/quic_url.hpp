#pragma once

#include <boost/asio/ip/udp.hpp>
#include <cstdint>
#include <string>
#include <string_view>
#include <variant>

#include "runtime/result.hpp"

namespace depthpane::quic_client {

// Where a relay URL points before any name is resolved: a socket address
// written out, or a host name with a port.
struct HostAndPort {
  std::string host;
  std::uint16_t port = 0;
  bool operator==(const HostAndPort&) const = default;
};
using QuicUrl = std::variant<boost::asio::ip::udp::endpoint, HostAndPort>;

// "quic://" followed by an IPv4 address and port, a bracketed IPv6 address
// and port, or a host name, a colon and a port (split at the last colon).
// Parts of the URL quoted in an error text carry no api_key value.
Result<QuicUrl> parse_quic_url(std::string_view url);

// The remote address and the name the server's certificate must carry.
struct QuicTarget {
  boost::asio::ip::udp::endpoint remote;
  std::string server_name;
};

// An address literal is used as it is, its text as the server name; a host
// name goes to the system resolver (which may block) and its first address
// is taken.
Result<QuicTarget> resolve_quic_url(const QuicUrl& url);

}  // namespace depthpane::quic_client

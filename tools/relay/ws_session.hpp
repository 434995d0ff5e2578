#pragma once

// The relay's WebSocket connections: plain or TLS, the upgrade request on one
// of the two paths, then the connection's driver. Internal to the relay.

#include <boost/asio/ip/tcp.hpp>
#include <memory>
#include <string_view>

#include "relay/relay_shared.hpp"

namespace depthpane::relay {

inline constexpr std::string_view kL2Path = "/api/ws/l2";
inline constexpr std::string_view kLuldPath = "/api/ws/luld";

// Starts serving one accepted connection (TLS when the relay has it).
void spawn_ws_session(std::shared_ptr<RelayShared> shared, boost::asio::ip::tcp::socket socket);

}  // namespace depthpane::relay

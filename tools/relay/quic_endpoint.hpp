#pragma once

// The relay's QUIC endpoint: one UDP socket, the QUIC handshake (ngtcp2 with
// GnuTLS, ALPN velmora-l2), the auth line, then each connection's driver
// sends the L2 feed as datagrams and length-prefixed unidirectional streams.
// Internal to the relay; ngtcp2 and GnuTLS stay inside the endpoint's and
// its sessions' files (quic_session.hpp).

#include <cstdint>
#include <memory>

#include "runtime/result.hpp"

namespace depthpane::relay {

struct RelayShared;

class QuicEndpoint {
 public:
  virtual ~QuicEndpoint() = default;
  virtual std::uint16_t port() const = 0;
  // Closes the socket and every connection; thread-safe, returns at once.
  virtual void stop() = 0;
};

// Loads the certificate, binds options.address and options.quic_port and
// starts receiving.
Result<std::shared_ptr<QuicEndpoint>> start_quic_endpoint(std::shared_ptr<RelayShared> shared);

}  // namespace depthpane::relay

#pragma once

// What an ngtcp2 connection over GnuTLS needs from its host on Asio, the same
// for either side of it: ngtcp2's clock, its expiry on a steady_timer, the
// path of a packet, randomness and connection IDs from GnuTLS, the TLS
// session QUIC asks for, the bytes of a stream until they are sent, and a
// CONNECTION_CLOSE for a local error. The feed's client uses it, and so does
// the relay simulator's server end.

#include <gnutls/gnutls.h>
#include <ngtcp2/ngtcp2.h>
#include <ngtcp2/ngtcp2_crypto.h>

#include <boost/asio/ip/udp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <span>
#include <string>
#include <string_view>

#include "runtime/result.hpp"

namespace depthpane::quic_client {

enum class QuicSide { client, server };

// The length of the connection IDs this end chooses.
inline constexpr std::size_t kConnectionIdLength = 18;
// The largest UDP payload over IPv4: room for any packet a socket hands over.
inline constexpr std::size_t kMaxUdpPayload = 65527;

// Now on ngtcp2's clock: the steady clock in nanoseconds.
ngtcp2_tstamp timestamp_now();

// Sets `timer` to the connection's next expiry (never, when it has none),
// unless it is set to it already.
void arm_expiry_timer(boost::asio::steady_timer& timer, ngtcp2_conn* conn);

// The path between two sockets; it points into both endpoints, which must
// outlive it.
ngtcp2_path path_between(const boost::asio::ip::udp::endpoint& local,
                         const boost::asio::ip::udp::endpoint& remote);

// ngtcp2's callbacks for TLS, packet protection and randomness that either
// side of a connection needs (`side` picks its Initial handling); the
// connection's own callbacks, get_new_connection_id among them, are the
// caller's to add.
ngtcp2_callbacks crypto_callbacks(QuicSide side);

// The get_new_connection_id callback's work: a random connection ID of
// `cidlen` bytes and a random stateless reset token.
int random_connection_id(ngtcp2_conn* conn, ngtcp2_cid* cid, std::uint8_t* token,
                         std::size_t cidlen, void* user_data);

// A GnuTLS session for a QUIC connection, into `tls`: TLS 1.3 only, as QUIC
// requires; the certificate `credentials`; `alpn` as the one ALPN protocol
// (none offered when empty); ngtcp2 finds the connection through `conn_ref`.
// `tls` is the caller's to free, whether this succeeds or not.
Result<void> start_tls_session(gnutls_session_t& tls, QuicSide side,
                               gnutls_certificate_credentials_t credentials, std::string_view alpn,
                               ngtcp2_crypto_conn_ref& conn_ref);

// What this end writes on one stream, in chunks handed to ngtcp2 as packets
// take them. Chunks are kept whole: ngtcp2 sends from them again when a
// packet is lost.
class StreamWriteQueue {
 public:
  void append(std::string bytes) { chunks_.push_back(std::move(bytes)); }
  bool has_unsent() const { return next_ < chunks_.size(); }
  // The rest of the first chunk not yet handed over in full.
  ngtcp2_vec unsent() const;
  // ngtcp2 took `taken` bytes of unsent() (none when it is not positive).
  void sent(ngtcp2_ssize taken);

 private:
  std::deque<std::string> chunks_;
  std::size_t next_ = 0;    // the first chunk not yet handed over in full
  std::size_t offset_ = 0;  // bytes of it handed over
};

// The CONNECTION_CLOSE for an error of ngtcp2's: the TLS alert when the
// handshake failed, the transport error it stands for otherwise.
ngtcp2_connection_close_error local_close_error(ngtcp2_conn* conn, int liberr);

// Writes the packet that closes the connection with `error` into `packet`;
// its size, or 0 when the connection is closing or draining already (or
// nothing could be written).
std::size_t write_connection_close(ngtcp2_conn* conn,
                                   std::span<std::uint8_t, NGTCP2_MAX_UDP_PAYLOAD_SIZE> packet,
                                   const ngtcp2_connection_close_error& error);

}  // namespace depthpane::quic_client

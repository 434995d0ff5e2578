/*
 * Connects an ngtcp2 connection to GnuTLS and to Asio's timer, for either end of it. A host takes
 * its callback table from crypto_callbacks and its TLS session from start_tls_session, creates the
 * connection on a path from path_between, and re-arms its timer with arm_expiry_timer once ngtcp2
 * has done some work. Apart from StreamWriteQueue nothing here keeps state; the functions act on
 * objects the caller owns. Timestamps come from the same steady clock the Asio timer runs on, so
 * an expiry reported by ngtcp2 converts straight into a timer deadline.
 */
#include "quic_client/ngtcp2_glue.hpp"

#include <gnutls/crypto.h>
#include <ngtcp2/ngtcp2_crypto_gnutls.h>
#include <sys/socket.h>

#include <chrono>

namespace depthpane::quic_client {
namespace {

using Clock = std::chrono::steady_clock;

// Each protocol version is removed before TLS 1.3 is added back, so no older one can be
// negotiated. The last option turns off the middlebox compatibility mode, which QUIC forbids.
constexpr char kTlsPriority[] = "NORMAL:-VERS-ALL:+VERS-TLS1.3:%DISABLE_TLS13_COMPAT_MODE";

Clock::time_point to_time_point(ngtcp2_tstamp ts) {
  // ngtcp2 reports "no expiry" as UINT64_MAX. Cast to a signed count this would be -1 ns, a moment
  // long past, and the timer would fire at once.
  if (ts == UINT64_MAX)
    return Clock::time_point::max();
  return Clock::time_point(std::chrono::duration_cast<Clock::duration>(
      std::chrono::nanoseconds(static_cast<std::int64_t>(ts))));
}

void random_bytes(std::uint8_t* dest, std::size_t length, const ngtcp2_rand_ctx*) {
  (void)gnutls_rnd(GNUTLS_RND_RANDOM, dest, length);
}

ngtcp2_addr address_of(const boost::asio::ip::udp::endpoint& endpoint) {
  return {const_cast<sockaddr*>(endpoint.data()), static_cast<ngtcp2_socklen>(endpoint.size())};
}

}  // namespace

ngtcp2_tstamp timestamp_now() {
  return static_cast<ngtcp2_tstamp>(
      std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch())
          .count());
}

void arm_expiry_timer(boost::asio::steady_timer& timer, ngtcp2_conn* conn) {
  const auto at = to_time_point(ngtcp2_conn_get_expiry(conn));
  // expires_at cancels a pending wait even when the time is the same, so skipping an equal time
  // spares the waiting coroutine a needless wake-up.
  if (at != timer.expiry())
    timer.expires_at(at);
}

ngtcp2_path path_between(const boost::asio::ip::udp::endpoint& local,
                         const boost::asio::ip::udp::endpoint& remote) {
  return {address_of(local), address_of(remote), nullptr};
}

ngtcp2_callbacks crypto_callbacks(QuicSide side) {
  ngtcp2_callbacks callbacks{};
  // A client makes its Initial keys as it starts and may be answered with a Retry; a server can
  // make them only from the client's first packet.
  if (side == QuicSide::client) {
    callbacks.client_initial = ngtcp2_crypto_client_initial_cb;
    callbacks.recv_retry = ngtcp2_crypto_recv_retry_cb;
  } else {
    callbacks.recv_client_initial = ngtcp2_crypto_recv_client_initial_cb;
  }
  callbacks.recv_crypto_data = ngtcp2_crypto_recv_crypto_data_cb;
  callbacks.encrypt = ngtcp2_crypto_encrypt_cb;
  callbacks.decrypt = ngtcp2_crypto_decrypt_cb;
  callbacks.hp_mask = ngtcp2_crypto_hp_mask_cb;
  callbacks.rand = random_bytes;
  callbacks.update_key = ngtcp2_crypto_update_key_cb;
  callbacks.delete_crypto_aead_ctx = ngtcp2_crypto_delete_crypto_aead_ctx_cb;
  callbacks.delete_crypto_cipher_ctx = ngtcp2_crypto_delete_crypto_cipher_ctx_cb;
  callbacks.get_path_challenge_data = ngtcp2_crypto_get_path_challenge_data_cb;
  callbacks.version_negotiation = ngtcp2_crypto_version_negotiation_cb;
  return callbacks;
}

int random_connection_id(ngtcp2_conn*, ngtcp2_cid* cid, std::uint8_t* token, std::size_t cidlen,
                         void*) {
  if (gnutls_rnd(GNUTLS_RND_RANDOM, cid->data, cidlen) != 0 ||
      gnutls_rnd(GNUTLS_RND_RANDOM, token, NGTCP2_STATELESS_RESET_TOKENLEN) != 0)
    return NGTCP2_ERR_CALLBACK_FAILURE;
  cid->datalen = cidlen;
  return 0;
}

Result<void> start_tls_session(gnutls_session_t& tls, QuicSide side,
                               gnutls_certificate_credentials_t credentials, std::string_view alpn,
                               ngtcp2_crypto_conn_ref& conn_ref) {
  const bool client = side == QuicSide::client;
  // The second flag belongs to the server alone: QUIC leaves out TLS's EndOfEarlyData message.
  if (int rv =
          gnutls_init(&tls, client ? GNUTLS_CLIENT : GNUTLS_SERVER | GNUTLS_NO_END_OF_EARLY_DATA);
      rv != 0)
    return Error{gnutls_strerror(rv)};
  if (int rv = gnutls_priority_set_direct(tls, kTlsPriority, nullptr); rv != 0)
    return Error{gnutls_strerror(rv)};
  const int configured = client ? ngtcp2_crypto_gnutls_configure_client_session(tls)
                                : ngtcp2_crypto_gnutls_configure_server_session(tls);
  if (configured != 0)
    return Error{"cannot set up TLS for QUIC"};
  // Only the address is stored, so `conn_ref` must stay in place for as long as the session is
  // used.
  gnutls_session_set_ptr(tls, &conn_ref);
  if (int rv = gnutls_credentials_set(tls, GNUTLS_CRD_CERTIFICATE, credentials); rv != 0)
    return Error{gnutls_strerror(rv)};
  if (!alpn.empty()) {
    const gnutls_datum_t protocol{reinterpret_cast<unsigned char*>(const_cast<char*>(alpn.data())),
                                  static_cast<unsigned>(alpn.size())};
    if (int rv = gnutls_alpn_set_protocols(tls, &protocol, 1, GNUTLS_ALPN_MANDATORY); rv != 0)
      return Error{gnutls_strerror(rv)};
  }
  return {};
}

ngtcp2_vec StreamWriteQueue::unsent() const {
  // Call only while has_unsent() holds. The result points into the chunk itself, which later
  // append calls do not move.
  const std::string& chunk = chunks_[next_];
  return {reinterpret_cast<std::uint8_t*>(const_cast<char*>(chunk.data())) + offset_,
          chunk.size() - offset_};
}

void StreamWriteQueue::sent(ngtcp2_ssize taken) {
  if (taken <= 0)
    return;
  // For a chunk of 10 bytes, taking 4 leaves offset_ at 4; taking the other 6 moves next_ to the
  // following chunk and offset_ back to 0.
  offset_ += static_cast<std::size_t>(taken);
  if (offset_ == chunks_[next_].size()) {
    ++next_;
    offset_ = 0;
  }
}

ngtcp2_connection_close_error local_close_error(ngtcp2_conn* conn, int liberr) {
  ngtcp2_connection_close_error error;
  ngtcp2_connection_close_error_default(&error);
  if (liberr == NGTCP2_ERR_CRYPTO)
    ngtcp2_connection_close_error_set_transport_error_tls_alert(
        &error, ngtcp2_conn_get_tls_alert(conn), nullptr, 0);
  else
    ngtcp2_connection_close_error_set_transport_error_liberr(&error, liberr, nullptr, 0);
  return error;
}

std::size_t write_connection_close(ngtcp2_conn* conn,
                                   std::span<std::uint8_t, NGTCP2_MAX_UDP_PAYLOAD_SIZE> packet,
                                   const ngtcp2_connection_close_error& error) {
  if (ngtcp2_conn_is_in_closing_period(conn) || ngtcp2_conn_is_in_draining_period(conn))
    return 0;
  ngtcp2_path_storage ps;
  ngtcp2_path_storage_zero(&ps);
  ngtcp2_pkt_info info;
  const auto n = ngtcp2_conn_write_connection_close(conn, &ps.path, &info, packet.data(),
                                                    packet.size(), &error, timestamp_now());
  return n > 0 ? static_cast<std::size_t>(n) : 0;
}

}  // namespace depthpane::quic_client

#pragma once

// One QUIC connection to the relay, from its first Initial packet to its end:
// an ngtcp2 server connection with a GnuTLS session, the client's auth and
// subscribe lines on the control stream, and the driver's L2 messages as
// DATAGRAM frames and unidirectional streams (4-byte big-endian length, then
// the message), in queue order, as congestion control and the client's
// stream credit allow. Internal to the relay; every call happens on the
// endpoint's strand.
//
// quic_session.cpp holds the connection's life (handshake, packets in, the
// expiry timer, the control lines, the driver's steps, the end);
// quic_session_send.cpp holds what goes out and how.

#include <gnutls/gnutls.h>
#include <ngtcp2/ngtcp2.h>
#include <ngtcp2/ngtcp2_crypto.h>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "quic_client/ngtcp2_glue.hpp"
#include "relay/driver.hpp"
#include "relay/link.hpp"
#include "relay/relay_shared.hpp"
#include "relay/udp_outbox.hpp"
#include "runtime/result.hpp"

namespace depthpane::relay {

class QuicSession;

// A connection ID as the key of the endpoint's routing table.
inline std::string connection_id_key(const std::uint8_t* data, std::size_t length) {
  return std::string(reinterpret_cast<const char*>(data), length);
}

// The endpoint as its sessions see it: the socket they share and the table
// that routes packets to them by connection ID.
class QuicSessionHost {
 public:
  virtual ~QuicSessionHost() = default;
  virtual int native_handle() = 0;
  // False when the socket's buffer is full; wake_when_writable() then.
  virtual bool send(const std::uint8_t* data, std::size_t length,
                    const boost::asio::ip::udp::endpoint& to) = 0;
  // Calls the session's write() once the socket has room again.
  virtual void wake_when_writable(std::shared_ptr<QuicSession> session) = 0;
  virtual void route(const std::string& cid, const std::shared_ptr<QuicSession>& session) = 0;
  virtual void unroute(const std::string& cid) = 0;
};

class QuicSession final : public Link,
                          public SessionControl,
                          public std::enable_shared_from_this<QuicSession> {
 public:
  QuicSession(std::shared_ptr<RelayShared> shared, std::shared_ptr<QuicSessionHost> endpoint,
              const boost::asio::any_io_executor& strand, boost::asio::ip::udp::endpoint local,
              boost::asio::ip::udp::endpoint remote);
  ~QuicSession() override;

  // The server connection for the client's first packet `hd`, and its TLS
  // session with the endpoint's certificate.
  Result<void> init(const ngtcp2_pkt_hd& hd, gnutls_certificate_credentials_t credentials);
  const ngtcp2_cid& scid() const { return scid_; }

  // A packet for this connection; writing waits for after_read().
  void on_packet(const std::uint8_t* data, std::size_t length,
                 const boost::asio::ip::udp::endpoint& from);
  void after_read() {
    touched_ = false;
    write();
  }
  // True the first time since after_read(): the caller owes it a call.
  bool touch() {
    const bool first = !touched_;
    touched_ = true;
    return first;
  }

  boost::asio::awaitable<void> run();
  void write();

  void abort() override;

  // ---- Link ----

  void accept() override;
  bool accepted() const override { return accepted_; }
  boost::asio::awaitable<void> refuse(unsigned status) override;
  void reset() override { end("reset by the script"); }
  void close(std::optional<std::uint16_t> code) override;
  boost::asio::awaitable<void> stay_unanswered() override;
  boost::asio::awaitable<void> perform(const Step& s) override;
  bool finished() const override { return gone_ || refused_ || close_code_.has_value(); }
  void send_binary(Encoder encode) override;
  // QUIC connections carry no text messages.
  void send_text(std::string_view) override {}
  void flush() override { schedule_write(); }
  std::size_t queued_bytes() const override { return queued_bytes_; }
  bool drained() const override { return queue_.empty() && writing_stream_ < 0; }
  std::uint64_t writes() const override { return packets_sent_; }

 private:
  struct Outgoing {
    enum Kind { datagram, stream };
    Kind kind;
    std::string bytes;
    std::int64_t stream_id = -1;  // once opened
  };

  // ---- the connection's life (quic_session.cpp) ----

  // The connection is over for this side; `why` goes to the log.
  void end(std::string_view why);
  // A local error of ngtcp2's ends the connection with a CONNECTION_CLOSE.
  void fail(int liberr);
  // What the client's transport parameters said.
  std::optional<QuicClientSettings> client_settings() const;
  void on_expiry();
  void arm_timer();
  boost::asio::awaitable<void> timer_loop();
  boost::asio::awaitable<void> finish();
  void on_control_data(std::string_view data);
  void on_line(std::string line);
  void handle_client_line(const std::string& line);

  static int on_handshake_completed(ngtcp2_conn*, void* user_data);
  static int on_recv_stream_data(ngtcp2_conn* conn, std::uint32_t, std::int64_t stream_id,
                                 std::uint64_t, const std::uint8_t* data, std::size_t length,
                                 void* user_data, void*);
  static int on_stream_close(ngtcp2_conn*, std::uint32_t, std::int64_t stream_id, std::uint64_t,
                             void* user_data, void*);
  static int on_extend_max_local_streams_uni(ngtcp2_conn*, std::uint64_t, void* user_data);
  static int on_get_new_connection_id(ngtcp2_conn* conn, ngtcp2_cid* cid, std::uint8_t* token,
                                      std::size_t cidlen, void* user_data);
  static int on_remove_connection_id(ngtcp2_conn*, const ngtcp2_cid* cid, void* user_data);

  // ---- what goes out (quic_session_send.cpp) ----

  void enqueue(Outgoing::Kind kind, std::string bytes);
  // Streams are opened ahead, between packets: ngtcp2 allows no other call
  // while a packet is being filled.
  bool open_streams();
  void write_control(std::string text);
  void schedule_write();
  void send_close(const ngtcp2_connection_close_error& error);
  // Hands the outbox to the socket; when it is full, waits for room.
  void flush_outbox();
  void record_sent();
  // Every stream sent so far has been read: the client gives back a unit of
  // stream credit per stream it is done with, so all of its credit is back.
  bool streams_read() const;

  std::shared_ptr<RelayShared> shared_;
  const RelayOptions& options_;
  std::shared_ptr<QuicSessionHost> endpoint_;
  boost::asio::any_io_executor strand_;
  boost::asio::ip::udp::endpoint local_;
  boost::asio::ip::udp::endpoint remote_;
  boost::asio::steady_timer timer_;
  Driver driver_;
  ConnectionRecorder recorder_;

  ngtcp2_crypto_conn_ref conn_ref_{};
  ngtcp2_conn* conn_ = nullptr;
  gnutls_session_t tls_ = nullptr;
  ngtcp2_cid scid_{};
  std::vector<std::string> cids_;  // every connection ID the endpoint routes to us

  bool handshake_done_ = false;
  bool accepted_ = false;
  bool refused_ = false;
  bool gone_ = false;
  bool touched_ = false;
  bool write_scheduled_ = false;
  std::optional<std::uint64_t> close_code_;

  std::int64_t control_stream_ = -1;
  std::string control_in_;
  bool control_line_dropped_ = false;
  std::optional<std::string> auth_line_;
  std::deque<std::string> early_lines_;  // after the auth line, before the connection's number
  quic_client::StreamWriteQueue control_out_;

  Delivery delivery_ = Delivery::stream;
  std::deque<Outgoing> queue_;
  std::size_t queued_bytes_ = 0;
  std::unordered_map<std::int64_t, std::string> streams_;  // sent, until acknowledged
  std::int64_t writing_stream_ = -1;
  std::size_t writing_offset_ = 0;
  std::size_t next_to_open_ = 0;  // queue index from which streams still need an ID
  UdpOutbox outbox_{64 * 1024};
  std::optional<QuicClose> pending_close_;  // the client's close before the connection's number
  std::uint64_t packets_sent_ = 0;
  std::uint64_t unrecorded_datagrams_ = 0;
  std::uint64_t unrecorded_streams_ = 0;
};

}  // namespace depthpane::relay

#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/udp.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "runtime/result.hpp"

namespace depthpane::quic_client {

// The ALPN protocol of the relay's L2 endpoint, the only one offered.
inline constexpr std::string_view kAlpn = "velmora-l2";
// Datagrams that have arrived but were not taken yet; what does not fit is lost.
inline constexpr std::size_t kDatagramReceiveBuffer = 1'250'000;

// One incoming unidirectional stream as read so far.
struct StreamView {
  std::span<const std::byte> received;  // from the stream's start
  bool complete = false;                // the peer sent all of it
  bool failed = false;                  // reset by the peer, or the connection is gone
};

// A client QUIC connection (ngtcp2 and GnuTLS over one UDP socket), shaped
// for the relay's feed: a control stream the client opens, and datagrams and
// unidirectional streams from the relay. TLS 1.3, the server verified
// against the system's trusted roots and the server name.
//
// Not thread-safe: every call, and the executor given to it, must be on one
// strand. Socket reads, the expiry timer and writes run by themselves on
// that strand; wait() lets the owner sleep until something changed.
class QuicConnection {
 public:
  explicit QuicConnection(const boost::asio::any_io_executor& strand);
  // Closes with application error code 0 if still open.
  ~QuicConnection();
  QuicConnection(const QuicConnection&) = delete;
  QuicConnection& operator=(const QuicConnection&) = delete;

  // A new UDP socket on the IPv4 wildcard address, TLS for `server_name`,
  // and the first handshake packet to `remote`.
  Result<void> start(const boost::asio::ip::udp::endpoint& remote, const std::string& server_name,
                     std::chrono::milliseconds idle_timeout);

  // Completes once something happened: packets came, a timer fired, or
  // interrupt() was called. Spurious wake-ups are allowed: look again.
  boost::asio::awaitable<void> wait();
  void interrupt();

  bool handshake_done() const;
  // Why the connection is gone (the QUIC or TLS layer's words); none while
  // it is up.
  const std::optional<std::string>& failure() const;
  // "address:port" of the relay.
  std::string remote_address() const;

  // The bidirectional control stream: opened once, then lines written to it
  // and whatever the relay writes back.
  Result<void> open_control_stream();
  Result<void> send_control(std::string_view bytes);
  std::string_view control_received() const;
  // Why no further control bytes will come, if so.
  std::optional<std::string> control_ended() const;

  // The oldest datagram not yet taken, valid until the next call.
  std::optional<std::span<const std::byte>> next_datagram();

  // The next unidirectional stream the relay opened, in the order of their
  // numbers; its data may still be arriving.
  std::optional<std::int64_t> accept_stream();
  StreamView stream(std::int64_t id) const;
  // Done with a stream: stops reading it and lets the relay open another.
  void discard_stream(std::int64_t id);

  // Closes the connection with an application error code and reason.
  void close(std::uint64_t code, std::string_view reason);

 private:
  struct Impl;
  std::shared_ptr<Impl> impl_;
};

}  // namespace depthpane::quic_client

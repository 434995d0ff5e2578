// The client connection's one state machine (QuicConnection::Impl): its
// set-up, ngtcp2's callbacks, the socket and timer loops and the owner's
// calls all read and write the same fields on one strand, so they stay in one
// file. What either side of a QUIC connection needs is in ngtcp2_glue.hpp.

#include "quic_client/quic_connection.hpp"

#include <fmt/format.h>
#include <gnutls/crypto.h>
#include <gnutls/gnutls.h>
#include <ngtcp2/ngtcp2.h>
#include <ngtcp2/ngtcp2_crypto.h>
#include <sys/socket.h>

#include <array>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <deque>
#include <utility>
#include <vector>

#include "quic_client/ngtcp2_glue.hpp"

namespace depthpane::quic_client {
namespace {

namespace asio = boost::asio;
using udp = asio::ip::udp;
using Clock = std::chrono::steady_clock;

constexpr auto kNever = Clock::time_point::max();
// Awaited operations return their error code as a value instead of throwing, so a cancelled wait
// is an ordinary result for the loops.
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

// Connection settings of the relay's feed.
constexpr std::uint64_t kStreamWindow = 1'250'000;
// How many streams of a kind the relay may open at first; discard_stream grants one more for each
// unidirectional stream given up.
constexpr std::uint64_t kConcurrentStreams = 100;
constexpr auto kInitialRtt = std::chrono::milliseconds(333);
// The largest DATAGRAM frame the relay may send (a UDP payload's worth).
constexpr std::uint64_t kMaxDatagramFrame = 65535;

std::string endpoint_text(const udp::endpoint& endpoint) {
  const auto address = endpoint.address();
  return address.is_v6() ? fmt::format("[{}]:{}", address.to_string(), endpoint.port())
                         : fmt::format("{}:{}", address.to_string(), endpoint.port());
}

std::string tls_alert_text(std::uint8_t alert) {
  // GnuTLS has no name for an alert it does not know; the number then stands alone.
  const char* name = gnutls_alert_get_name(static_cast<gnutls_alert_description_t>(alert));
  return name ? fmt::format("TLS alert {} ({})", alert, name) : fmt::format("TLS alert {}", alert);
}

// The relay's CONNECTION_CLOSE in words.
std::string peer_close_text(const ngtcp2_connection_close_error& error) {
  const std::string reason(reinterpret_cast<const char*>(error.reason), error.reasonlen);
  const std::string with_reason = reason.empty() ? "" : fmt::format(" ({})", reason);
  if (error.type == NGTCP2_CONNECTION_CLOSE_ERROR_CODE_TYPE_APPLICATION)
    return fmt::format("closed by peer: {}{}", error.error_code, with_reason);
  // TLS alerts travel as transport errors whose low byte is the alert. For 0x12a, masking leaves
  // 0x100, the TLS range, and the low byte 0x2a is alert 42.
  if ((error.error_code & ~std::uint64_t{0xff}) == NGTCP2_CRYPTO_ERROR)
    return fmt::format("aborted by peer: {}{}",
                       tls_alert_text(static_cast<std::uint8_t>(error.error_code & 0xff)),
                       with_reason);
  if (error.error_code == NGTCP2_NO_ERROR)
    return fmt::format("closed by peer{}", with_reason);
  return fmt::format("aborted by peer: transport error {:#x}{}", error.error_code, with_reason);
}

// Packets taken from the socket several at a time: one system call for a
// burst instead of one per packet.
class Inbox {
 public:
  static constexpr std::size_t kPackets = 16;

  // The headers and iovecs hold addresses inside this object and its buffer. They are filled in
  // once, so an Inbox must stay where it was built.
  Inbox() : buffers_(new std::uint8_t[kPackets * kMaxUdpPayload]) {
    for (std::size_t i = 0; i < kPackets; ++i) {
      iov_[i] = {buffers_.get() + i * kMaxUdpPayload, kMaxUdpPayload};
      headers_[i].msg_hdr.msg_iov = &iov_[i];
      headers_[i].msg_hdr.msg_iovlen = 1;
    }
  }

  // How many packets were read without waiting (0 when none were there).
  int receive(int fd) {
    for (std::size_t i = 0; i < kPackets; ++i) {
      // recvmmsg overwrites the name length with the sender's actual one, so the full capacity has
      // to be restored before each call; otherwise a short length would cut off the next sender's
      // address.
      headers_[i].msg_hdr.msg_name = senders_[i].data();
      headers_[i].msg_hdr.msg_namelen = static_cast<socklen_t>(senders_[i].capacity());
    }
    const int n = ::recvmmsg(fd, headers_.data(), kPackets, MSG_DONTWAIT, nullptr);
    for (int i = 0; i < n; ++i)
      senders_[i].resize(headers_[i].msg_hdr.msg_namelen);
    // An error, which includes the plain "nothing to read" of a non-blocking call, counts as no
    // packets.
    return n < 0 ? 0 : n;
  }

  const std::uint8_t* data(int i) const { return buffers_.get() + i * kMaxUdpPayload; }
  std::size_t size(int i) const { return headers_[i].msg_len; }
  const udp::endpoint& sender(int i) const { return senders_[i]; }

 private:
  std::unique_ptr<std::uint8_t[]> buffers_;  // left uninitialised: pages are touched as used
  std::array<iovec, kPackets> iov_{};
  std::array<mmsghdr, kPackets> headers_{};
  std::array<udp::endpoint, kPackets> senders_{};
};

struct IncomingStream {
  std::vector<std::byte> data;
  bool complete = false;
  bool reset = false;
  bool discarded = false;
};

}  // namespace

// Owned through a shared_ptr because both loops, a posted write and a pending wait() hold it as
// well: it may outlive the QuicConnection that created it until they have finished.
struct QuicConnection::Impl : std::enable_shared_from_this<Impl> {
  explicit Impl(const asio::any_io_executor& strand)
      : socket(strand), timer(strand), wake(strand, kNever) {
    // The connection is looked up at the time of the call, so the TLS session can be given
    // conn_ref before `conn` exists.
    conn_ref.get_conn = [](ngtcp2_crypto_conn_ref* ref) {
      return static_cast<Impl*>(ref->user_data)->conn;
    };
    conn_ref.user_data = this;
  }

  // The order matters: the connection uses the TLS session, and the session refers to the
  // credentials without copying them. Each may still be null if start stopped early.
  ~Impl() {
    if (conn)
      ngtcp2_conn_del(conn);
    if (tls)
      gnutls_deinit(tls);
    if (credentials)
      gnutls_certificate_free_credentials(credentials);
  }

  Result<void> start(const udp::endpoint& to, const std::string& server_name,
                     std::chrono::milliseconds idle_timeout);
  Result<void> set_up_tls(const std::string& server_name);
  Result<void> set_up_quic(std::chrono::milliseconds idle_timeout);

  asio::awaitable<void> receive_loop();
  asio::awaitable<void> timer_loop();
  void read_packet(const std::uint8_t* data, std::size_t length);
  void write();
  void arm_timer();
  void fail(std::string why);
  void fail_locally(int liberr);
  void send_close(const ngtcp2_connection_close_error& error);
  void notify() { wake.cancel(); }
  // One write for whatever this turn of the strand changed.
  void schedule_write();
  // Closes the socket and stops the loops; the connection is unusable after.
  void shut_down();

  IncomingStream* stream_at(std::int64_t id);

  static int on_handshake_completed(ngtcp2_conn*, void* user_data);
  static int on_recv_stream_data(ngtcp2_conn*, std::uint32_t flags, std::int64_t stream_id,
                                 std::uint64_t, const std::uint8_t* data, std::size_t length,
                                 void* user_data, void*);
  static int on_stream_open(ngtcp2_conn*, std::int64_t stream_id, void* user_data);
  static int on_stream_reset(ngtcp2_conn*, std::int64_t stream_id, std::uint64_t, std::uint64_t,
                             void* user_data, void*);
  static int on_recv_datagram(ngtcp2_conn*, std::uint32_t, const std::uint8_t* data,
                              std::size_t length, void* user_data);

  udp::socket socket;
  asio::steady_timer timer;  // ngtcp2's expiry
  asio::steady_timer wake;   // cancelled to wake the owner's wait()
  udp::endpoint remote;
  udp::endpoint local;
  ngtcp2_crypto_conn_ref conn_ref{};
  ngtcp2_conn* conn = nullptr;
  gnutls_session_t tls = nullptr;
  gnutls_certificate_credentials_t credentials = nullptr;

  bool handshake_done = false;
  bool shut = false;
  bool write_scheduled = false;
  // The first cause of the connection's end. Once it is set, write() sends nothing more and the
  // loops leave at their next check.
  std::optional<std::string> failure;

  // No stream has the number -1, so until the control stream is opened the callbacks match nothing
  // against it.
  std::int64_t control_id = -1;
  std::string control_in;
  bool control_complete = false;
  bool control_reset = false;
  StreamWriteQueue control_out;

  std::deque<std::vector<std::byte>> datagrams;
  // The sum of the sizes in `datagrams`, adjusted with each push and pop; the one in
  // current_datagram no longer counts.
  std::size_t datagram_bytes = 0;
  // Backs the span next_datagram returned last, until its next call.
  std::vector<std::byte> current_datagram;
  // Emptied buffers kept for their capacity, so that a steady flow of datagrams needs few
  // allocations.
  std::vector<std::vector<std::byte>> spare_buffers;

  // Streams the relay opens carry the numbers 3, 7, 11, ...; index i of
  // `streams` holds number first_stream + 4 i.
  std::deque<IncomingStream> streams;
  // Grows by 4 as streams leave the front: once 3 and 7 are gone it is 11, and index 0 holds
  // stream 11.
  std::int64_t first_stream = 3;
  std::int64_t next_to_accept = 3;
  std::int64_t highest_opened = -1;

  std::vector<std::uint8_t> packet = std::vector<std::uint8_t>(kMaxUdpPayload);
  Inbox inbox;
};

Result<void> QuicConnection::Impl::start(const udp::endpoint& to, const std::string& server_name,
                                         std::chrono::milliseconds idle_timeout) {
  remote = to;
  // The socket is opened for IPv4 only, so another kind of address is turned away before anything
  // is created.
  if (!remote.address().is_v4())
    return Error{fmt::format("invalid remote address: {}", endpoint_text(remote))};
  boost::system::error_code ec;
  socket.open(udp::v4(), ec);
  if (!ec)
    socket.bind(udp::endpoint(asio::ip::address_v4::any(), 0), ec);
  if (!ec)
    socket.non_blocking(true, ec);
  if (ec)
    return Error{fmt::format("failed to create the UDP socket: {}", ec.message())};
  // Read after the bind, when the system has chosen the port. `local` and `remote` are members
  // because the paths given to ngtcp2 point into them.
  local = socket.local_endpoint(ec);
  if (ec)
    return Error{ec.message()};
  if (auto ok = set_up_tls(server_name); !ok)
    return ok;
  if (auto ok = set_up_quic(idle_timeout); !ok)
    return ok;
  // The loops start only after TLS and QUIC are set up, since they use `conn` without checking it.
  // Each holds a shared_ptr, so this object must already be owned by one.
  auto self = shared_from_this();
  asio::co_spawn(
      socket.get_executor(), [self]() { return self->receive_loop(); }, asio::detached);
  asio::co_spawn(
      socket.get_executor(), [self]() { return self->timer_loop(); }, asio::detached);
  // Sends the client's first Initial packet and arms the timer. Until then the relay knows nothing
  // of this connection and has nothing to answer.
  write();
  return {};
}

Result<void> QuicConnection::Impl::set_up_tls(const std::string& server_name) {
  if (int rv = gnutls_certificate_allocate_credentials(&credentials); rv != 0)
    return Error{gnutls_strerror(rv)};
  // On success this returns the number of certificates loaded, so only a negative value is an
  // error, unlike in the neighbouring calls.
  if (int rv = gnutls_certificate_set_x509_system_trust(credentials); rv < 0)
    return Error{fmt::format("cannot load the trusted root certificates: {}", gnutls_strerror(rv))};
  if (auto started = start_tls_session(tls, QuicSide::client, credentials, kAlpn, conn_ref);
      !started)
    return started;
  // Server Name Indication carries host names only; an address is still
  // checked against the certificate's IP entries.
  boost::system::error_code not_an_address;
  // Only the error code is of interest: it tells a host name from an address.
  asio::ip::make_address(server_name, not_an_address);
  if (not_an_address) {
    if (int rv =
            gnutls_server_name_set(tls, GNUTLS_NAME_DNS, server_name.data(), server_name.size());
        rv != 0)
      return Error{gnutls_strerror(rv)};
  }
  // The handshake fails unless the chain leads to a trusted root and the
  // certificate names `server_name`.
  gnutls_session_set_verify_cert(tls, server_name.c_str(), 0);
  return {};
}

Result<void> QuicConnection::Impl::set_up_quic(std::chrono::milliseconds idle_timeout) {
  ngtcp2_callbacks callbacks = crypto_callbacks(QuicSide::client);
  callbacks.handshake_completed = on_handshake_completed;
  callbacks.recv_stream_data = on_recv_stream_data;
  callbacks.stream_open = on_stream_open;
  callbacks.get_new_connection_id = random_connection_id;
  callbacks.stream_reset = on_stream_reset;
  callbacks.recv_datagram = on_recv_datagram;

  // A client picks both IDs. The destination one is provisional: it serves for the first packets,
  // until the server names an ID of its own.
  ngtcp2_cid dcid;
  ngtcp2_cid scid;
  dcid.datalen = kConnectionIdLength;
  scid.datalen = kConnectionIdLength;
  if (gnutls_rnd(GNUTLS_RND_RANDOM, dcid.data, dcid.datalen) != 0 ||
      gnutls_rnd(GNUTLS_RND_RANDOM, scid.data, scid.datalen) != 0)
    return Error{"no random connection ID"};

  ngtcp2_settings settings;
  ngtcp2_settings_default(&settings);
  // This must come from the clock that later calls use, because ngtcp2 computes its timeouts from
  // differences between timestamps.
  settings.initial_ts = timestamp_now();
  // Milliseconds become ngtcp2's nanoseconds: 333 * 1,000,000 = 333,000,000. It stands in until a
  // real round trip has been measured.
  settings.initial_rtt = static_cast<ngtcp2_duration>(kInitialRtt.count()) * NGTCP2_MILLISECONDS;
  // Packets start at 1200 bytes (ngtcp2's initial size); path MTU discovery
  // may raise them. The idle timeout alone bounds the handshake.
  settings.handshake_timeout = UINT64_MAX;

  ngtcp2_transport_params params;
  ngtcp2_transport_params_default(&params);
  params.initial_max_streams_uni = kConcurrentStreams;
  params.initial_max_streams_bidi = kConcurrentStreams;
  params.initial_max_stream_data_uni = kStreamWindow;
  params.initial_max_stream_data_bidi_local = kStreamWindow;
  params.initial_max_stream_data_bidi_remote = kStreamWindow;
  // The largest value QUIC can express puts no practical limit on the connection as a whole. The
  // stream limits do the bounding: 100 unidirectional streams of 1,250,000 bytes make 125,000,000
  // bytes at the start.
  params.initial_max_data = NGTCP2_MAX_VARINT;
  params.max_idle_timeout =
      static_cast<ngtcp2_duration>(idle_timeout.count()) * NGTCP2_MILLISECONDS;
  // A value above zero is what announces support for DATAGRAM frames; without it the relay may not
  // send them.
  params.max_datagram_frame_size = kMaxDatagramFrame;

  const ngtcp2_path path = path_between(local, remote);
  // `this` comes back as user_data in the callbacks below, which cast it to Impl.
  if (int rv = ngtcp2_conn_client_new(&conn, &dcid, &scid, &path, NGTCP2_PROTO_VER_V1, &callbacks,
                                      &settings, &params, nullptr, this);
      rv != 0)
    return Error{ngtcp2_strerror(rv)};
  // Must be done before the first write, because producing the Initial packet already runs the TLS
  // handshake.
  ngtcp2_conn_set_tls_native_handle(conn, tls);
  return {};
}

// ---- ngtcp2 callbacks ----

int QuicConnection::Impl::on_handshake_completed(ngtcp2_conn*, void* user_data) {
  auto* self = static_cast<Impl*>(user_data);
  // QUIC allows no handshake without an agreed application protocol, and a
  // relay may leave ALPN out altogether.
  gnutls_datum_t chosen{};
  if (gnutls_alpn_get_selected_protocol(self->tls, &chosen) != 0 ||
      std::string_view(reinterpret_cast<const char*>(chosen.data), chosen.size) != kAlpn) {
    // Set here rather than through fail(): the error returned to ngtcp2 comes back from the packet
    // read and leads to fail_locally, which sends the close but keeps this text as the cause
    // instead of a general callback error.
    self->failure = "the relay agreed to no ALPN protocol";
    return NGTCP2_ERR_CALLBACK_FAILURE;
  }
  self->handshake_done = true;
  return 0;
}

int QuicConnection::Impl::on_recv_stream_data(ngtcp2_conn*, std::uint32_t flags,
                                              std::int64_t stream_id, std::uint64_t,
                                              const std::uint8_t* data, std::size_t length,
                                              void* user_data, void*) {
  auto* self = static_cast<Impl*>(user_data);
  const bool fin = (flags & NGTCP2_STREAM_DATA_FLAG_FIN) != 0;
  if (stream_id == self->control_id) {
    // ngtcp2 delivers a stream's bytes in order and without gaps, so appending is enough and the
    // offset argument can be ignored.
    self->control_in.append(reinterpret_cast<const char*>(data), length);
    self->control_complete = self->control_complete || fin;
    return 0;
  }
  IncomingStream* stream = self->stream_at(stream_id);
  // Bytes may still arrive after the owner has given the stream up. They are dropped, and
  // returning 0 keeps the connection going.
  if (!stream || stream->discarded)
    return 0;
  const auto* bytes = reinterpret_cast<const std::byte*>(data);
  stream->data.insert(stream->data.end(), bytes, bytes + length);
  stream->complete = stream->complete || fin;
  return 0;
}

int QuicConnection::Impl::on_stream_open(ngtcp2_conn*, std::int64_t stream_id, void* user_data) {
  // Called for its effect: the entry is created, so accept_stream can report the stream before it
  // has any data.
  static_cast<Impl*>(user_data)->stream_at(stream_id);
  return 0;
}

int QuicConnection::Impl::on_stream_reset(ngtcp2_conn*, std::int64_t stream_id, std::uint64_t,
                                          std::uint64_t, void* user_data, void*) {
  auto* self = static_cast<Impl*>(user_data);
  if (stream_id == self->control_id) {
    self->control_reset = true;
  } else if (IncomingStream* stream = self->stream_at(stream_id)) {
    stream->reset = true;
  }
  return 0;
}

int QuicConnection::Impl::on_recv_datagram(ngtcp2_conn*, std::uint32_t, const std::uint8_t* data,
                                           std::size_t length, void* user_data) {
  auto* self = static_cast<Impl*>(user_data);
  // A datagram that would exceed the limit is dropped whole. Datagrams may be lost anyway, so this
  // is no error; a failure code would end the connection.
  if (self->datagram_bytes + length > kDatagramReceiveBuffer)
    return 0;
  std::vector<std::byte> buffer;
  if (!self->spare_buffers.empty()) {
    buffer = std::move(self->spare_buffers.back());
    self->spare_buffers.pop_back();
  }
  const auto* bytes = reinterpret_cast<const std::byte*>(data);
  buffer.assign(bytes, bytes + length);
  self->datagrams.push_back(std::move(buffer));
  self->datagram_bytes += length;
  return 0;
}

// Relay streams only (numbers 3, 7, 11, ...); none for the others.
IncomingStream* QuicConnection::Impl::stream_at(std::int64_t id) {
  // The low two bits of a stream number give its kind, and 3 means unidirectional and opened by
  // the server. Numbers below first_stream have already been discarded and must not come back.
  if (id % 4 != 3 || id < first_stream)
    return nullptr;
  const auto index = static_cast<std::size_t>((id - first_stream) / 4);
  // Opening a stream also opens the lower ones of its kind. If only 3 is known and 11 appears, the
  // index is 2 and the deque grows to three entries, with an empty one for 7.
  if (index >= streams.size())
    streams.resize(index + 1);
  highest_opened = std::max(highest_opened, id);
  return &streams[index];
}

// ---- packets and timers ----

asio::awaitable<void> QuicConnection::Impl::receive_loop() {
  auto self = shared_from_this();
  while (!shut) {
    // This reports only that the socket is readable; the packets themselves are taken by the
    // inbox.
    auto [ec] = co_await socket.async_wait(udp::socket::wait_read, kTuple);
    if (ec || shut)
      break;
    // What has arrived is read in a few calls, then answered with one write.
    for (int batch = 0; batch < 16 && !failure; ++batch) {
      // At most 16 rounds of 16 packets, 256 in all, are read before the write, so a steady stream
      // of arrivals cannot hold back acknowledgements for long.
      const int received = inbox.receive(socket.native_handle());
      // Packets from another sender are skipped, as read_packet assumes `remote` for the path. A
      // failure leaves the rest of the batch unread.
      for (int i = 0; i < received && !failure; ++i)
        if (inbox.sender(i) == remote)
          read_packet(inbox.data(i), inbox.size(i));
      // A batch that is not full means the socket had no more to give, which saves a further
      // system call.
      if (received < static_cast<int>(Inbox::kPackets))
        break;
    }
    write();
    // The owner is woken after each round, whether or not anything it waits for has changed, so it
    // has to look at the state again.
    notify();
    if (failure)
      break;
  }
}

void QuicConnection::Impl::read_packet(const std::uint8_t* data, std::size_t length) {
  const ngtcp2_path path = path_between(local, remote);
  ngtcp2_pkt_info info{};
  const int rv = ngtcp2_conn_read_pkt(conn, &path, &info, data, length, timestamp_now());
  if (rv == 0)
    return;
  // Neither a draining nor a dropped connection is answered with a packet: in the first case the
  // relay has closed it already, in the second ngtcp2 asks for it to be dropped silently. Other
  // errors are reported to the relay.
  if (rv == NGTCP2_ERR_DRAINING) {
    ngtcp2_connection_close_error error;
    ngtcp2_conn_get_connection_close_error(conn, &error);
    fail(peer_close_text(error));
  } else if (rv == NGTCP2_ERR_DROP_CONN) {
    fail("connection dropped");
  } else {
    fail_locally(rv);
  }
}

void QuicConnection::Impl::fail(std::string why) {
  // Later errors are often consequences of the first, so they do not replace it. The owner is
  // woken in either case.
  if (!failure)
    failure = std::move(why);
  notify();
}

// A local error ends the connection with a CONNECTION_CLOSE that says why.
void QuicConnection::Impl::fail_locally(int liberr) {
  const ngtcp2_connection_close_error error = local_close_error(conn, liberr);
  std::string why = ngtcp2_strerror(liberr);
  if (liberr == NGTCP2_ERR_CRYPTO) {
    const std::uint8_t alert = ngtcp2_conn_get_tls_alert(conn);
    why = fmt::format("TLS handshake failed: {}", tls_alert_text(alert));
    // The status is nonzero only when certificate verification failed; for other handshake errors
    // the alert text stays.
    const unsigned status = gnutls_session_get_verify_cert_status(tls);
    gnutls_datum_t text{};
    if (status != 0 &&
        gnutls_certificate_verification_status_print(status, GNUTLS_CRT_X509, &text, 0) == 0) {
      why = fmt::format("the relay's certificate was refused: {}",
                        std::string_view(reinterpret_cast<const char*>(text.data), text.size));
      // GnuTLS allocated the text for the caller; `why` has its own copy by now.
      gnutls_free(text.data);
    }
  }
  send_close(error);
  fail(std::move(why));
}

void QuicConnection::Impl::send_close(const ngtcp2_connection_close_error& error) {
  if (!conn)
    return;
  // `packet` is larger than the fixed-size span the helper takes, so only its first part is lent.
  // write() uses the same buffer, which works because both run on the strand and finish with it
  // before returning.
  const std::size_t n =
      write_connection_close(conn, std::span(packet).first<NGTCP2_MAX_UDP_PAYLOAD_SIZE>(), error);
  if (n > 0) {
    boost::system::error_code ignored;
    socket.send_to(asio::buffer(packet.data(), n), remote, 0, ignored);
  }
}

void QuicConnection::Impl::write() {
  if (failure || shut)
    return;
  // One timestamp serves the whole burst, and ngtcp2 gets the same one afterwards to pace the
  // next.
  const ngtcp2_tstamp ts = timestamp_now();
  ngtcp2_path_storage ps;
  ngtcp2_path_storage_zero(&ps);
  ngtcp2_pkt_info info;
  const std::size_t capacity = ngtcp2_conn_get_max_tx_udp_payload_size(conn);
  for (;;) {
    ngtcp2_ssize written = 0;
    if (control_out.has_unsent()) {
      const ngtcp2_vec data = control_out.unsent();
      // Stays at -1 when a packet carries no stream data, which sent() ignores.
      ngtcp2_ssize taken = -1;
      written = ngtcp2_conn_writev_stream(conn, &ps.path, &info, packet.data(), capacity, &taken,
                                          NGTCP2_WRITE_STREAM_FLAG_NONE, control_id, &data, 1, ts);
      control_out.sent(taken);
      // Blocked or shut stream data is no reason to end the connection. The second call names no
      // stream, so acknowledgements and other frames still go out, while the bytes stay queued.
      if (written == NGTCP2_ERR_STREAM_DATA_BLOCKED || written == NGTCP2_ERR_STREAM_SHUT_WR)
        written = ngtcp2_conn_writev_stream(conn, &ps.path, &info, packet.data(), capacity, nullptr,
                                            NGTCP2_WRITE_STREAM_FLAG_NONE, -1, nullptr, 0, ts);
    } else {
      written = ngtcp2_conn_writev_stream(conn, &ps.path, &info, packet.data(), capacity, nullptr,
                                          NGTCP2_WRITE_STREAM_FLAG_NONE, -1, nullptr, 0, ts);
    }
    if (written < 0) {
      fail_locally(static_cast<int>(written));
      return;
    }
    // Zero means that ngtcp2 has nothing to send now, or that congestion control or pacing holds
    // it back; the timer or the next packet leads to another try.
    if (written == 0)
      break;
    boost::system::error_code ignored;  // a packet the socket cannot take is lost; QUIC resends
    socket.send_to(asio::buffer(packet.data(), static_cast<std::size_t>(written)), remote, 0,
                   ignored);
  }
  ngtcp2_conn_update_pkt_tx_time(conn, ts);
  // Sending changes when ngtcp2 next needs attention, for instance to detect a loss, so the
  // deadline is read again.
  arm_timer();
}

void QuicConnection::Impl::schedule_write() {
  if (write_scheduled)
    return;
  // Several changes in one turn, such as a run of discarded streams, share a single posted write.
  // The flag is cleared before that write runs, so a change made later posts a new one.
  write_scheduled = true;
  asio::post(socket.get_executor(), [self = shared_from_this()] {
    self->write_scheduled = false;
    self->write();
  });
}

void QuicConnection::Impl::arm_timer() {
  if (failure || shut)
    return;
  arm_expiry_timer(timer, conn);
}

asio::awaitable<void> QuicConnection::Impl::timer_loop() {
  auto self = shared_from_this();
  while (!shut && !failure) {
    // The result is ignored, as a cancelled wait and an expired one both lead to the checks below.
    co_await timer.async_wait(kTuple);
    if (shut || failure)
      break;
    if (Clock::now() < timer.expiry())
      continue;  // re-armed meanwhile
    // Clears the deadline just reached; write() sets the next one. Otherwise a round that armed
    // nothing would find the old time still past and fire again at once.
    timer.expires_at(kNever);
    const int rv = ngtcp2_conn_handle_expiry(conn, timestamp_now());
    // An idle connection ends silently in QUIC, so no close packet is sent.
    if (rv == NGTCP2_ERR_IDLE_CLOSE) {
      fail("timed out");
      break;
    }
    if (rv != 0) {
      fail_locally(rv);
      break;
    }
    write();
    notify();
  }
}

void QuicConnection::Impl::shut_down() {
  // Set before the cancellations, so that the loops find it when they resume. The ngtcp2 and
  // GnuTLS objects stay until the last shared_ptr goes.
  shut = true;
  boost::system::error_code ignored;
  socket.close(ignored);
  timer.cancel();
  wake.cancel();
}

// ---- QuicConnection ----

QuicConnection::QuicConnection(const asio::any_io_executor& strand)
    : impl_(std::make_shared<Impl>(strand)) {}

QuicConnection::~QuicConnection() {
  // `conn` is null if start was never called or stopped early; then there is nobody to say goodbye
  // to.
  if (impl_->conn && !impl_->failure && !impl_->shut)
    close(0, "");
  impl_->shut_down();
}

Result<void> QuicConnection::start(const udp::endpoint& remote, const std::string& server_name,
                                   std::chrono::milliseconds idle_timeout) {
  return impl_->start(remote, server_name, idle_timeout);
}

asio::awaitable<void> QuicConnection::wait() {
  // The copy keeps the Impl alive while suspended, even if the QuicConnection is destroyed
  // meanwhile.
  auto impl = impl_;
  // Setting the expiry cancels an earlier wait, so there can be one waiter at a time. A notify()
  // with nobody waiting is not remembered: check the state first, then call wait() without
  // suspending in between.
  impl->wake.expires_at(kNever);
  co_await impl->wake.async_wait(kTuple);
}

void QuicConnection::interrupt() {
  impl_->notify();
}

bool QuicConnection::handshake_done() const {
  return impl_->handshake_done;
}

const std::optional<std::string>& QuicConnection::failure() const {
  return impl_->failure;
}

std::string QuicConnection::remote_address() const {
  return endpoint_text(impl_->remote);
}

Result<void> QuicConnection::open_control_stream() {
  if (impl_->failure)
    return Error{*impl_->failure};
  // Needs a successful start, and fails while the relay's stream limit does not yet allow a
  // stream, as before its transport parameters are known.
  if (int rv = ngtcp2_conn_open_bidi_stream(impl_->conn, &impl_->control_id, nullptr); rv != 0)
    return Error{ngtcp2_strerror(rv)};
  return {};
}

Result<void> QuicConnection::send_control(std::string_view bytes) {
  if (impl_->failure)
    return Error{*impl_->failure};
  if (impl_->control_reset)
    return Error{"the control stream was reset"};
  // Open the control stream first. Success means that the bytes are queued; what flow control
  // holds back goes out with a later write.
  impl_->control_out.append(std::string(bytes));
  impl_->write();
  return {};
}

std::string_view QuicConnection::control_received() const {
  // The view points into a string that grows as packets arrive, so it should not be kept across a
  // suspension.
  return impl_->control_in;
}

std::optional<std::string> QuicConnection::control_ended() const {
  // The stream's own end is reported before the loss of the connection, being the more precise
  // answer when both apply.
  if (impl_->control_reset)
    return "stream reset by peer";
  if (impl_->control_complete)
    return "stream finished early";
  if (impl_->failure)
    return "connection lost: " + *impl_->failure;
  return std::nullopt;
}

std::optional<std::span<const std::byte>> QuicConnection::next_datagram() {
  Impl& impl = *impl_;
  // The span returned last becomes invalid here. Clearing keeps the buffer's capacity for reuse,
  // and the exchange leaves an empty vector behind, so the same buffer is not handed back twice.
  if (impl.current_datagram.capacity() > 0) {
    impl.current_datagram.clear();
    impl.spare_buffers.push_back(std::exchange(impl.current_datagram, {}));
  }
  if (impl.datagrams.empty())
    return std::nullopt;
  impl.current_datagram = std::move(impl.datagrams.front());
  impl.datagrams.pop_front();
  impl.datagram_bytes -= impl.current_datagram.size();
  return std::span<const std::byte>(impl.current_datagram);
}

std::optional<std::int64_t> QuicConnection::accept_stream() {
  Impl& impl = *impl_;
  // With 11 as the highest number opened, successive calls give 3, 7 and 11, then nothing, since
  // 15 is greater than 11.
  if (impl.next_to_accept > impl.highest_opened)
    return std::nullopt;
  const std::int64_t id = impl.next_to_accept;
  impl.next_to_accept += 4;
  return id;
}

StreamView QuicConnection::stream(std::int64_t id) const {
  const Impl& impl = *impl_;
  // A number below first_stream was discarded, so it counts as ended. One beyond the deque has not
  // been seen yet and is ended only if the connection has failed.
  if (id < impl.first_stream)
    return {{}, false, true};
  const auto index = static_cast<std::size_t>((id - impl.first_stream) / 4);
  if (index >= impl.streams.size())
    return {{}, false, impl.failure.has_value()};
  const IncomingStream& s = impl.streams[index];
  // A failed connection delivers nothing more, so its streams are reported like reset ones.
  return {s.data, s.complete, s.reset || impl.failure.has_value()};
}

void QuicConnection::discard_stream(std::int64_t id) {
  Impl& impl = *impl_;
  if (id >= impl.first_stream) {
    const auto index = static_cast<std::size_t>((id - impl.first_stream) / 4);
    if (index < impl.streams.size()) {
      IncomingStream& s = impl.streams[index];
      // The flag makes on_recv_stream_data ignore whatever still arrives.
      s.discarded = true;
      s.data = {};
    }
  }
  // Streams are discarded in the order they are accepted, so the front ones go.
  while (!impl.streams.empty() && impl.streams.front().discarded &&
         impl.first_stream < impl.next_to_accept) {
    // Popping only from the front keeps the index arithmetic valid. If 7 is discarded before 3,
    // its entry waits; discarding 3 then removes both and first_stream becomes 11.
    impl.streams.pop_front();
    impl.first_stream += 4;
  }
  if (impl.failure || impl.shut)
    return;
  // Asks the relay to stop sending on a stream that is still open.
  ngtcp2_conn_shutdown_stream_read(impl.conn, id, 0);
  // Gives the relay one more stream in return for this one, so each accepted stream should be
  // discarded exactly once.
  ngtcp2_conn_extend_max_streams_uni(impl.conn, 1);
  impl.schedule_write();
}

void QuicConnection::close(std::uint64_t code, std::string_view reason) {
  Impl& impl = *impl_;
  if (!impl.conn || impl.failure || impl.shut)
    return;
  ngtcp2_connection_close_error error;
  ngtcp2_connection_close_error_default(&error);
  ngtcp2_connection_close_error_set_application_error(
      &error, code, reinterpret_cast<const std::uint8_t*>(reason.data()), reason.size());
  // The packet goes out at once, before fail() marks the connection as ended. A second close finds
  // the failure set and does nothing.
  impl.send_close(error);
  impl.fail("closed");
}

}  // namespace depthpane::quic_client

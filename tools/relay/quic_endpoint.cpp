// The QUIC endpoint: one UDP socket and strand for all connections, the
// table that routes each packet to its connection by connection ID, and the
// certificate every connection's TLS session presents. A packet that starts
// a connection makes a new session (quic_session.hpp).

#include "relay/quic_endpoint.hpp"

#include <fmt/format.h>
#include <gnutls/gnutls.h>
#include <ngtcp2/ngtcp2.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <unordered_map>
#include <vector>

#include "quic_client/ngtcp2_glue.hpp"
#include "relay/quic_session.hpp"
#include "relay/relay_shared.hpp"
#include "runtime/log.hpp"

namespace depthpane::relay {
namespace {

namespace asio = boost::asio;
using udp = asio::ip::udp;

constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

// Owns the GnuTLS certificate handle that the sessions borrow through get(). Copying is deleted
// because two owners would free the same handle twice.
class Credentials {
 public:
  Credentials() = default;
  Credentials(const Credentials&) = delete;
  Credentials& operator=(const Credentials&) = delete;
  ~Credentials() {
    if (cred_)
      gnutls_certificate_free_credentials(cred_);
  }

  // Allocates the handle, then reads the PEM pair into it. If reading fails the handle stays in
  // cred_ and the destructor frees it. Call it once per object, since it overwrites cred_.
  Result<void> load(const std::string& cert_file, const std::string& key_file) {
    if (int rv = gnutls_certificate_allocate_credentials(&cred_); rv != 0)
      return Error{gnutls_strerror(rv)};
    if (int rv = gnutls_certificate_set_x509_key_file(cred_, cert_file.c_str(), key_file.c_str(),
                                                      GNUTLS_X509_FMT_PEM);
        rv != 0)
      return Error{fmt::format("cannot load QUIC certificate {} and key {}: {}", cert_file,
                               key_file, gnutls_strerror(rv))};
    return {};
  }

  gnutls_certificate_credentials_t get() const { return cred_; }

 private:
  gnutls_certificate_credentials_t cred_ = nullptr;
};

// The routing table, the blocked list and the wait flag have no lock: the receive loop, the
// socket's handlers and the sessions use them on strand_. The object must already be owned by a
// shared_ptr when open() runs, because open() calls shared_from_this().
class EndpointImpl final : public QuicEndpoint,
                           public QuicSessionHost,
                           public std::enable_shared_from_this<EndpointImpl> {
 public:
  explicit EndpointImpl(std::shared_ptr<RelayShared> shared)
      : shared_(std::move(shared)),
        strand_(asio::make_strand(shared_->executor)),
        socket_(strand_),
        writable_wait_(strand_) {}

  // Returns the bound port, or an error before the receive loop has started. Both certificate
  // options must be set, as they are dereferenced here.
  Result<std::uint16_t> open() {
    const auto& options = shared_->options;
    if (auto loaded = credentials_.load(*options.quic_cert_file, *options.quic_key_file); !loaded)
      return Error{loaded.error()};
    boost::system::error_code ec;
    const auto address = asio::ip::make_address(options.address, ec);
    if (ec)
      return Error{fmt::format("invalid listen address {}: {}", options.address, ec.message())};
    const udp::endpoint endpoint(address, options.quic_port);
    // Each step runs only if the one before it succeeded, so the single check below reports the
    // first failure. Non-blocking mode is essential: a blocking send or receive would stall every
    // connection on the strand.
    socket_.open(endpoint.protocol(), ec);
    if (!ec)
      socket_.bind(endpoint, ec);
    if (!ec)
      socket_.non_blocking(true, ec);
    if (ec)
      return Error{fmt::format("cannot listen for QUIC on {}:{}: {}", options.address,
                               options.quic_port, ec.message())};
    // Room for bursts: a firehose fills the client's queue faster than
    // packets are read at times.
    socket_.set_option(asio::socket_base::send_buffer_size(4 << 20), ec);
    // The outcome of the two buffer requests (4 << 20 is 4194304 bytes each) is not examined, so a
    // system that refuses them still gets a working endpoint.
    socket_.set_option(asio::socket_base::receive_buffer_size(4 << 20), ec);
    // Read back from the socket because port 0 lets the system choose one; port() then reports the
    // real number.
    local_ = socket_.local_endpoint();
    {
      // Set before the loop is spawned, so that the loop's closing false cannot be overwritten by
      // this true.
      std::lock_guard lock(shared_->mutex);
      shared_->quic_receiving = true;
    }
    asio::co_spawn(strand_, receive_loop(shared_from_this()), [](std::exception_ptr failure) {
      if (failure)
        log::relay()->error("the QUIC endpoint failed");
    });
    return local_.port();
  }

  std::uint16_t port() const override { return local_.port(); }

  // Posted so that the close cannot run in the middle of the receive loop. Closing the socket ends
  // the loop's pending wait with an error, which makes it leave.
  void stop() override {
    asio::post(strand_, [self = shared_from_this()] {
      boost::system::error_code ignored;
      self->socket_.close(ignored);
      self->writable_wait_.cancel();
    });
  }

  // ---- QuicSessionHost ----

  bool send(const std::uint8_t* data, std::size_t length, const udp::endpoint& to) override {
    boost::system::error_code ec;
    socket_.send_to(asio::buffer(data, length), to, 0, ec);
    // False means only that the socket's buffer is full and the same packet can be tried again
    // later. Other errors count as sent: to QUIC the packet is simply lost, and loss recovery
    // deals with it.
    return ec != asio::error::would_block && ec != asio::error::try_again;
  }

  int native_handle() override { return socket_.native_handle(); }

  // Blocked sessions share one wait on the socket: the first call starts it, later ones just join
  // the list.
  void wake_when_writable(std::shared_ptr<QuicSession> session) override {
    blocked_.push_back(std::move(session));
    if (waiting_writable_)
      return;
    waiting_writable_ = true;
    socket_.async_wait(udp::socket::wait_write, [self = shared_from_this()](auto) {
      // The flag and the list are reset before any write() runs, because a session that blocks
      // again calls wake_when_writable() from inside this loop. It then joins a fresh list with a
      // new wait instead of changing the one being walked.
      self->waiting_writable_ = false;
      auto blocked = std::move(self->blocked_);
      self->blocked_.clear();
      for (auto& session : blocked)
        session->write();
    });
  }

  void route(const std::string& cid, const std::shared_ptr<QuicSession>& session) override {
    sessions_[cid] = session;
  }
  void unroute(const std::string& cid) override { sessions_.erase(cid); }

 private:
  // Taking self by value keeps the endpoint alive in the coroutine frame until the loop ends. The
  // one buffer is reused for every packet, so a packet must be consumed before the next receive.
  static asio::awaitable<void> receive_loop(std::shared_ptr<EndpointImpl> self) {
    std::vector<std::uint8_t> buffer(quic_client::kMaxUdpPayload);
    std::vector<std::shared_ptr<QuicSession>> touched;
    while (self->socket_.is_open()) {
      auto [ec] = co_await self->socket_.async_wait(udp::socket::wait_read, kTuple);
      if (ec)
        break;
      // A batch at a time, then one write per connection for all of it.
      for (int i = 0; i < 64; ++i) {
        udp::endpoint from;
        boost::system::error_code rec;
        // Takes packets without waiting, up to 64 a round. If 100 are queued, the other 36 stay in
        // the socket and the next wait completes at once.
        const std::size_t n = self->socket_.receive_from(asio::buffer(buffer), from, 0, rec);
        // The queue is empty or the socket was closed. Either way the batch ends and the sessions
        // already touched still get their after_read().
        if (rec == asio::error::would_block || rec == asio::error::try_again ||
            rec == asio::error::bad_descriptor)
          break;
        // Other errors concern a single receive, so they skip it and leave the endpoint running.
        if (rec || n == 0)
          continue;
        if (auto session = self->dispatch(buffer.data(), n, from); session && session->touch())
          touched.push_back(std::move(session));
      }
      for (auto& session : touched)
        session->after_read();
      touched.clear();
    }
    {
      // The flag changes under the mutex before the notification, so a thread woken by it sees the
      // new value.
      std::lock_guard lock(self->shared_->mutex);
      self->shared_->quic_receiving = false;
    }
    self->shared_->changed.notify_all();
  }

  // Hands a packet to its session, creating one if the packet can start a connection. Null means
  // the packet was dropped without a reply.
  std::shared_ptr<QuicSession> dispatch(const std::uint8_t* data, std::size_t length,
                                        const udp::endpoint& from) {
    ngtcp2_version_cid vc;
    // Short-header packets do not carry the length of their connection ID, so it is passed in; IDs
    // the sessions issue must have exactly this length.
    if (ngtcp2_pkt_decode_version_cid(&vc, data, length, quic_client::kConnectionIdLength) != 0)
      return nullptr;
    if (auto it = sessions_.find(connection_id_key(vc.dcid, vc.dcidlen)); it != sessions_.end()) {
      // A copy, not a reference: on_packet() can retire this connection ID and erase the very
      // entry the iterator points to.
      auto session = it->second;
      session->on_packet(data, length, from);
      return session;
    }
    ngtcp2_pkt_hd hd;
    if (ngtcp2_accept(&hd, data, length) != 0)
      return nullptr;
    auto session =
        std::make_shared<QuicSession>(shared_, shared_from_this(), strand_, local_, from);
    if (!shared_->session_started(session))
      return nullptr;
    if (auto ok = session->init(hd, credentials_.get()); !ok) {
      log::relay()->warn("QUIC connection refused: {}", ok.error());
      // Balances session_started(), since the coroutine of a session whose init() failed is never
      // started.
      shared_->session_ended();
      return nullptr;
    }
    // The client keeps using the ID it invented until it has seen the server's, so both must lead
    // here. init() lists the same two keys for removal at the end.
    route(connection_id_key(hd.dcid.data, hd.dcid.datalen), session);
    route(connection_id_key(session->scid().data, session->scid().datalen), session);
    run_session(shared_, strand_, session->run(), "QUIC connection");
    session->on_packet(data, length, from);
    return session;
  }

  // Declaration order matters: the strand is built from shared_->executor, and the socket from the
  // strand.
  std::shared_ptr<RelayShared> shared_;
  asio::strand<asio::any_io_executor> strand_;
  udp::socket socket_;
  udp::endpoint local_;
  Credentials credentials_;
  // One session appears under several IDs. These references keep it reachable until each ID is
  // unrouted.
  std::unordered_map<std::string, std::shared_ptr<QuicSession>> sessions_;
  asio::steady_timer writable_wait_;
  std::vector<std::shared_ptr<QuicSession>> blocked_;
  bool waiting_writable_ = false;
};

}  // namespace

// On failure the endpoint is destroyed here. On success the receive loop holds its own reference,
// so dropping the returned pointer does not stop it; stop() does.
Result<std::shared_ptr<QuicEndpoint>> start_quic_endpoint(std::shared_ptr<RelayShared> shared) {
  auto endpoint = std::make_shared<EndpointImpl>(std::move(shared));
  auto port = endpoint->open();
  if (!port)
    return Error{port.error()};
  return std::shared_ptr<QuicEndpoint>(std::move(endpoint));
}

}  // namespace depthpane::relay

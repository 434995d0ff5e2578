// The QUIC endpoint: one UDP socket and strand for all connections. Each
// connection is an ngtcp2 server connection with a GnuTLS session; its
// driver (driver.hpp) queues L2 messages, and the write loop turns the queue
// into DATAGRAM frames and unidirectional streams (4-byte big-endian length,
// then the message), in queue order, as congestion control and the client's
// stream credit allow.

#include "relay/quic_endpoint.hpp"

#include <fmt/format.h>
#include <gnutls/crypto.h>
#include <gnutls/gnutls.h>
#include <ngtcp2/ngtcp2.h>
#include <ngtcp2/ngtcp2_crypto.h>
#include <ngtcp2/ngtcp2_crypto_gnutls.h>
#include <sys/socket.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <deque>
#include <nlohmann/json.hpp>
#include <unordered_map>

#include "relay/api_key.hpp"
#include "relay/driver.hpp"
#include "relay/link.hpp"
#include "runtime/log.hpp"

namespace depthpane::relay {
namespace {

namespace asio = boost::asio;
using udp = asio::ip::udp;
using Clock = std::chrono::steady_clock;

constexpr auto kNever = Clock::time_point::max();
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

constexpr std::size_t kCidLength = 18;
constexpr std::size_t kMaxUdpPayload = 65527;
// A message larger than this goes on a stream even when datagrams are asked
// for: it would not fit the smallest packet QUIC allows.
constexpr std::size_t kMaxDatagramMessage = 1100;
constexpr char kTlsPriority[] = "NORMAL:-VERS-ALL:+VERS-TLS1.3:%DISABLE_TLS13_COMPAT_MODE";

ngtcp2_tstamp timestamp() {
  return static_cast<ngtcp2_tstamp>(
      std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch())
          .count());
}

Clock::time_point to_time_point(ngtcp2_tstamp ts) {
  if (ts == UINT64_MAX)
    return kNever;
  return Clock::time_point(std::chrono::duration_cast<Clock::duration>(
      std::chrono::nanoseconds(static_cast<std::int64_t>(ts))));
}

std::string cid_key(const std::uint8_t* data, std::size_t length) {
  return std::string(reinterpret_cast<const char*>(data), length);
}

// For log lines: what a client sent, escaped and cut short.
std::string escaped(std::string_view text) {
  return fmt::format("{:?}", text.substr(0, 64));
}

std::string json_line(const nlohmann::json& value) {
  return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) + "\n";
}

class Credentials {
 public:
  Credentials() = default;
  Credentials(const Credentials&) = delete;
  Credentials& operator=(const Credentials&) = delete;
  ~Credentials() {
    if (cred_)
      gnutls_certificate_free_credentials(cred_);
  }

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

// Packets of one connection on their way out, handed to the socket several
// at a time: one system call for a burst instead of one per packet.
class Outbox {
 public:
  explicit Outbox(std::size_t capacity) : buffer_(capacity) {}

  // Room for the next packet: the same place until commit().
  std::uint8_t* room(std::size_t size) {
    if (used_ + size > buffer_.size())
      buffer_.resize(used_ + size);
    return buffer_.data() + used_;
  }
  void commit(std::size_t size) {
    sizes_.push_back(size);
    used_ += size;
  }
  bool empty() const { return sizes_.empty(); }

  // Sends what it holds to `to`; false when the socket took only part of
  // it (the rest stays for the next flush).
  bool flush(int fd, const udp::endpoint& to) {
    std::size_t sent = 0;
    std::size_t offset = 0;
    while (sent < sizes_.size()) {
      const std::size_t count = std::min(sizes_.size() - sent, kBatch);
      std::array<iovec, kBatch> iov;
      std::array<mmsghdr, kBatch> headers{};
      std::size_t at = offset;
      for (std::size_t i = 0; i < count; ++i) {
        iov[i] = {buffer_.data() + at, sizes_[sent + i]};
        at += sizes_[sent + i];
        headers[i].msg_hdr.msg_name = const_cast<sockaddr*>(to.data());
        headers[i].msg_hdr.msg_namelen = static_cast<socklen_t>(to.size());
        headers[i].msg_hdr.msg_iov = &iov[i];
        headers[i].msg_hdr.msg_iovlen = 1;
      }
      const int n = ::sendmmsg(fd, headers.data(), static_cast<unsigned>(count), 0);
      if (n <= 0) {
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
          break;
        // Any other failure drops the burst: QUIC resends what mattered.
        sent = sizes_.size();
        offset = used_;
        break;
      }
      for (int i = 0; i < n; ++i)
        offset += sizes_[sent + static_cast<std::size_t>(i)];
      sent += static_cast<std::size_t>(n);
    }
    std::memmove(buffer_.data(), buffer_.data() + offset, used_ - offset);
    used_ -= offset;
    sizes_.erase(sizes_.begin(), sizes_.begin() + static_cast<std::ptrdiff_t>(sent));
    return sizes_.empty();
  }

 private:
  static constexpr std::size_t kBatch = 64;
  std::vector<std::uint8_t> buffer_;
  std::vector<std::size_t> sizes_;
  std::size_t used_ = 0;
};

class EndpointImpl;

// One QUIC connection from its first Initial packet to its end.
class Session final : public Link,
                      public SessionControl,
                      public std::enable_shared_from_this<Session> {
 public:
  Session(std::shared_ptr<RelayServer::Shared> shared, std::shared_ptr<EndpointImpl> endpoint,
          const asio::any_io_executor& strand, udp::endpoint local, udp::endpoint remote)
      : shared_(std::move(shared)),
        options_(shared_->options),
        endpoint_(std::move(endpoint)),
        strand_(strand),
        local_(local),
        remote_(remote),
        timer_(strand),
        driver_(shared_, *this, strand) {
    conn_ref_.get_conn = [](ngtcp2_crypto_conn_ref* ref) {
      return static_cast<Session*>(ref->user_data)->conn_;
    };
    conn_ref_.user_data = this;
  }

  ~Session() override {
    if (conn_)
      ngtcp2_conn_del(conn_);
    if (tls_)
      gnutls_deinit(tls_);
  }

  Result<void> init(const ngtcp2_pkt_hd& hd, const Credentials& credentials);
  const ngtcp2_cid& scid() const { return scid_; }

  // A packet for this connection; writing waits for after_read().
  void on_packet(const std::uint8_t* data, std::size_t length, const udp::endpoint& from);
  void after_read() {
    touched_ = false;
    write();
  }
  bool touch() {
    const bool first = !touched_;
    touched_ = true;
    return first;
  }

  asio::awaitable<void> run();
  void write();

  void abort() override {
    asio::post(strand_, [self = shared_from_this()] { self->end("relay stopped"); });
  }

  // ---- Link ----

  void accept() override {
    if (accepted_ || finished())
      return;
    accepted_ = true;
    write_control(json_line({{"status", "ok"}}));
    recorder_([](ConnectionRecord& r, RelayObservation&) { r.upgraded = true; });
    log::relay()->info("{}: authenticated", driver_.where());
  }

  bool accepted() const override { return accepted_; }

  asio::awaitable<void> refuse(unsigned status) override {
    write_control(json_line({{"status", "error"}, {"code", status}}));
    refused_ = true;
    co_return;
  }

  void reset() override { end("reset by the script"); }

  void close(std::optional<std::uint16_t> code) override {
    if (!close_code_)
      close_code_ = code.value_or(0);
    driver_.notify();
  }

  asio::awaitable<void> stay_unanswered() override {
    while (!gone_)
      co_await driver_.wait_event(kNever);
  }

  asio::awaitable<void> perform(const Step& s) override {
    if (const auto* answer = std::get_if<step::Answer>(&s)) {
      accepted_ = true;
      write_control(answer->text);
      recorder_([](ConnectionRecord& r, RelayObservation&) { r.upgraded = true; });
    } else if (const auto* bytes = std::get_if<step::StreamBytes>(&s)) {
      enqueue(Outgoing::stream, bytes->bytes);
    } else if (const auto* via = std::get_if<step::Via>(&s)) {
      delivery_ = via->delivery;
    } else if (std::holds_alternative<step::AwaitStreamsRead>(s)) {
      schedule_write();
      while (!gone_ && !streams_read())
        co_await driver_.wait_event(kNever);
    }
  }

  bool finished() const override { return gone_ || refused_ || close_code_.has_value(); }

  void send_binary(Encoder encode) override {
    if (delivery_ == Delivery::datagram) {
      std::string message;
      encode(message);
      if (message.size() <= kMaxDatagramMessage) {
        enqueue(Outgoing::datagram, std::move(message));
        return;
      }
      enqueue(Outgoing::stream, length_prefixed(message));
      return;
    }
    std::string framed(4, '\0');
    encode(framed);
    put_length(framed, framed.size() - 4);
    enqueue(Outgoing::stream, std::move(framed));
  }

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

  static void put_length(std::string& framed, std::size_t length) {
    const auto n = static_cast<std::uint32_t>(length);
    framed[0] = static_cast<char>(n >> 24);
    framed[1] = static_cast<char>(n >> 16);
    framed[2] = static_cast<char>(n >> 8);
    framed[3] = static_cast<char>(n);
  }

  static std::string length_prefixed(std::string_view message) {
    std::string framed(4, '\0');
    put_length(framed, message.size());
    framed.append(message);
    return framed;
  }

  void enqueue(Outgoing::Kind kind, std::string bytes) {
    queued_bytes_ += bytes.size();
    queue_.push_back(Outgoing{kind, std::move(bytes)});
  }

  // Streams are opened ahead, between packets: ngtcp2 allows no other call
  // while a packet is being filled.
  bool open_streams();

  void write_control(std::string text) {
    control_out_.push_back(std::move(text));
    schedule_write();
  }

  void schedule_write() {
    if (write_scheduled_ || gone_)
      return;
    write_scheduled_ = true;
    asio::post(strand_, [self = shared_from_this()] {
      self->write_scheduled_ = false;
      self->write();
    });
  }

  // The connection is over for this side; `why` goes to the log.
  void end(std::string_view why) {
    if (gone_)
      return;
    gone_ = true;
    if (!why.empty())
      log::relay()->debug("{}: {}", driver_.where(), why);
    timer_.cancel();
    driver_.notify();
  }

  void fail(int liberr) {
    ngtcp2_connection_close_error error;
    ngtcp2_connection_close_error_default(&error);
    if (liberr == NGTCP2_ERR_CRYPTO)
      ngtcp2_connection_close_error_set_transport_error_tls_alert(
          &error, ngtcp2_conn_get_tls_alert(conn_), nullptr, 0);
    else
      ngtcp2_connection_close_error_set_transport_error_liberr(&error, liberr, nullptr, 0);
    log::relay()->warn("{}: {}", driver_.where(), ngtcp2_strerror(liberr));
    send_close(error);
    end("");
  }

  void send_close(const ngtcp2_connection_close_error& error);

  // Hands the outbox to the socket; when it is full, waits for room.
  void flush_outbox();

  // What the client's transport parameters said.
  std::optional<QuicClientSettings> client_settings() const {
    const auto* params = ngtcp2_conn_get_remote_transport_params(conn_);
    if (!params)
      return std::nullopt;
    return QuicClientSettings{
        std::chrono::milliseconds(params->max_idle_timeout / NGTCP2_MILLISECONDS),
        params->initial_max_streams_uni,
        params->initial_max_streams_bidi,
        params->initial_max_stream_data_uni,
        params->initial_max_stream_data_bidi_local,
        params->initial_max_stream_data_bidi_remote,
        params->initial_max_data,
        params->max_datagram_frame_size};
  }
  void on_expiry();
  void arm_timer();
  asio::awaitable<void> timer_loop();
  asio::awaitable<void> finish();
  void on_line(std::string line);
  void handle_client_line(const std::string& line);
  void record_sent();

  // ---- ngtcp2 callbacks ----

  static int on_handshake_completed(ngtcp2_conn*, void* user_data) {
    auto* self = static_cast<Session*>(user_data);
    self->handshake_done_ = true;
    self->driver_.notify();
    return 0;
  }

  static int on_recv_stream_data(ngtcp2_conn* conn, std::uint32_t, std::int64_t stream_id,
                                 std::uint64_t, const std::uint8_t* data, std::size_t length,
                                 void* user_data, void*) {
    auto* self = static_cast<Session*>(user_data);
    if (self->control_stream_ < 0)
      self->control_stream_ = stream_id;
    if (stream_id == self->control_stream_)
      self->on_control_data(std::string_view(reinterpret_cast<const char*>(data), length));
    ngtcp2_conn_extend_max_stream_offset(conn, stream_id, length);
    ngtcp2_conn_extend_max_offset(conn, length);
    return 0;
  }

  static int on_stream_close(ngtcp2_conn*, std::uint32_t, std::int64_t stream_id, std::uint64_t,
                             void* user_data, void*) {
    auto* self = static_cast<Session*>(user_data);
    self->streams_.erase(stream_id);
    if (stream_id == self->writing_stream_)
      self->writing_stream_ = -1;
    if (self->streams_.empty())
      self->driver_.notify();
    return 0;
  }

  static int on_extend_max_local_streams_uni(ngtcp2_conn*, std::uint64_t, void* user_data) {
    auto* self = static_cast<Session*>(user_data);
    self->schedule_write();
    self->driver_.notify();
    return 0;
  }

  // Every stream sent so far has been read: the client gives back a unit of
  // stream credit per stream it is done with, so all of its credit is back.
  bool streams_read() const {
    if (!drained() || !handshake_done_)
      return false;
    const auto* params = ngtcp2_conn_get_remote_transport_params(conn_);
    return params && ngtcp2_conn_get_streams_uni_left(conn_) >= params->initial_max_streams_uni;
  }

  static void on_rand(std::uint8_t* dest, std::size_t length, const ngtcp2_rand_ctx*) {
    (void)gnutls_rnd(GNUTLS_RND_RANDOM, dest, length);
  }

  static int on_get_new_connection_id(ngtcp2_conn*, ngtcp2_cid* cid, std::uint8_t* token,
                                      std::size_t cidlen, void* user_data);
  static int on_remove_connection_id(ngtcp2_conn*, const ngtcp2_cid* cid, void* user_data);

  void on_control_data(std::string_view data) {
    for (const char c : data) {
      if (c == '\n') {
        if (!control_line_dropped_)
          on_line(std::move(control_in_));
        control_in_.clear();
        control_line_dropped_ = false;
      } else if (!control_line_dropped_) {
        control_in_.push_back(c);
        if (control_in_.size() > options_.max_client_message_bytes) {
          log::relay()->warn("{}: control line over the limit of {} bytes dropped", driver_.where(),
                             options_.max_client_message_bytes);
          control_in_.clear();
          control_line_dropped_ = true;
        }
      }
    }
  }

  std::shared_ptr<RelayServer::Shared> shared_;
  const RelayOptions& options_;
  std::shared_ptr<EndpointImpl> endpoint_;
  asio::any_io_executor strand_;
  udp::endpoint local_;
  udp::endpoint remote_;
  asio::steady_timer timer_;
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
  std::deque<std::string> control_out_;  // kept whole: ngtcp2 resends from them
  std::size_t control_chunk_ = 0;        // the first chunk not yet handed over in full
  std::size_t control_offset_ = 0;       // bytes of it handed over

  Delivery delivery_ = Delivery::stream;
  std::deque<Outgoing> queue_;
  std::size_t queued_bytes_ = 0;
  std::unordered_map<std::int64_t, std::string> streams_;  // sent, until acknowledged
  std::int64_t writing_stream_ = -1;
  std::size_t writing_offset_ = 0;
  std::size_t next_to_open_ = 0;  // queue index from which streams still need an ID
  Outbox outbox_{64 * 1024};
  std::optional<QuicClose> pending_close_;  // the client's close before the connection's number
  std::uint64_t packets_sent_ = 0;
  std::uint64_t unrecorded_datagrams_ = 0;
  std::uint64_t unrecorded_streams_ = 0;
};

class EndpointImpl final : public QuicEndpoint, public std::enable_shared_from_this<EndpointImpl> {
 public:
  explicit EndpointImpl(std::shared_ptr<RelayServer::Shared> shared)
      : shared_(std::move(shared)),
        strand_(asio::make_strand(shared_->executor)),
        socket_(strand_),
        writable_wait_(strand_) {}

  Result<std::uint16_t> open() {
    const auto& options = shared_->options;
    if (auto loaded = credentials_.load(*options.quic_cert_file, *options.quic_key_file); !loaded)
      return Error{loaded.error()};
    boost::system::error_code ec;
    const auto address = asio::ip::make_address(options.address, ec);
    if (ec)
      return Error{fmt::format("invalid listen address {}: {}", options.address, ec.message())};
    const udp::endpoint endpoint(address, options.quic_port);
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
    socket_.set_option(asio::socket_base::receive_buffer_size(4 << 20), ec);
    local_ = socket_.local_endpoint();
    {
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

  void stop() override {
    asio::post(strand_, [self = shared_from_this()] {
      boost::system::error_code ignored;
      self->socket_.close(ignored);
      self->writable_wait_.cancel();
    });
  }

  // False when the socket's buffer is full; wake_when_writable() then.
  bool send(const std::uint8_t* data, std::size_t length, const udp::endpoint& to) {
    boost::system::error_code ec;
    socket_.send_to(asio::buffer(data, length), to, 0, ec);
    return ec != asio::error::would_block && ec != asio::error::try_again;
  }

  int native_handle() { return socket_.native_handle(); }

  void wake_when_writable(std::shared_ptr<Session> session) {
    blocked_.push_back(std::move(session));
    if (waiting_writable_)
      return;
    waiting_writable_ = true;
    socket_.async_wait(udp::socket::wait_write, [self = shared_from_this()](auto) {
      self->waiting_writable_ = false;
      auto blocked = std::move(self->blocked_);
      self->blocked_.clear();
      for (auto& session : blocked)
        session->write();
    });
  }

  void route(const std::string& cid, const std::shared_ptr<Session>& session) {
    sessions_[cid] = session;
  }
  void unroute(const std::string& cid) { sessions_.erase(cid); }

  const Credentials& credentials() const { return credentials_; }

 private:
  static asio::awaitable<void> receive_loop(std::shared_ptr<EndpointImpl> self) {
    std::vector<std::uint8_t> buffer(kMaxUdpPayload);
    std::vector<std::shared_ptr<Session>> touched;
    while (self->socket_.is_open()) {
      auto [ec] = co_await self->socket_.async_wait(udp::socket::wait_read, kTuple);
      if (ec)
        break;
      // A batch at a time, then one write per connection for all of it.
      for (int i = 0; i < 64; ++i) {
        udp::endpoint from;
        boost::system::error_code rec;
        const std::size_t n = self->socket_.receive_from(asio::buffer(buffer), from, 0, rec);
        if (rec == asio::error::would_block || rec == asio::error::try_again ||
            rec == asio::error::bad_descriptor)
          break;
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
      std::lock_guard lock(self->shared_->mutex);
      self->shared_->quic_receiving = false;
    }
    self->shared_->changed.notify_all();
  }

  std::shared_ptr<Session> dispatch(const std::uint8_t* data, std::size_t length,
                                    const udp::endpoint& from) {
    ngtcp2_version_cid vc;
    if (ngtcp2_pkt_decode_version_cid(&vc, data, length, kCidLength) != 0)
      return nullptr;
    if (auto it = sessions_.find(cid_key(vc.dcid, vc.dcidlen)); it != sessions_.end()) {
      auto session = it->second;
      session->on_packet(data, length, from);
      return session;
    }
    ngtcp2_pkt_hd hd;
    if (ngtcp2_accept(&hd, data, length) != 0)
      return nullptr;
    auto session = std::make_shared<Session>(shared_, shared_from_this(), strand_, local_, from);
    if (!shared_->session_started(session))
      return nullptr;
    if (auto ok = session->init(hd, credentials_); !ok) {
      log::relay()->warn("QUIC connection refused: {}", ok.error());
      shared_->session_ended();
      return nullptr;
    }
    route(cid_key(hd.dcid.data, hd.dcid.datalen), session);
    route(cid_key(session->scid().data, session->scid().datalen), session);
    asio::co_spawn(strand_, session->run(), [shared = shared_](std::exception_ptr failure) {
      if (failure) {
        try {
          std::rethrow_exception(failure);
        } catch (const std::exception& e) {
          log::relay()->error("QUIC connection failed: {}", e.what());
        }
      }
      shared->session_ended();
    });
    session->on_packet(data, length, from);
    return session;
  }

  std::shared_ptr<RelayServer::Shared> shared_;
  asio::strand<asio::any_io_executor> strand_;
  udp::socket socket_;
  udp::endpoint local_;
  Credentials credentials_;
  std::unordered_map<std::string, std::shared_ptr<Session>> sessions_;
  asio::steady_timer writable_wait_;
  std::vector<std::shared_ptr<Session>> blocked_;
  bool waiting_writable_ = false;
};

// ---- Session ----

Result<void> Session::init(const ngtcp2_pkt_hd& hd, const Credentials& credentials) {
  ngtcp2_callbacks callbacks{};
  callbacks.recv_client_initial = ngtcp2_crypto_recv_client_initial_cb;
  callbacks.recv_crypto_data = ngtcp2_crypto_recv_crypto_data_cb;
  callbacks.handshake_completed = on_handshake_completed;
  callbacks.encrypt = ngtcp2_crypto_encrypt_cb;
  callbacks.decrypt = ngtcp2_crypto_decrypt_cb;
  callbacks.hp_mask = ngtcp2_crypto_hp_mask_cb;
  callbacks.recv_stream_data = on_recv_stream_data;
  callbacks.stream_close = on_stream_close;
  callbacks.extend_max_local_streams_uni = on_extend_max_local_streams_uni;
  callbacks.rand = on_rand;
  callbacks.get_new_connection_id = on_get_new_connection_id;
  callbacks.remove_connection_id = on_remove_connection_id;
  callbacks.update_key = ngtcp2_crypto_update_key_cb;
  callbacks.delete_crypto_aead_ctx = ngtcp2_crypto_delete_crypto_aead_ctx_cb;
  callbacks.delete_crypto_cipher_ctx = ngtcp2_crypto_delete_crypto_cipher_ctx_cb;
  callbacks.get_path_challenge_data = ngtcp2_crypto_get_path_challenge_data_cb;
  callbacks.version_negotiation = ngtcp2_crypto_version_negotiation_cb;

  scid_.datalen = kCidLength;
  if (gnutls_rnd(GNUTLS_RND_RANDOM, scid_.data, scid_.datalen) != 0)
    return Error{"no random connection ID"};

  ngtcp2_settings settings;
  ngtcp2_settings_default(&settings);
  settings.initial_ts = timestamp();

  ngtcp2_transport_params params;
  ngtcp2_transport_params_default(&params);
  params.initial_max_streams_bidi = 1;  // the control stream
  params.initial_max_stream_data_bidi_remote = 256 * 1024;
  params.initial_max_data = 1 << 20;
  params.max_idle_timeout =
      static_cast<ngtcp2_duration>(options_.quic_idle_timeout.count()) * NGTCP2_MILLISECONDS;
  params.original_dcid = hd.dcid;

  ngtcp2_path path{
      {const_cast<sockaddr*>(local_.data()), static_cast<ngtcp2_socklen>(local_.size())},
      {const_cast<sockaddr*>(remote_.data()), static_cast<ngtcp2_socklen>(remote_.size())},
      nullptr};
  if (int rv = ngtcp2_conn_server_new(&conn_, &hd.scid, &scid_, &path, hd.version, &callbacks,
                                      &settings, &params, nullptr, this);
      rv != 0)
    return Error{ngtcp2_strerror(rv)};

  if (int rv = gnutls_init(&tls_, GNUTLS_SERVER | GNUTLS_NO_END_OF_EARLY_DATA); rv != 0)
    return Error{gnutls_strerror(rv)};
  if (int rv = gnutls_priority_set_direct(tls_, kTlsPriority, nullptr); rv != 0)
    return Error{gnutls_strerror(rv)};
  if (ngtcp2_crypto_gnutls_configure_server_session(tls_) != 0)
    return Error{"cannot set up TLS for QUIC"};
  gnutls_session_set_ptr(tls_, &conn_ref_);
  if (int rv = gnutls_credentials_set(tls_, GNUTLS_CRD_CERTIFICATE, credentials.get()); rv != 0)
    return Error{gnutls_strerror(rv)};
  if (!options_.quic_alpn.empty()) {
    const gnutls_datum_t alpn{
        reinterpret_cast<unsigned char*>(const_cast<char*>(options_.quic_alpn.data())),
        static_cast<unsigned>(options_.quic_alpn.size())};
    if (int rv = gnutls_alpn_set_protocols(tls_, &alpn, 1, GNUTLS_ALPN_MANDATORY); rv != 0)
      return Error{gnutls_strerror(rv)};
  }
  ngtcp2_conn_set_tls_native_handle(conn_, tls_);

  cids_.push_back(cid_key(hd.dcid.data, hd.dcid.datalen));
  cids_.push_back(cid_key(scid_.data, scid_.datalen));
  asio::co_spawn(strand_, timer_loop(), asio::detached);
  return {};
}

int Session::on_get_new_connection_id(ngtcp2_conn*, ngtcp2_cid* cid, std::uint8_t* token,
                                      std::size_t cidlen, void* user_data) {
  auto* self = static_cast<Session*>(user_data);
  if (gnutls_rnd(GNUTLS_RND_RANDOM, cid->data, cidlen) != 0 ||
      gnutls_rnd(GNUTLS_RND_RANDOM, token, NGTCP2_STATELESS_RESET_TOKENLEN) != 0)
    return NGTCP2_ERR_CALLBACK_FAILURE;
  cid->datalen = cidlen;
  auto key = cid_key(cid->data, cid->datalen);
  self->endpoint_->route(key, self->shared_from_this());
  self->cids_.push_back(std::move(key));
  return 0;
}

int Session::on_remove_connection_id(ngtcp2_conn*, const ngtcp2_cid* cid, void* user_data) {
  auto* self = static_cast<Session*>(user_data);
  auto key = cid_key(cid->data, cid->datalen);
  self->endpoint_->unroute(key);
  std::erase(self->cids_, key);
  return 0;
}

void Session::on_packet(const std::uint8_t* data, std::size_t length, const udp::endpoint& from) {
  if (gone_)
    return;
  ngtcp2_path path{
      {const_cast<sockaddr*>(local_.data()), static_cast<ngtcp2_socklen>(local_.size())},
      {const_cast<sockaddr*>(from.data()), static_cast<ngtcp2_socklen>(from.size())},
      nullptr};
  ngtcp2_pkt_info pi{};
  const int rv = ngtcp2_conn_read_pkt(conn_, &path, &pi, data, length, timestamp());
  if (rv == 0)
    return;
  if (rv == NGTCP2_ERR_DRAINING) {
    const ngtcp2_connection_close_error* error = nullptr;
    ngtcp2_connection_close_error received;
    ngtcp2_conn_get_connection_close_error(conn_, &received);
    error = &received;
    QuicClose close{error->type == NGTCP2_CONNECTION_CLOSE_ERROR_CODE_TYPE_APPLICATION,
                    error->error_code,
                    std::string(reinterpret_cast<const char*>(error->reason), error->reasonlen)};
    recorder_([&](ConnectionRecord& r, RelayObservation&) { r.quic_close_received = close; });
    if (!recorder_.numbered())
      pending_close_ = close;
    end("closed by the client");
    return;
  }
  if (rv == NGTCP2_ERR_DROP_CONN) {
    end("dropped");
    return;
  }
  fail(rv);
}

void Session::send_close(const ngtcp2_connection_close_error& error) {
  if (ngtcp2_conn_is_in_closing_period(conn_) || ngtcp2_conn_is_in_draining_period(conn_))
    return;
  std::array<std::uint8_t, NGTCP2_MAX_UDP_PAYLOAD_SIZE> packet;
  ngtcp2_path_storage ps;
  ngtcp2_path_storage_zero(&ps);
  ngtcp2_pkt_info pi;
  const auto n = ngtcp2_conn_write_connection_close(conn_, &ps.path, &pi, packet.data(),
                                                    packet.size(), &error, timestamp());
  if (n > 0)
    endpoint_->send(packet.data(), static_cast<std::size_t>(n), remote_);
}

void Session::flush_outbox() {
  if (!outbox_.flush(endpoint_->native_handle(), remote_))
    endpoint_->wake_when_writable(shared_from_this());
}

bool Session::open_streams() {
  next_to_open_ = std::min(next_to_open_, queue_.size());
  for (; next_to_open_ < queue_.size(); ++next_to_open_) {
    Outgoing& item = queue_[next_to_open_];
    if (item.kind != Outgoing::stream || item.stream_id >= 0)
      continue;
    const int rv = ngtcp2_conn_open_uni_stream(conn_, &item.stream_id, nullptr);
    if (rv == NGTCP2_ERR_STREAM_ID_BLOCKED)
      return true;  // the client's credit is used up; it extends it as it reads
    if (rv != 0) {
      fail(rv);
      return false;
    }
  }
  return true;
}

void Session::write() {
  if (gone_ || !conn_)
    return;
  if (!outbox_.empty()) {
    flush_outbox();
    if (!outbox_.empty())
      return;  // the socket is full; wake_when_writable() calls again
  }
  const std::size_t max_payload = ngtcp2_conn_get_max_tx_udp_payload_size(conn_);
  const std::size_t budget =
      std::max<std::size_t>(1, ngtcp2_conn_get_send_quantum(conn_) / max_payload);
  const ngtcp2_tstamp ts = timestamp();
  ngtcp2_path_storage ps;
  ngtcp2_path_storage_zero(&ps);
  ngtcp2_pkt_info pi;
  const std::size_t queued_before = queued_bytes_;
  std::size_t packets = 0;
  bool held_back = false;
  if (!open_streams())
    return;
  while (packets < budget && !held_back) {
    std::uint8_t* packet = outbox_.room(max_payload);
    ngtcp2_ssize taken_length = -1;
    ngtcp2_ssize written = 0;
    // Control answers first, then the queue in order; a stream without an
    // ID yet holds back everything behind it.
    if (control_chunk_ < control_out_.size()) {
      const std::string& chunk = control_out_[control_chunk_];
      ngtcp2_vec data{
          reinterpret_cast<std::uint8_t*>(const_cast<char*>(chunk.data())) + control_offset_,
          chunk.size() - control_offset_};
      written =
          ngtcp2_conn_writev_stream(conn_, &ps.path, &pi, packet, max_payload, &taken_length,
                                    NGTCP2_WRITE_STREAM_FLAG_MORE, control_stream_, &data, 1, ts);
      if (taken_length > 0) {
        control_offset_ += static_cast<std::size_t>(taken_length);
        if (control_offset_ == chunk.size()) {
          ++control_chunk_;
          control_offset_ = 0;
        }
      }
    } else if (writing_stream_ >= 0) {
      const auto it = streams_.find(writing_stream_);
      if (it == streams_.end()) {
        writing_stream_ = -1;  // reset meanwhile: the client stopped reading it
        continue;
      }
      const std::string& bytes = it->second;
      ngtcp2_vec data{
          reinterpret_cast<std::uint8_t*>(const_cast<char*>(bytes.data())) + writing_offset_,
          bytes.size() - writing_offset_};
      written =
          ngtcp2_conn_writev_stream(conn_, &ps.path, &pi, packet, max_payload, &taken_length,
                                    NGTCP2_WRITE_STREAM_FLAG_MORE | NGTCP2_WRITE_STREAM_FLAG_FIN,
                                    writing_stream_, &data, 1, ts);
      if (taken_length >= 0) {
        writing_offset_ += static_cast<std::size_t>(taken_length);
        if (writing_offset_ == bytes.size())
          writing_stream_ = -1;
      } else if (written == NGTCP2_ERR_STREAM_SHUT_WR || written == NGTCP2_ERR_STREAM_NOT_FOUND) {
        writing_stream_ = -1;
        continue;
      }
    } else if (!queue_.empty() && queue_.front().kind == Outgoing::datagram) {
      const std::string& bytes = queue_.front().bytes;
      ngtcp2_vec data{reinterpret_cast<std::uint8_t*>(const_cast<char*>(bytes.data())),
                      bytes.size()};
      int taken = 0;
      written = ngtcp2_conn_writev_datagram(conn_, &ps.path, &pi, packet, max_payload, &taken,
                                            NGTCP2_WRITE_DATAGRAM_FLAG_MORE, 0, &data, 1, ts);
      if (taken) {
        queued_bytes_ -= bytes.size();
        queue_.pop_front();
        if (next_to_open_ > 0)
          --next_to_open_;
        ++unrecorded_datagrams_;
      }
    } else if (!queue_.empty() && queue_.front().stream_id >= 0) {
      Outgoing& item = queue_.front();
      queued_bytes_ -= item.bytes.size();
      writing_stream_ = item.stream_id;
      writing_offset_ = 0;
      streams_.emplace(item.stream_id, std::move(item.bytes));
      queue_.pop_front();
      if (next_to_open_ > 0)
        --next_to_open_;
      ++unrecorded_streams_;
      continue;
    } else {
      written = ngtcp2_conn_writev_stream(conn_, &ps.path, &pi, packet, max_payload, nullptr,
                                          NGTCP2_WRITE_STREAM_FLAG_NONE, -1, nullptr, 0, ts);
    }
    if (written == NGTCP2_ERR_WRITE_MORE)
      continue;
    if (written == NGTCP2_ERR_STREAM_DATA_BLOCKED) {
      // Flow control holds this stream back: close the packet with what it has.
      written = ngtcp2_conn_writev_stream(conn_, &ps.path, &pi, packet, max_payload, nullptr,
                                          NGTCP2_WRITE_STREAM_FLAG_NONE, -1, nullptr, 0, ts);
      held_back = true;
    }
    if (written < 0) {
      fail(static_cast<int>(written));
      return;
    }
    if (written == 0)
      break;  // congestion control, pacing, or nothing to send
    ++packets;
    ++packets_sent_;
    outbox_.commit(static_cast<std::size_t>(written));
    if (!open_streams())
      return;
  }
  ngtcp2_conn_update_pkt_tx_time(conn_, ts);
  flush_outbox();
  record_sent();
  if (queued_bytes_ < queued_before || drained())
    driver_.notify();
  arm_timer();
}

void Session::record_sent() {
  if (unrecorded_datagrams_ == 0 && unrecorded_streams_ == 0)
    return;
  const auto datagrams = unrecorded_datagrams_;
  const auto streams = unrecorded_streams_;
  unrecorded_datagrams_ = unrecorded_streams_ = 0;
  recorder_([&](ConnectionRecord& r, RelayObservation&) {
    r.datagrams_sent += datagrams;
    r.streams_sent += streams;
  });
}

void Session::arm_timer() {
  if (gone_)
    return;
  const auto at = to_time_point(ngtcp2_conn_get_expiry(conn_));
  if (at != timer_.expiry())
    timer_.expires_at(at);
}

asio::awaitable<void> Session::timer_loop() {
  auto self = shared_from_this();
  while (!gone_) {
    co_await timer_.async_wait(kTuple);
    if (gone_)
      break;
    if (Clock::now() >= timer_.expiry())
      on_expiry();
  }
}

void Session::on_expiry() {
  const int rv = ngtcp2_conn_handle_expiry(conn_, timestamp());
  if (rv == NGTCP2_ERR_IDLE_CLOSE) {
    end("idle timeout");
    return;
  }
  if (rv != 0) {
    fail(rv);
    return;
  }
  timer_.expires_at(kNever);
  write();
}

void Session::on_line(std::string line) {
  if (!auth_line_) {
    auth_line_ = std::move(line);
    driver_.notify();
  } else if (!recorder_.numbered()) {
    early_lines_.push_back(std::move(line));
  } else {
    handle_client_line(line);
  }
}

void Session::handle_client_line(const std::string& line) {
  recorder_([&](ConnectionRecord& r, RelayObservation&) { r.texts.push_back(line); });
  const std::string& where = driver_.where();
  const auto message = nlohmann::json::parse(line, nullptr, false);
  const bool is_object = !message.is_discarded() && message.is_object();
  const auto action = is_object ? message.find("action") : message.end();
  if (!is_object || action == message.end() || *action != "subscribe") {
    log::relay()->warn("{}: ignoring a control line that is not a subscribe ({} bytes)", where,
                       line.size());
    return;
  }
  const auto symbol = message.find("symbol");
  if (symbol == message.end() || !symbol->is_string() ||
      symbol->get_ref<const std::string&>().empty()) {
    log::relay()->warn("{}: ignoring a subscribe without a symbol", where);
    return;
  }
  log::relay()->info("{}: subscribe to {}", where, escaped(symbol->get_ref<const std::string&>()));
  driver_.on_subscribe(symbol->get<std::string>());
}

asio::awaitable<void> Session::run() {
  auto self = shared_from_this();
  while (!auth_line_ && !gone_)
    co_await driver_.wait_event(kNever);
  if (auth_line_) {
    const auto auth = nlohmann::json::parse(*auth_line_, nullptr, false);
    const bool well_formed = !auth.is_discarded() && auth.is_object() &&
                             auth.value("action", nlohmann::json()) == "auth" &&
                             auth.contains("api_key") && auth["api_key"].is_string();
    if (!well_formed) {
      log::relay()->warn("QUIC client refused: its first line is not an auth request");
      write_control(json_line({{"status", "error"}, {"message", "auth expected"}}));
      refused_ = true;
    } else if (!api_key_matches(auth["api_key"].get_ref<const std::string&>(), options_.api_key)) {
      shared_->count_key_rejection();
      log::relay()->warn("QUIC client refused: missing or wrong API key");
      write_control(json_line({{"status", "error"}, {"message", "unauthorized"}}));
      refused_ = true;
    } else {
      recorder_ = ConnectionRecorder(shared_, Endpoint::quic,
                                     shared_->add_connection(Endpoint::quic, std::string()));
      const auto settings = client_settings();
      recorder_([&](ConnectionRecord& r, RelayObservation&) {
        r.texts.push_back(*auth_line_);
        r.quic_client_settings = settings;
        if (pending_close_)
          r.quic_close_received = pending_close_;
      });
      auto lines = std::move(early_lines_);
      for (const auto& line : lines)
        handle_client_line(line);
      co_await driver_.run(recorder_);
    }
  }
  co_await finish();
}

asio::awaitable<void> Session::finish() {
  if (close_code_) {
    // What was queued before the close reaches the client first.
    while (!gone_ && (!drained() || !streams_.empty()))
      co_await driver_.wait_event(kNever);
    if (!gone_) {
      ngtcp2_connection_close_error error;
      ngtcp2_connection_close_error_default(&error);
      ngtcp2_connection_close_error_set_application_error(&error, *close_code_, nullptr, 0);
      send_close(error);
      end("");
    }
  }
  // Refused, or the script is over: the client closes, or the idle timeout does.
  while (!gone_)
    co_await driver_.wait_event(kNever);
  for (const auto& cid : cids_)
    endpoint_->unroute(cid);
  timer_.cancel();
  if (recorder_.numbered()) {
    recorder_([](ConnectionRecord& r, RelayObservation&) { r.ended = true; });
    log::relay()->info("{} ended", driver_.where());
  }
}

}  // namespace

Result<std::shared_ptr<QuicEndpoint>> start_quic_endpoint(
    std::shared_ptr<RelayServer::Shared> shared) {
  auto endpoint = std::make_shared<EndpointImpl>(std::move(shared));
  auto port = endpoint->open();
  if (!port)
    return Error{port.error()};
  return std::shared_ptr<QuicEndpoint>(std::move(endpoint));
}

}  // namespace depthpane::relay

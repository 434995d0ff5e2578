// One QUIC connection's life: the handshake, packets in, the expiry timer,
// the control stream's lines (the auth line first, then subscribes), the
// driver's steps and the end. What goes out is in quic_session_send.cpp.
// ngtcp2's callbacks, the timer and the run coroutine all change the same
// session fields on the endpoint's strand, so this half stays one file.

#include "relay/quic_session.hpp"

#include <gnutls/crypto.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <nlohmann/json.hpp>

#include "quic_client/ngtcp2_glue.hpp"
#include "relay/api_key.hpp"
#include "runtime/log.hpp"

namespace depthpane::relay {
namespace {

namespace asio = boost::asio;
using udp = asio::ip::udp;
using Clock = std::chrono::steady_clock;
using quic_client::timestamp_now;

// A deadline that never arrives: such a wait ends only through a notification or a cancelled
// timer.
constexpr auto kNever = Clock::time_point::max();
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

// Dumps without indentation, so the final newline is the only raw one and can delimit the line.
// Invalid UTF-8 is replaced, where the default handler would throw.
std::string json_line(const nlohmann::json& value) {
  return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) + "\n";
}

}  // namespace

// Later initializers read the member shared_, because the parameter of nearly the same name has
// been moved from by then.
QuicSession::QuicSession(std::shared_ptr<RelayShared> shared,
                         std::shared_ptr<QuicSessionHost> endpoint,
                         const asio::any_io_executor& strand, udp::endpoint local,
                         udp::endpoint remote)
    : shared_(std::move(shared)),
      options_(shared_->options),
      endpoint_(std::move(endpoint)),
      strand_(strand),
      local_(local),
      remote_(remote),
      timer_(strand),
      driver_(shared_, *this, strand) {
  // The TLS layer finds the connection through this reference. conn_ is read at call time, so it
  // may still be null here and be filled in by init(). The stored this requires that the session
  // never moves.
  conn_ref_.get_conn = [](ngtcp2_crypto_conn_ref* ref) {
    return static_cast<QuicSession*>(ref->user_data)->conn_;
  };
  conn_ref_.user_data = this;
}

// Either handle can be null after a failed init(). The connection goes first because it was given
// the TLS session as its native handle.
QuicSession::~QuicSession() {
  if (conn_)
    ngtcp2_conn_del(conn_);
  if (tls_)
    gnutls_deinit(tls_);
}

// Creates the connection, then its TLS session, then starts the timer. It must succeed before any
// packet is passed in; after an error the destructor frees whatever was created.
Result<void> QuicSession::init(const ngtcp2_pkt_hd& hd,
                               gnutls_certificate_credentials_t credentials) {
  ngtcp2_callbacks callbacks = quic_client::crypto_callbacks(quic_client::QuicSide::server);
  callbacks.handshake_completed = on_handshake_completed;
  callbacks.recv_stream_data = on_recv_stream_data;
  callbacks.stream_close = on_stream_close;
  callbacks.extend_max_local_streams_uni = on_extend_max_local_streams_uni;
  callbacks.get_new_connection_id = on_get_new_connection_id;
  callbacks.remove_connection_id = on_remove_connection_id;

  // The length must match the one the endpoint uses to decode short headers, or later packets
  // would not find this session.
  scid_.datalen = quic_client::kConnectionIdLength;
  if (gnutls_rnd(GNUTLS_RND_RANDOM, scid_.data, scid_.datalen) != 0)
    return Error{"no random connection ID"};

  ngtcp2_settings settings;
  ngtcp2_settings_default(&settings);
  settings.initial_ts = timestamp_now();

  ngtcp2_transport_params params;
  ngtcp2_transport_params_default(&params);
  params.initial_max_streams_bidi = 1;  // the control stream
  // Receive windows: 262144 bytes for the control stream, 1048576 for the whole connection.
  // on_recv_stream_data() reopens them as bytes are consumed.
  params.initial_max_stream_data_bidi_remote = 256 * 1024;
  params.initial_max_data = 1 << 20;
  // ngtcp2 counts in nanoseconds: an option of 30000 ms becomes 30000000000.
  params.max_idle_timeout =
      static_cast<ngtcp2_duration>(options_.quic_idle_timeout.count()) * NGTCP2_MILLISECONDS;
  // The client compares this with the ID it first sent and fails the handshake if they differ.
  params.original_dcid = hd.dcid;

  const ngtcp2_path path = quic_client::path_between(local_, remote_);
  if (int rv = ngtcp2_conn_server_new(&conn_, &hd.scid, &scid_, &path, hd.version, &callbacks,
                                      &settings, &params, nullptr, this);
      rv != 0)
    return Error{ngtcp2_strerror(rv)};

  if (auto started = quic_client::start_tls_session(tls_, quic_client::QuicSide::server,
                                                    credentials, options_.quic_alpn, conn_ref_);
      !started)
    return started;
  ngtcp2_conn_set_tls_native_handle(conn_, tls_);

  cids_.push_back(connection_id_key(hd.dcid.data, hd.dcid.datalen));
  cids_.push_back(connection_id_key(scid_.data, scid_.datalen));
  // Comes last because the loop holds a reference to the session, which a failed init() must not
  // leave behind.
  asio::co_spawn(strand_, timer_loop(), asio::detached);
  return {};
}

// Callable from any thread, since the work is posted to the strand. It ends the session without
// sending a close packet.
void QuicSession::abort() {
  asio::post(strand_, [self = shared_from_this()] { self->end("relay stopped"); });
}

// ---- Link ----

void QuicSession::accept() {
  if (accepted_ || finished())
    return;
  accepted_ = true;
  write_control(json_line({{"status", "ok"}}));
  recorder_([](ConnectionRecord& r, RelayObservation&) { r.upgraded = true; });
  log::relay()->info("{}: authenticated", driver_.where());
}

// Only queues the answer and marks the refusal; finish() then waits for the client to close or the
// idle timeout.
asio::awaitable<void> QuicSession::refuse(unsigned status) {
  write_control(json_line({{"status", "error"}, {"code", status}}));
  refused_ = true;
  co_return;
}

// The first code wins, and no code means 0: close(1000) followed by close({}) keeps 1000. Nothing
// is sent here; finish() sends the close once the queued data is out.
void QuicSession::close(std::optional<std::uint16_t> code) {
  if (!close_code_)
    close_code_ = code.value_or(0);
  driver_.notify();
}

asio::awaitable<void> QuicSession::stay_unanswered() {
  // A wake-up can have any cause, so the condition is checked again after each one.
  while (!gone_)
    co_await driver_.wait_event(kNever);
}

// Carries out the four kinds of step it knows and ignores others. An Answer sends its own text in
// place of the usual status line and sets accepted_, so a later accept() does nothing.
asio::awaitable<void> QuicSession::perform(const Step& s) {
  if (const auto* answer = std::get_if<step::Answer>(&s)) {
    accepted_ = true;
    write_control(answer->text);
    recorder_([](ConnectionRecord& r, RelayObservation&) { r.upgraded = true; });
  } else if (const auto* bytes = std::get_if<step::StreamBytes>(&s)) {
    enqueue(Outgoing::stream, bytes->bytes);
  } else if (const auto* via = std::get_if<step::Via>(&s)) {
    delivery_ = via->delivery;
  } else if (std::holds_alternative<step::AwaitStreamsRead>(s)) {
    // Pushes out what is queued before waiting for the client to read it.
    schedule_write();
    while (!gone_ && !streams_read())
      co_await driver_.wait_event(kNever);
  }
}

// ---- the end ----

void QuicSession::end(std::string_view why) {
  // Several paths can end a session; only the first has an effect. gone_ is set before the two
  // wake-ups, so the timer loop and the run coroutine both see it when they resume.
  if (gone_)
    return;
  gone_ = true;
  if (!why.empty())
    log::relay()->debug("{}: {}", driver_.where(), why);
  timer_.cancel();
  driver_.notify();
}

// For errors on this side: the client is told why with a close packet before the session ends. The
// empty reason avoids logging the error twice.
void QuicSession::fail(int liberr) {
  const ngtcp2_connection_close_error error = quic_client::local_close_error(conn_, liberr);
  log::relay()->warn("{}: {}", driver_.where(), ngtcp2_strerror(liberr));
  send_close(error);
  end("");
}

// Empty while the client's transport parameters are not available. The idle timeout is turned back
// from nanoseconds, dropping any fraction of a millisecond.
std::optional<QuicClientSettings> QuicSession::client_settings() const {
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

// ---- ngtcp2 callbacks ----

int QuicSession::on_handshake_completed(ngtcp2_conn*, void* user_data) {
  auto* self = static_cast<QuicSession*>(user_data);
  self->handshake_done_ = true;
  self->driver_.notify();
  return 0;
}

int QuicSession::on_recv_stream_data(ngtcp2_conn* conn, std::uint32_t, std::int64_t stream_id,
                                     std::uint64_t, const std::uint8_t* data, std::size_t length,
                                     void* user_data, void*) {
  auto* self = static_cast<QuicSession*>(user_data);
  // The first stream that delivers data becomes the control stream; a negative number means none
  // has yet.
  if (self->control_stream_ < 0)
    self->control_stream_ = stream_id;
  if (stream_id == self->control_stream_)
    self->on_control_data(std::string_view(reinterpret_cast<const char*>(data), length));
  // Returns the credit for the bytes just read, on the stream and on the connection, even for data
  // that is ignored. Without it the client would have to stop sending once a window is used up.
  ngtcp2_conn_extend_max_stream_offset(conn, stream_id, length);
  ngtcp2_conn_extend_max_offset(conn, length);
  return 0;
}

int QuicSession::on_stream_close(ngtcp2_conn*, std::uint32_t, std::int64_t stream_id, std::uint64_t,
                                 void* user_data, void*) {
  auto* self = static_cast<QuicSession*>(user_data);
  // Drops what is kept for the stream, and forgets it as the one being written so that no write
  // resumes on it. finish() waits for the map to become empty, hence the notification.
  self->streams_.erase(stream_id);
  if (stream_id == self->writing_stream_)
    self->writing_stream_ = -1;
  if (self->streams_.empty())
    self->driver_.notify();
  return 0;
}

// The client allows more streams, so data held back by the limit can be tried again.
int QuicSession::on_extend_max_local_streams_uni(ngtcp2_conn*, std::uint64_t, void* user_data) {
  auto* self = static_cast<QuicSession*>(user_data);
  self->schedule_write();
  self->driver_.notify();
  return 0;
}

int QuicSession::on_get_new_connection_id(ngtcp2_conn* conn, ngtcp2_cid* cid, std::uint8_t* token,
                                          std::size_t cidlen, void* user_data) {
  // A failure is passed back to ngtcp2 before anything is routed. On success the ID is routed here
  // and listed in cids_, which lets finish() remove it if the client never retires it.
  if (int rv = quic_client::random_connection_id(conn, cid, token, cidlen, user_data); rv != 0)
    return rv;
  auto* self = static_cast<QuicSession*>(user_data);
  auto key = connection_id_key(cid->data, cid->datalen);
  self->endpoint_->route(key, self->shared_from_this());
  self->cids_.push_back(std::move(key));
  return 0;
}

int QuicSession::on_remove_connection_id(ngtcp2_conn*, const ngtcp2_cid* cid, void* user_data) {
  auto* self = static_cast<QuicSession*>(user_data);
  auto key = connection_id_key(cid->data, cid->datalen);
  self->endpoint_->unroute(key);
  std::erase(self->cids_, key);
  return 0;
}

// ---- packets in and the expiry timer ----

void QuicSession::on_packet(const std::uint8_t* data, std::size_t length,
                            const udp::endpoint& from) {
  // Packets still arrive between the end and the moment finish() unroutes the IDs.
  if (gone_)
    return;
  // Uses the sender's address, not remote_, so ngtcp2 notices when a client's address changes.
  const ngtcp2_path path = quic_client::path_between(local_, from);
  ngtcp2_pkt_info pi{};
  // The stream, handshake and connection ID callbacks above run inside this call, so fields can
  // have changed when it returns.
  const int rv = ngtcp2_conn_read_pkt(conn_, &path, &pi, data, length, timestamp_now());
  if (rv == 0)
    return;
  if (rv == NGTCP2_ERR_DRAINING) {
    ngtcp2_connection_close_error received;
    ngtcp2_conn_get_connection_close_error(conn_, &received);
    QuicClose close{
        received.type == NGTCP2_CONNECTION_CLOSE_ERROR_CODE_TYPE_APPLICATION, received.error_code,
        std::string(reinterpret_cast<const char*>(received.reason), received.reasonlen)};
    recorder_([&](ConnectionRecord& r, RelayObservation&) { r.quic_close_received = close; });
    // Before authentication there is no numbered record, so the close is kept for run() to add.
    // This happens when the auth line and the close arrive in one batch.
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

void QuicSession::arm_timer() {
  if (gone_)
    return;
  quic_client::arm_expiry_timer(timer_, conn_);
}

asio::awaitable<void> QuicSession::timer_loop() {
  auto self = shared_from_this();
  while (!gone_) {
    // Re-arming the timer also ends this wait, so the clock decides whether the deadline really
    // passed. With a wait until 100 ms moved at 60 ms to 250 ms, the loop wakes at 60, finds 60 <
    // 250 and waits again.
    co_await timer_.async_wait(kTuple);
    if (gone_)
      break;
    if (Clock::now() >= timer_.expiry())
      on_expiry();
  }
}

void QuicSession::on_expiry() {
  const int rv = ngtcp2_conn_handle_expiry(conn_, timestamp_now());
  // An idle connection ends silently, with no close packet.
  if (rv == NGTCP2_ERR_IDLE_CLOSE) {
    end("idle timeout");
    return;
  }
  if (rv != 0) {
    fail(rv);
    return;
  }
  // Clears the deadline that has just passed. If write() sets no new one, the loop sleeps instead
  // of finding the old one expired again and again.
  timer_.expires_at(kNever);
  write();
}

// ---- the control stream's lines ----

void QuicSession::on_control_data(std::string_view data) {
  // Lines can be split across packets or share one, so the unfinished part stays in control_in_
  // between calls.
  for (const char c : data) {
    if (c == '\n') {
      if (!control_line_dropped_)
        on_line(std::move(control_in_));
      // Needed even after the move, which leaves the string in an unspecified state.
      control_in_.clear();
      control_line_dropped_ = false;
    } else if (!control_line_dropped_) {
      control_in_.push_back(c);
      // The newline is not counted. With a limit of 1024, a line of 1024 bytes passes and byte
      // 1025 drops it; the rest is skipped up to the next newline.
      if (control_in_.size() > options_.max_client_message_bytes) {
        log::relay()->warn("{}: control line over the limit of {} bytes dropped", driver_.where(),
                           options_.max_client_message_bytes);
        control_in_.clear();
        control_line_dropped_ = true;
      }
    }
  }
}

void QuicSession::on_line(std::string line) {
  // The first line is taken as the auth line whatever it holds, even if empty. Lines that follow
  // before run() has numbered the recorder wait in early_lines_; later ones are handled at once.
  if (!auth_line_) {
    auth_line_ = std::move(line);
    driver_.notify();
  } else if (!recorder_.numbered()) {
    early_lines_.push_back(std::move(line));
  } else {
    handle_client_line(line);
  }
}

void QuicSession::handle_client_line(const std::string& line) {
  // Recorded before any check, so ignored lines show up as well.
  recorder_([&](ConnectionRecord& r, RelayObservation&) { r.texts.push_back(line); });
  const std::string& where = driver_.where();
  // With exceptions off, bad JSON gives a discarded value. is_object is tested first below, so the
  // iterator is only dereferenced when it points to a member.
  const auto message = nlohmann::json::parse(line, nullptr, false);
  const bool is_object = !message.is_discarded() && message.is_object();
  const auto action = is_object ? message.find("action") : message.end();
  if (!is_object || action == message.end() || *action != "subscribe") {
    log::relay()->warn("{}: ignoring a control line that is not a subscribe ({} bytes)", where,
                       line.size());
    return;
  }
  const auto symbol = message.find("symbol");
  // The order matters: get_ref() throws if the value is not a string.
  if (symbol == message.end() || !symbol->is_string() ||
      symbol->get_ref<const std::string&>().empty()) {
    log::relay()->warn("{}: ignoring a subscribe without a symbol", where);
    return;
  }
  log::relay()->info("{}: subscribe to {}", where, escaped(symbol->get_ref<const std::string&>()));
  driver_.on_subscribe(symbol->get<std::string>());
}

// ---- from the auth line to the end ----

asio::awaitable<void> QuicSession::run() {
  auto self = shared_from_this();
  while (!auth_line_ && !gone_)
    co_await driver_.wait_event(kNever);
  // Tested even if the session is already gone, so a client that sent its auth line and closed at
  // once is still judged and recorded.
  if (auth_line_) {
    const auto auth = nlohmann::json::parse(*auth_line_, nullptr, false);
    // Each test protects the next: value() throws on anything but an object, and the key is read
    // only once it is known to be a string.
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
      // From here the recorder is numbered, and on_line() handles new lines directly. Nothing
      // suspends before the early lines are replayed, so no newer line can overtake them.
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

// Every path of run() ends here. It returns only once gone_ is set, then removes the session from
// the routing table.
asio::awaitable<void> QuicSession::finish() {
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
  // The endpoint's table holds a reference under each ID, so any ID left there would keep the
  // session alive.
  for (const auto& cid : cids_)
    endpoint_->unroute(cid);
  timer_.cancel();
  // Refused clients, and those that left before authenticating, never got a record to mark as
  // ended.
  if (recorder_.numbered()) {
    recorder_([](ConnectionRecord& r, RelayObservation&) { r.ended = true; });
    log::relay()->info("{} ended", driver_.where());
  }
}

}  // namespace depthpane::relay

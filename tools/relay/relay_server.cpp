/*
 * Binds the listening port, hands each accepted socket to a WebSocket session of its own,
 * optionally runs a QUIC endpoint beside it, and ends all of it on stop. The working state lives
 * in a shared RelayShared, which the accept coroutine and posted handlers keep alive even after
 * the RelayServer is gone. Its mutex guards the observation, the session list and the running
 * flags, and its condition variable wakes the blocking waits below. BackgroundRelay adds an
 * io_context and a thread that runs it, started only once the relay is listening.
 */
#include "relay/relay_server.hpp"

#include <fmt/format.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "relay/quic_endpoint.hpp"
#include "relay/relay_shared.hpp"
#include "relay/ws_session.hpp"
#include "runtime/log.hpp"

namespace depthpane::relay {
namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

asio::awaitable<void> accept_loop(std::shared_ptr<RelayShared> shared) {
  auto& acceptor = *shared->acceptor;
  asio::steady_timer pause(acceptor.get_executor());
  while (acceptor.is_open()) {
    // Each socket gets a strand of its own, so one connection's handlers never overlap while
    // different connections may run in parallel.
    auto [ec, socket] = co_await acceptor.async_accept(asio::make_strand(shared->executor),
                                                       asio::as_tuple(asio::use_awaitable));
    // Closing the acceptor cancels a pending accept with operation_aborted; the is_open() test
    // catches a close that came after the accept completed but before this coroutine resumed.
    if (ec == asio::error::operation_aborted || !acceptor.is_open())
      break;
    if (ec) {
      // Out of descriptors and the like: let connections drain a little.
      log::relay()->warn("accept failed: {}", ec.message());
      // A lasting error would otherwise fail again at once and turn the loop into a busy spin.
      pause.expires_after(std::chrono::milliseconds(100));
      co_await pause.async_wait(asio::as_tuple(asio::use_awaitable));
      continue;
    }
    boost::system::error_code ignored;
    socket.set_option(tcp::no_delay(true), ignored);
    spawn_ws_session(shared, std::move(socket));
  }
  {
    // wait_stopped() tests this flag, so it changes under the mutex: a waiter cannot miss it
    // between its test and going to sleep.
    std::lock_guard lock(shared->mutex);
    shared->accepting = false;
  }
  shared->changed.notify_all();
}

Result<void> load_tls(RelayShared& shared) {
  const auto& options = shared.options;
  if (!options.tls_cert_file && !options.tls_key_file)
    return {};
  if (!options.tls_cert_file || !options.tls_key_file)
    return Error{"TLS needs both a certificate and a private key"};
  auto& context = shared.tls.emplace(asio::ssl::context::tls_server);
  // With these versions excluded, TLS 1.2 is the lowest a client can negotiate.
  context.set_options(asio::ssl::context::default_workarounds | asio::ssl::context::no_sslv2 |
                      asio::ssl::context::no_sslv3 | asio::ssl::context::no_tlsv1 |
                      asio::ssl::context::no_tlsv1_1);
  boost::system::error_code ec;
  context.use_certificate_chain_file(*options.tls_cert_file, ec);
  if (ec)
    return Error{
        fmt::format("cannot load TLS certificate {}: {}", *options.tls_cert_file, ec.message())};
  context.use_private_key_file(*options.tls_key_file, asio::ssl::context::pem, ec);
  if (ec)
    return Error{
        fmt::format("cannot load TLS private key {}: {}", *options.tls_key_file, ec.message())};
  return {};
}

// An address as the host part of a URL: IPv6 in brackets.
std::string url_host(const std::string& address) {
  // A colon occurs in IPv6 literals but not in IPv4 ones; without brackets the port's colon could
  // not be told from the address's.
  return address.find(':') != std::string::npos ? "[" + address + "]" : address;
}

}  // namespace

RelayServer::RelayServer(asio::any_io_executor executor, RelayOptions options)
    : shared_(std::make_shared<RelayShared>(std::move(executor), std::move(options))) {}

RelayServer::~RelayServer() {
  // Has to precede the reset, because stop() still calls into the QUIC endpoint.
  stop();
  // The QUIC endpoint holds the shared state, which holds the endpoint.
  shared_->quic.reset();
}

// A filled acceptor marks the relay as started. The checks that need no socket run before it is
// created, and each later failure resets it, so start() can be called again after an error.
Result<std::uint16_t> RelayServer::start() {
  auto& shared = *shared_;
  if (shared.acceptor)
    return Error{"the relay is already started"};
  if (shared.options.scenario)
    if (auto ok = shared.options.scenario->validate(); !ok)
      return Error{"scenario: " + ok.error()};
  if (auto ok = load_tls(shared); !ok)
    return Error{ok.error()};

  boost::system::error_code ec;
  // Takes numeric IPv4 or IPv6 addresses only; a host name is an error here, not looked up.
  const auto address = asio::ip::make_address(shared.options.address, ec);
  if (ec)
    return Error{
        fmt::format("invalid listen address {}: {}", shared.options.address, ec.message())};
  // The acceptor has its own strand, where both the accept loop and the close posted by stop()
  // run, so the two never touch it at once.
  auto& acceptor = shared.acceptor.emplace(asio::make_strand(shared.executor));
  const tcp::endpoint endpoint(address, shared.options.port);
  acceptor.open(endpoint.protocol(), ec);
  // From here each step runs only if the ones before succeeded, so ec keeps the first failure for
  // the message below.
  if (!ec)
    acceptor.set_option(asio::socket_base::reuse_address(true), ec);
  if (!ec)
    acceptor.bind(endpoint, ec);
  if (!ec)
    acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) {
    shared.acceptor.reset();
    return Error{fmt::format("cannot listen on {}:{}: {}", shared.options.address,
                             shared.options.port, ec.message())};
  }
  // With port 0 the system picks a free port at bind, so the real number is read back from the
  // socket.
  shared.port = acceptor.local_endpoint().port();
  if (shared.options.quic_cert_file || shared.options.quic_key_file) {
    if (!shared.options.quic_cert_file || !shared.options.quic_key_file) {
      shared.acceptor.reset();
      return Error{"QUIC needs both a certificate and a private key"};
    }
    auto quic = start_quic_endpoint(shared_);
    if (!quic) {
      shared.acceptor.reset();
      return Error{quic.error()};
    }
    shared.quic = std::move(*quic);
  }
  {
    // Set before the accept loop is spawned: set afterwards, it could overwrite the false that a
    // quickly ending loop has already written.
    std::lock_guard lock(shared.mutex);
    shared.accepting = true;
  }
  asio::co_spawn(acceptor.get_executor(), accept_loop(shared_), [](std::exception_ptr failure) {
    if (failure)
      log::relay()->error("the listener failed");
  });
  log::relay()->info("listening on {}://{}:{} (L2 {}, LULD {}){}", shared.tls ? "wss" : "ws",
                     url_host(shared.options.address), shared.port, kL2Path, kLuldPath,
                     shared.options.api_key ? ", API key required" : "");
  if (shared.quic)
    log::relay()->info("listening on {} (L2 over QUIC, {} delivery)", url(Endpoint::quic),
                       shared.options.quic_delivery == Delivery::stream ? "stream" : "datagram");
  return shared.port;
}

void RelayServer::stop() {
  std::vector<std::weak_ptr<SessionControl>> sessions;
  {
    std::lock_guard lock(shared_->mutex);
    // Makes repeated calls harmless, such as an explicit stop() followed by the destructor's.
    if (shared_->stopped)
      return;
    shared_->stopped = true;
    // session_started() tests `stopped` under this same mutex, so a session is either in the list
    // taken here or refused. Swapping the list out lets abort() run without the lock, which
    // session_ended() also takes.
    sessions.swap(shared_->sessions);
  }
  // The close is posted rather than made here because the caller may be on another thread; the
  // captured pointer keeps the acceptor alive until the handler has run.
  if (shared_->acceptor)
    asio::post(shared_->acceptor->get_executor(), [shared = shared_] {
      boost::system::error_code ignored;
      shared->acceptor->close(ignored);
    });
  if (shared_->quic)
    shared_->quic->stop();
  // A session that is already destroyed no longer locks and is skipped.
  for (auto& weak : sessions)
    if (auto session = weak.lock())
      session->abort();
}

std::uint16_t RelayServer::port() const {
  return shared_->port;
}

std::string RelayServer::url(Endpoint endpoint) const {
  // Before the QUIC endpoint exists this gives the configured port, which may be 0.
  if (endpoint == Endpoint::quic)
    return fmt::format("quic://{}:{}", url_host(shared_->options.address),
                       shared_->quic ? shared_->quic->port() : shared_->options.quic_port);
  return fmt::format("{}://{}:{}{}", shared_->tls ? "wss" : "ws",
                     url_host(shared_->options.address), shared_->port,
                     endpoint == Endpoint::l2 ? kL2Path : kLuldPath);
}

std::optional<std::uint16_t> RelayServer::quic_port() const {
  if (!shared_->quic)
    return std::nullopt;
  return shared_->quic->port();
}

RelayObservation RelayServer::observe() const {
  // The result is a copy made under the lock, so the caller can read it while connections go on
  // changing the original.
  std::lock_guard lock(shared_->mutex);
  return shared_->observation;
}

bool RelayServer::wait_until(const std::function<bool(const RelayObservation&)>& predicate,
                             std::chrono::milliseconds timeout) const {
  std::unique_lock lock(shared_->mutex);
  // The predicate is tested before the first sleep, so a condition that already holds returns at
  // once, then again after each wake-up. It runs with the mutex held and must not call observe()
  // or another wait, which would lock it a second time.
  return shared_->changed.wait_for(lock, timeout, [&] { return predicate(shared_->observation); });
}

bool RelayServer::wait_for_upgrades(std::size_t count, std::chrono::milliseconds timeout,
                                    Endpoint endpoint) const {
  return wait_until(
      [&](const RelayObservation& seen) {
        // Recounted from the records on each wake-up; connections that have since ended still
        // count as long as their record says upgraded.
        std::size_t upgraded = 0;
        for (const auto& record : seen.connections(endpoint))
          upgraded += record.upgraded ? 1 : 0;
        return upgraded >= count;
      },
      timeout);
}

bool RelayServer::wait_for_text_count(std::size_t count, std::chrono::milliseconds timeout,
                                      Endpoint endpoint) const {
  return wait_until(
      [&](const RelayObservation& seen) {
        // Sums over connections: two texts on one and one on another satisfy a count of 3.
        std::size_t texts = 0;
        for (const auto& record : seen.connections(endpoint))
          texts += record.texts.size();
        return texts >= count;
      },
      timeout);
}

bool RelayServer::wait_for_messages_sent(std::uint64_t count,
                                         std::chrono::milliseconds timeout) const {
  return wait_until([&](const RelayObservation& seen) { return seen.l2_messages_sent >= count; },
                    timeout);
}

bool RelayServer::wait_stopped(std::chrono::milliseconds timeout) const {
  // Waits directly instead of through wait_until(), whose predicate sees only the observation and
  // not these flags.
  std::unique_lock lock(shared_->mutex);
  return shared_->changed.wait_for(lock, timeout, [&] {
    return shared_->stopped && !shared_->accepting && !shared_->quic_receiving &&
           shared_->live_sessions == 0;
  });
}

BackgroundRelay::BackgroundRelay(RelayOptions options)
    : server_(std::make_unique<RelayServer>(io_.get_executor(), std::move(options))) {}

BackgroundRelay::~BackgroundRelay() {
  server_->stop();
  // Without a thread nothing runs the io_context, so no connection could end and waiting would
  // only use up the timeout.
  if (thread_.joinable()) {
    // Connections end within moments of stop(); the io_context is stopped
    // regardless, so a stuck connection cannot hang the caller.
    (void)server_->wait_stopped(std::chrono::seconds(5));
    io_.stop();
    thread_.join();
  }
}

Result<std::uint16_t> BackgroundRelay::start() {
  // The server starts first, so the accept loop is already queued when run() begins; an io_context
  // without work would return at once.
  auto port = server_->start();
  if (port)
    thread_ = std::thread([this] { io_.run(); });
  return port;
}

}  // namespace depthpane::relay

#include "ws_client/ws_connection.hpp"

#include <fmt/format.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <array>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket/stream.hpp>
#include <random>

#include "ws_client/endpoint.hpp"
#include "ws_client/read_ahead_stream.hpp"

namespace depthpane::ws_client {

namespace asio = boost::asio;
namespace ssl = asio::ssl;
namespace websocket = boost::beast::websocket;
using boost::system::error_code;
using tcp = asio::ip::tcp;
using namespace asio::experimental::awaitable_operators;

namespace {

// The WebSocket layer's own default, stated so that the scanner agrees with it.
constexpr std::uint64_t kMaxMessageBytes = 16 * 1024 * 1024;

constexpr auto kAsTuple = asio::as_tuple(asio::use_awaitable);

std::span<const std::byte> bytes_of(const boost::beast::flat_buffer& buffer) {
  const auto data = buffer.data();
  return {static_cast<const std::byte*>(data.data()), data.size()};
}

// OpenSSL's reason for a failed handshake, with the certificate check's own
// verdict when that is what failed.
std::string tls_error_text(SSL* ssl, const error_code& ec) {
  const long verdict = SSL_get_verify_result(ssl);
  if (verdict != X509_V_OK)
    return fmt::format("{}: {}", ec.message(), X509_verify_cert_error_string(verdict));
  return ec.message();
}

}  // namespace

struct WsConnection::Impl {
  explicit Impl(const asio::any_io_executor& executor)
      : resolver(executor), ws(executor, kMaxMessageBytes) {
    ws.read_message_max(kMaxMessageBytes);
  }

  // The server must prove to be `host`, signed by a root the system trusts.
  Result<void> prepare_tls(const std::string& host) {
    tls_context.emplace(ssl::context::tls_client);
    error_code ec;
    tls_context->set_default_verify_paths(ec);
    if (ec)
      return Error{"cannot load the trusted root certificates: " + ec.message()};
    tls_context->set_verify_mode(ssl::verify_peer);
    SSL* ssl = ws.next_layer().use_tls(*tls_context).native_handle();
    error_code not_an_address;
    asio::ip::make_address(host, not_an_address);
    bool pinned = false;
    if (!not_an_address) {
      pinned = X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl), host.c_str()) == 1;
    } else {
      pinned =
          SSL_set_tlsext_host_name(ssl, host.c_str()) == 1 && SSL_set1_host(ssl, host.c_str()) == 1;
    }
    if (!pinned)
      return Error{"cannot set up the host name check"};
    return {};
  }

  tcp::resolver resolver;
  std::optional<ssl::context> tls_context;  // outlives the TLS stream in `ws`
  websocket::stream<ReadAheadStream> ws;
  boost::beast::flat_buffer message;
};

WsConnection::WsConnection(const asio::any_io_executor& executor)
    : impl_(std::make_unique<Impl>(executor)) {}

WsConnection::~WsConnection() = default;

asio::awaitable<Result<void>> WsConnection::open(std::string_view url) {
  auto parsed = parse_endpoint(url);
  if (!parsed)
    co_return Error{parsed.error()};
  const Endpoint& endpoint = *parsed;
  Impl& impl = *impl_;
  ReadAheadStream& stream = impl.ws.next_layer();

  auto [resolve_error, addresses] =
      co_await impl.resolver.async_resolve(endpoint.host, endpoint.port, kAsTuple);
  if (resolve_error)
    co_return Error{resolve_error.message()};
  auto [connect_error, peer] = co_await asio::async_connect(stream.socket(), addresses, kAsTuple);
  if (connect_error)
    co_return Error{connect_error.message()};
  error_code ignored;
  stream.socket().set_option(tcp::no_delay(true), ignored);

  if (endpoint.tls) {
    if (auto prepared = impl.prepare_tls(endpoint.host); !prepared)
      co_return prepared;
    auto [handshake_error] =
        co_await stream.tls().async_handshake(ssl::stream_base::client, kAsTuple);
    if (handshake_error)
      co_return Error{tls_error_text(stream.tls().native_handle(), handshake_error)};
  }

  websocket::response_type response;
  auto [upgrade_error] =
      co_await impl.ws.async_handshake(response, endpoint.host_header, endpoint.target, kAsTuple);
  if (upgrade_error == websocket::error::upgrade_declined)
    co_return Error{fmt::format("HTTP error: {} {}", response.result_int(),
                                std::string_view(response.reason()))};
  if (upgrade_error)
    co_return Error{upgrade_error.message()};
  impl.ws.text(true);
  co_return Result<void>{};
}

asio::awaitable<Result<void>> WsConnection::send_text(std::string_view text) {
  auto [ec, written] =
      co_await impl_->ws.async_write(asio::buffer(text.data(), text.size()), kAsTuple);
  if (ec)
    co_return Error{ec.message()};
  co_return Result<void>{};
}

std::optional<WsFrame> WsConnection::read_ready_frame() {
  Impl& impl = *impl_;
  FrameScanner& scanner = impl.ws.next_layer().scanner();
  if (!scanner.next_is_complete_binary())
    return std::nullopt;
  impl.message.clear();
  error_code ec;
  impl.ws.read(impl.message, ec);
  scanner.message_read();
  if (ec)
    return WsFrame{WsFrame::Kind::error, {}, ec.message()};
  return WsFrame{WsFrame::Kind::binary, bytes_of(impl.message), {}};
}

asio::awaitable<WsFrame> WsConnection::read_frame() {
  Impl& impl = *impl_;
  impl.message.clear();
  auto [ec, size] = co_await impl.ws.async_read(impl.message, kAsTuple);
  if (ec == websocket::error::closed || ec == asio::error::eof)
    co_return WsFrame{WsFrame::Kind::end_of_stream, {}, {}};
  if (ec)
    co_return WsFrame{WsFrame::Kind::error, {}, ec.message()};
  impl.ws.next_layer().scanner().message_read();
  const auto kind = impl.ws.got_text() ? WsFrame::Kind::text : WsFrame::Kind::binary;
  co_return WsFrame{kind, bytes_of(impl.message), {}};
}

std::size_t WsConnection::bytes_waiting() {
  error_code ec;
  const std::size_t waiting = impl_->ws.next_layer().socket().available(ec);
  return ec ? 0 : waiting;
}

asio::awaitable<void> WsConnection::gather(std::chrono::steady_clock::time_point until) {
  auto& socket = impl_->ws.next_layer().socket();
  asio::steady_timer timer(socket.get_executor(), until);
  // Below its low watermark the system does not report the socket readable,
  // so a trickle of small messages wakes nothing until the time is up.
  error_code ec;
  socket.set_option(
      asio::socket_base::receive_low_watermark(static_cast<int>(ReadAheadStream::kChunkBytes)), ec);
  if (ec) {
    co_await timer.async_wait(kAsTuple);
    co_return;
  }
  co_await (socket.async_wait(tcp::socket::wait_read, kAsTuple) || timer.async_wait(kAsTuple));
  socket.set_option(asio::socket_base::receive_low_watermark(1), ec);
}

asio::awaitable<void> WsConnection::send_close() {
  // Written under the WebSocket layer: its own close waits for the peer's
  // answer, without any bound, before it lets go.
  const std::uint32_t mask = std::random_device{}();
  const std::array<std::uint8_t, 6> frame{0x88,  // final close frame
                                          0x80,  // masked, no payload: no status code
                                          static_cast<std::uint8_t>(mask >> 24),
                                          static_cast<std::uint8_t>(mask >> 16),
                                          static_cast<std::uint8_t>(mask >> 8),
                                          static_cast<std::uint8_t>(mask)};
  co_await asio::async_write(impl_->ws.next_layer(), asio::buffer(frame), kAsTuple);
}

void WsConnection::interrupt() {
  // A cancel alone is lost when the operation it should end has just
  // completed and its handler is still queued: the read taken up next would
  // wait for the peer, however long it stays quiet. Shutting the receiving
  // side stays in force: every read from now on ends at once. Writes, the
  // close frame among them, still go out.
  auto& socket = impl_->ws.next_layer().socket();
  error_code ignored;
  socket.shutdown(tcp::socket::shutdown_receive, ignored);
  socket.cancel(ignored);
}

void WsConnection::abort() {
  impl_->resolver.cancel();
  impl_->ws.next_layer().close();
}

}  // namespace depthpane::ws_client

/*
 * Turns Beast's asynchronous WebSocket calls into blocking ones. The send, read and close methods,
 * and the handshake in connect, pass a starter to run, which drives the client's own io_context on
 * the calling thread until the handler fires or time is up. Calls therefore go one at a time,
 * after a successful connect.
 */
#include "ws_test_client.hpp"

#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket/error.hpp>

namespace depthpane::relay::testing {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using error_code = boost::system::error_code;

// The stream refers to io_, which the class declares first, so it is constructed before the stream
// and destroyed after it.
WsTestClient::WsTestClient() : ws_(io_) {}

// Drops the TCP connection without a closing handshake; a test that wants one calls close first.
WsTestClient::~WsTestClient() {
  error_code ignored;
  beast::get_lowest_layer(ws_).close(ignored);
}

// Runs one operation to its end. The handler stores its error code and ignores further arguments
// such as a byte count.
template <class Start>
error_code WsTestClient::run(Start&& start, std::chrono::milliseconds timeout) {
  std::optional<error_code> result;
  // A context that ran out of work in the previous call stays stopped, and run_for would return at
  // once without this.
  io_.restart();
  start([&](error_code ec, auto&&...) { result = ec; });
  io_.run_for(timeout);
  if (result)
    return *result;
  // The pending handler refers to result here and to buffers in the caller's frame. Cancelling and
  // then running until no work is left makes it finish before those go away.
  error_code ignored;
  beast::get_lowest_layer(ws_).cancel(ignored);
  io_.restart();
  io_.run();
  return asio::error::timed_out;
}

error_code WsTestClient::connect(std::uint16_t port, const std::string& target,
                                 std::chrono::milliseconds timeout) {
  error_code ec;
  beast::get_lowest_layer(ws_).connect({asio::ip::make_address_v4("127.0.0.1"), port}, ec);
  if (ec)
    return ec;
  websocket::response_type response;
  ec = run(
      [&](auto handler) {
        ws_.async_handshake(response, "127.0.0.1:" + std::to_string(port), target, handler);
      },
      timeout);
  // The response holds a usable status when the server answered with something other than an
  // upgrade; other errors leave refused_status_ as it was.
  if (ec == websocket::error::upgrade_declined)
    refused_status_ = response.result_int();
  return ec;
}

error_code WsTestClient::send_text(std::string_view text) {
  ws_.text(true);
  return run([&](auto handler) { ws_.async_write(asio::buffer(text), handler); }, 5s);
}

error_code WsTestClient::send_binary(std::string_view bytes) {
  ws_.binary(true);
  return run([&](auto handler) { ws_.async_write(asio::buffer(bytes), handler); }, 5s);
}

error_code WsTestClient::send_text_fragment(std::string_view text, bool last) {
  ws_.text(true);
  // last becomes the final-frame flag. Beast sends the calls after the first as continuation
  // frames until one has it set.
  return run([&](auto handler) { ws_.async_write_some(last, asio::buffer(text), handler); }, 5s);
}

error_code WsTestClient::read(Frame& frame, std::chrono::milliseconds timeout) {
  beast::flat_buffer buffer;
  const error_code ec = run([&](auto handler) { ws_.async_read(buffer, handler); }, timeout);
  // On failure the caller's frame keeps its old contents.
  if (!ec) {
    frame.binary = ws_.got_binary();
    frame.data = beast::buffers_to_string(buffer.data());
  }
  return ec;
}

error_code WsTestClient::read_text(std::string& text, std::chrono::milliseconds timeout) {
  // One deadline spans the whole loop, so a stream of dropped binary messages cannot extend the
  // wait.
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    Frame frame;
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    // The remaining time may have reached zero or below; at least one millisecond is still given
    // to the read.
    if (const auto ec = read(frame, std::max(left, std::chrono::milliseconds(1))))
      return ec;
    if (!frame.binary) {
      text = std::move(frame.data);
      return {};
    }
  }
}

error_code WsTestClient::read_binary(std::string& bytes, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    Frame frame;
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (const auto ec = read(frame, std::max(left, std::chrono::milliseconds(1))))
      return ec;
    // The mirror of read_text, with the same shared deadline.
    if (frame.binary) {
      bytes = std::move(frame.data);
      return {};
    }
  }
}

std::optional<std::uint16_t> WsTestClient::close_code() const {
  const auto& reason = ws_.reason();
  if (reason.code == websocket::close_code::none)
    return std::nullopt;
  return static_cast<std::uint16_t>(reason.code);
}

error_code WsTestClient::close() {
  // Beast sends the close frame and then waits for the peer's, discarding messages that arrive
  // before it.
  return run([&](auto handler) { ws_.async_close(websocket::close_code::normal, handler); }, 5s);
}

}  // namespace depthpane::relay::testing

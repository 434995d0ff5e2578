#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "runtime/result.hpp"

namespace depthpane::ws_client {

// One message received on a WebSocket connection.
struct WsFrame {
  enum class Kind {
    binary,
    text,
    end_of_stream,  // a close frame, or the peer ended the connection
    error,          // the connection failed while receiving
  };
  Kind kind = Kind::end_of_stream;
  // The message of a binary or text frame; valid until the next read.
  std::span<const std::byte> payload;
  std::string error;

  std::string_view text() const {
    return {reinterpret_cast<const char*>(payload.data()), payload.size()};
  }
};

// A client WebSocket connection (ws or wss) over Boost.Beast. Not thread-safe:
// every call, and the executor given to it, must be on one strand.
class WsConnection {
 public:
  explicit WsConnection(const boost::asio::any_io_executor& executor);
  ~WsConnection();
  WsConnection(const WsConnection&) = delete;
  WsConnection& operator=(const WsConnection&) = delete;

  // TCP, then TLS for wss (the server verified against the system's trusted
  // roots and the URL's host name), then the WebSocket upgrade.
  boost::asio::awaitable<Result<void>> open(std::string_view url);

  boost::asio::awaitable<Result<void>> send_text(std::string_view text);

  // A binary message that has already arrived in full, read without waiting;
  // none when the next message is not one of those or has not arrived yet.
  std::optional<WsFrame> read_ready_frame();
  // The next message, waiting as long as it takes. WebSocket pings are
  // answered with the same payload while this waits.
  boost::asio::awaitable<WsFrame> read_frame();
  // Bytes received by the system and not read yet (what TLS holds decrypted
  // is not counted).
  std::size_t bytes_waiting();
  // Waits until a read's worth has been received, the peer has closed, or
  // `until` has come, whichever is first; what comes in smaller pieces
  // meanwhile wakes nobody. interrupt() ends it too.
  boost::asio::awaitable<void> gather(std::chrono::steady_clock::time_point until);

  // Sends a close frame without status code and does not wait for the
  // peer's answer; failures are ignored. The connection is unusable after.
  boost::asio::awaitable<void> send_close();

  // Makes a pending read or write end at once with an error, and every later
  // read; the connection stays open so that a close frame can still go out.
  void interrupt();
  // Ends everything, including an attempt to open, at once.
  void abort();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace depthpane::ws_client

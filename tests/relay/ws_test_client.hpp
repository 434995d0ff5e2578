#pragma once

// A small blocking WebSocket client for the relay's tests, built on Beast so
// that the relay is checked against an independent implementation. Every
// operation has a deadline; a missed deadline reports timed_out.

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/websocket/stream.hpp>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace depthpane::relay::testing {

using namespace std::chrono_literals;

struct Frame {
  bool binary = false;
  std::string data;
};

class WsTestClient {
 public:
  WsTestClient();
  ~WsTestClient();

  // TCP connect to 127.0.0.1:port and the upgrade for `target`. A refused
  // upgrade reports its HTTP status in refused_status.
  boost::system::error_code connect(std::uint16_t port, const std::string& target,
                                    std::chrono::milliseconds timeout = 5s);
  unsigned refused_status() const { return refused_status_; }

  boost::system::error_code send_text(std::string_view text);
  boost::system::error_code send_binary(std::string_view bytes);
  // One frame of a fragmented text message.
  boost::system::error_code send_text_fragment(std::string_view text, bool last);

  boost::system::error_code read(Frame& frame, std::chrono::milliseconds timeout = 5s);
  // Reads until a text frame arrives (binary frames are dropped).
  boost::system::error_code read_text(std::string& text, std::chrono::milliseconds timeout = 5s);
  // Reads until a binary frame arrives (text frames are dropped).
  boost::system::error_code read_binary(std::string& bytes, std::chrono::milliseconds timeout = 5s);
  // The status code of the close frame the relay sent, once a read failed with closed.
  std::optional<std::uint16_t> close_code() const;

  boost::system::error_code close();

 private:
  template <class Start>
  boost::system::error_code run(Start&& start, std::chrono::milliseconds timeout);

  boost::asio::io_context io_;
  boost::beast::websocket::stream<boost::asio::ip::tcp::socket> ws_;
  unsigned refused_status_ = 0;
};

}  // namespace depthpane::relay::testing

#pragma once

// The layer under the WebSocket stream of WsConnection: a TCP socket,
// optionally with TLS, read in large chunks into a buffer of its own. Every
// received byte passes a FrameScanner, which tells when the next message has
// arrived in full; such a message is then read synchronously from memory, so
// that a burst of small frames costs one wake-up instead of one per frame.
// Included by ws_connection.cpp only.

#include <boost/asio/append.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/compose.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/beast/core/role.hpp>
#include <boost/system/system_error.hpp>
#include <cstddef>
#include <optional>
#include <span>
#include <vector>

#include "ws_client/frame_scanner.hpp"

namespace depthpane::ws_client {

class ReadAheadStream {
 public:
  using executor_type = boost::asio::any_io_executor;
  using Socket = boost::asio::ip::tcp::socket;
  using TlsStream = boost::asio::ssl::stream<Socket&>;
  using error_code = boost::system::error_code;

  // Large enough for a few hundred small frames per wake-up.
  static constexpr std::size_t kChunkBytes = 64 * 1024;

  ReadAheadStream(const executor_type& executor, std::uint64_t max_message_bytes)
      : socket_(executor), buffer_(kChunkBytes), scanner_(max_message_bytes) {}

  executor_type get_executor() noexcept { return socket_.get_executor(); }
  Socket& socket() { return socket_; }
  // Puts TLS between the socket and the WebSocket layer, before any byte moved.
  TlsStream& use_tls(boost::asio::ssl::context& context) { return tls_.emplace(socket_, context); }
  TlsStream& tls() { return *tls_; }
  FrameScanner& scanner() { return scanner_; }

  void close() {
    error_code ignored;
    socket_.close(ignored);
  }

  template <class MutableBuffers, class Token>
  auto async_read_some(const MutableBuffers& buffers, Token&& token) {
    return boost::asio::async_compose<Token, void(error_code, std::size_t)>(
        ReadOp<MutableBuffers>{*this, buffers}, token, socket_);
  }

  // Serves only what is already in memory: the WebSocket layer reads
  // synchronously only when the scanner vouched for a complete message.
  template <class MutableBuffers>
  std::size_t read_some(const MutableBuffers& buffers, error_code& ec) {
    if (buffered() == 0) {
      ec = boost::asio::error::would_block;
      return 0;
    }
    ec = {};
    return take(buffers);
  }
  template <class MutableBuffers>
  std::size_t read_some(const MutableBuffers& buffers) {
    error_code ec;
    const std::size_t n = read_some(buffers, ec);
    if (ec)
      throw boost::system::system_error(ec);
    return n;
  }

  template <class ConstBuffers, class Token>
  auto async_write_some(const ConstBuffers& buffers, Token&& token) {
    return boost::asio::async_initiate<Token, void(error_code, std::size_t)>(
        [this](auto handler, const ConstBuffers& data) {
          if (tls_)
            tls_->async_write_some(data, std::move(handler));
          else
            socket_.async_write_some(data, std::move(handler));
        },
        token, buffers);
  }
  template <class ConstBuffers>
  std::size_t write_some(const ConstBuffers& buffers, error_code& ec) {
    return tls_ ? tls_->write_some(buffers, ec) : socket_.write_some(buffers, ec);
  }
  template <class ConstBuffers>
  std::size_t write_some(const ConstBuffers& buffers) {
    return tls_ ? tls_->write_some(buffers) : socket_.write_some(buffers);
  }

  // The connection is dropped at once when the WebSocket layer is done with
  // it; nothing waits for the peer.
  friend void teardown(boost::beast::role_type, ReadAheadStream& stream, error_code& ec) {
    stream.close();
    ec = {};
  }
  template <class Handler>
  friend void async_teardown(boost::beast::role_type, ReadAheadStream& stream, Handler&& handler) {
    stream.close();
    boost::asio::post(stream.get_executor(),
                      boost::asio::append(std::forward<Handler>(handler), error_code{}));
  }
  friend void beast_close_socket(ReadAheadStream& stream) { stream.close(); }

 private:
  template <class MutableBuffers>
  struct ReadOp {
    ReadAheadStream& stream;
    MutableBuffers buffers;
    enum class State { start, serve, fill } state = State::start;

    template <class Self>
    void operator()(Self& self, error_code ec = {}, std::size_t bytes = 0) {
      switch (state) {
        case State::start:
          if (stream.buffered() > 0 || boost::asio::buffer_size(buffers) == 0) {
            // Ready at once, but a completion must not run inside its initiation.
            state = State::serve;
            boost::asio::post(std::move(self));
            return;
          }
          state = State::fill;
          stream.lower_read_some(std::move(self));
          return;
        case State::serve:
          self.complete(error_code{}, stream.take(buffers));
          return;
        case State::fill:
          if (ec) {
            self.complete(ec, 0);
            return;
          }
          stream.received(bytes);
          self.complete(error_code{}, stream.take(buffers));
          return;
      }
    }
  };

  template <class Handler>
  void lower_read_some(Handler&& handler) {
    auto space = boost::asio::buffer(buffer_);
    if (tls_)
      tls_->async_read_some(space, std::forward<Handler>(handler));
    else
      socket_.async_read_some(space, std::forward<Handler>(handler));
  }

  std::size_t buffered() const { return end_ - begin_; }

  void received(std::size_t bytes) {
    begin_ = 0;
    end_ = bytes;
    scanner_.feed(std::span<const std::byte>(buffer_.data(), bytes));
  }

  template <class MutableBuffers>
  std::size_t take(const MutableBuffers& buffers) {
    const std::size_t n =
        boost::asio::buffer_copy(buffers, boost::asio::buffer(buffer_.data() + begin_, buffered()));
    begin_ += n;
    return n;
  }

  Socket socket_;
  std::optional<TlsStream> tls_;
  std::vector<std::byte> buffer_;
  std::size_t begin_ = 0;
  std::size_t end_ = 0;
  FrameScanner scanner_;
};

}  // namespace depthpane::ws_client

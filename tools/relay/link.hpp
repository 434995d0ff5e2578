#pragma once

// The transport of one connection as the driver (driver.hpp) sees it: the
// WebSocket session and the QUIC session each implement it, so that both
// endpoints run the same scripts, market and firehose. Internal to the relay.
// Every call happens on the connection's strand.

#include <boost/asio/awaitable.hpp>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include "relay/scenario.hpp"

namespace depthpane::relay {

// Appends one encoded L2 message to the string it is given. A non-owning
// reference to a callable, so that the firehose pays no allocation per message.
class Encoder {
 public:
  // Valid for as long as `encode` lives: pass it straight to the call.
  template <class F>
  requires(!std::is_same_v<std::decay_t<F>, Encoder>)
      Encoder(F&& encode)  // implicit, so that a lambda can be passed as it is
      : object_(const_cast<void*>(static_cast<const void*>(std::addressof(encode)))),
        call_([](void* object, std::string& out) {
          (*static_cast<std::remove_reference_t<F>*>(object))(out);
        }) {}

  void operator()(std::string& out) const { call_(object_, out); }

 private:
  void* object_;
  void (*call_)(void*, std::string&);
};

class Link {
 public:
  virtual ~Link() = default;

  // Lets the client in once: the WebSocket upgrade's 101, or the QUIC auth
  // line's "ok" answer. Steps that need the connection imply it.
  virtual void accept() = 0;
  virtual bool accepted() const = 0;
  // The `reject` step, before acceptance: refuses the client and ends.
  virtual boost::asio::awaitable<void> refuse(unsigned status) = 0;
  // The `reset` step: ends the connection abruptly.
  virtual void reset() = 0;
  // The `close` step, and the end of a `close_after` count: an orderly close
  // behind whatever is queued (before acceptance: ends without an answer).
  virtual void close(std::optional<std::uint16_t> code) = 0;
  // The `silent` step before acceptance: never answers, until the peer leaves.
  virtual boost::asio::awaitable<void> stay_unanswered() = 0;
  // A step that only this transport knows (scenario.hpp says which); for
  // those that queue something, the driver has accepted the connection and
  // waited for room first.
  virtual boost::asio::awaitable<void> perform(const Step& step) = 0;

  // True once nothing more may be sent: closed, reset, refused, peer gone.
  virtual bool finished() const = 0;

  // Queues one L2 message; nothing goes out before flush().
  virtual void send_binary(Encoder encode) = 0;
  // Queues a text message (Status, Ping); transports without text messages
  // drop it.
  virtual void send_text(std::string_view text) = 0;
  // Hands what is queued to the writer.
  virtual void flush() = 0;
  // Bytes queued and not yet handed to the network.
  virtual std::size_t queued_bytes() const = 0;
  // True when everything queued has been handed to the network.
  virtual bool drained() const = 0;
  // Write operations (WebSocket) or packets (QUIC) so far, for the firehose's log line.
  virtual std::uint64_t writes() const = 0;
};

}  // namespace depthpane::relay

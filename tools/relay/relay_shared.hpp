#pragma once

// State shared by the relay's listeners and their sessions: the options, the
// observation tests read, and the sessions that stop() ends. Internal to the
// relay.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "relay/relay_observation.hpp"
#include "relay/relay_options.hpp"
#include "relay/scenario.hpp"

namespace depthpane::relay {

// A running session as the listener sees it, so that stop() can end it.
class SessionControl {
 public:
  virtual ~SessionControl() = default;
  // Thread-safe: closes the connection from the session's own strand.
  virtual void abort() = 0;
};

class QuicEndpoint;

struct RelayShared {
  RelayShared(boost::asio::any_io_executor executor, RelayOptions options);

  const RelayOptions options;
  boost::asio::any_io_executor executor;
  std::optional<boost::asio::ssl::context> tls;
  std::optional<boost::asio::ip::tcp::acceptor> acceptor;
  std::uint16_t port = 0;
  std::shared_ptr<QuicEndpoint> quic;

  mutable std::mutex mutex;
  mutable std::condition_variable changed;
  RelayObservation observation;
  std::vector<std::weak_ptr<SessionControl>> sessions;
  std::size_t live_sessions = 0;
  bool accepting = false;
  bool quic_receiving = false;
  bool stopped = false;

  // Gives the connection its number on the endpoint and records it.
  std::size_t add_connection(Endpoint endpoint, std::string target);

  // Changes the record of one connection under the lock and wakes waiters.
  template <class Change>
  void update(Endpoint endpoint, std::size_t index, Change&& change) {
    {
      std::lock_guard lock(mutex);
      change(records(endpoint)[index], observation);
    }
    changed.notify_all();
  }
  std::vector<ConnectionRecord>& records(Endpoint endpoint);

  void count_key_rejection();
  // A session started (false: the relay is stopping, end it at once) or ended.
  bool session_started(std::weak_ptr<SessionControl> session);
  void session_ended();
};

// Runs a started session's coroutine on its strand; when it ends, logs what
// it threw as "<what> failed: ..." and counts the session ended. `what` is a
// literal: it is kept until then.
void run_session(std::shared_ptr<RelayShared> shared, const boost::asio::any_io_executor& strand,
                 boost::asio::awaitable<void> run, std::string_view what);

// Writes into the record of one connection; does nothing until the
// connection has its number.
class ConnectionRecorder {
 public:
  ConnectionRecorder() = default;
  ConnectionRecorder(std::shared_ptr<RelayShared> shared, Endpoint endpoint, std::size_t index)
      : shared_(std::move(shared)), endpoint_(endpoint), index_(index) {}

  template <class Change>
  void operator()(Change&& change) const {
    if (shared_)
      shared_->update(endpoint_, index_, std::forward<Change>(change));
  }

  bool numbered() const { return shared_ != nullptr; }
  Endpoint endpoint() const { return endpoint_; }
  std::size_t index() const { return index_; }

 private:
  std::shared_ptr<RelayShared> shared_;
  Endpoint endpoint_ = Endpoint::l2;
  std::size_t index_ = 0;
};

// "L2", "LULD" or "QUIC", for log lines.
std::string_view endpoint_label(Endpoint endpoint);

// For log lines: what a client sent, escaped and cut short.
std::string escaped(std::string_view text);

}  // namespace depthpane::relay

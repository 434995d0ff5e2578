#pragma once

// State shared by the listener and its sessions. Internal to the relay.

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "relay/relay_server.hpp"

namespace depthpane::relay {

// A running session as the listener sees it, so that stop() can end it.
class SessionControl {
 public:
  virtual ~SessionControl() = default;
  // Thread-safe: closes the connection from the session's own strand.
  virtual void abort() = 0;
};

struct RelayServer::Shared {
  Shared(boost::asio::any_io_executor executor, RelayOptions options);

  const RelayOptions options;
  boost::asio::any_io_executor executor;
  std::optional<boost::asio::ssl::context> tls;
  std::optional<boost::asio::ip::tcp::acceptor> acceptor;
  std::uint16_t port = 0;

  mutable std::mutex mutex;
  mutable std::condition_variable changed;
  RelayObservation observation;
  std::vector<std::weak_ptr<SessionControl>> sessions;
  std::size_t live_sessions = 0;
  bool accepting = false;
  bool stopped = false;

  // Gives the connection its number on the endpoint and records it.
  std::size_t add_connection(Endpoint endpoint, std::string target);

  // Changes the record of one connection under the lock and wakes waiters.
  template <class Change>
  void update(Endpoint endpoint, std::size_t index, Change&& change) {
    {
      std::lock_guard lock(mutex);
      auto& records = endpoint == Endpoint::l2 ? observation.l2 : observation.luld;
      change(records[index], observation);
    }
    changed.notify_all();
  }

  void count_key_rejection();
  // A session started (false: the relay is stopping, end it at once) or ended.
  bool session_started(std::weak_ptr<SessionControl> session);
  void session_ended();
};

// Starts serving one accepted connection.
void spawn_session(std::shared_ptr<RelayServer::Shared> shared,
                   boost::asio::ip::tcp::socket socket);

}  // namespace depthpane::relay

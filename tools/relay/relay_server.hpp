#pragma once

// depthpane-relay in-process: a local market-data relay simulator for demos,
// integration tests and benchmarks.
//
// Endpoints (one listening port, plain ws or, with a certificate, wss):
//   /api/ws/l2    text frames in: {"action":"subscribe","symbol":"AAPL"} and
//                 {"action":"pong"}. Out: one MessagePack map per binary frame
//                 (seq, type and the kind's fields): a snapshot, contract_info and
//                 rt_volume after each subscribe, then depth, trade, rt_volume and
//                 now and then depth_status; text frames {"type":"Status",...} on
//                 subscribe and {"type":"Ping"} every ping_interval.
//   /api/ws/luld  text frames in: subscribe and pong. Out:
//                 {"type":"Luld","data":{"symbol","limit_up","limit_down","indicator"}}
//                 at once and every luld_interval, and {"type":"Ping"}.
// With an API key set, an upgrade request whose `api_key` query parameter is
// missing or differs is answered with HTTP 401. Unknown paths get 404, requests
// that are not WebSocket upgrades 426.
//
// QUIC (when quic_cert_file and quic_key_file are set; UDP, quic_port, ALPN
// velmora-l2): on a bidirectional stream the client sends
// {"action":"auth","api_key":"..."} and a line feed, the relay answers
// {"status":"ok"} (or refuses a wrong key), the client sends its subscribe
// line, and the L2 messages follow, each on a unidirectional stream of its
// own (4-byte big-endian length, then the message) or each as a datagram.
//
// The synthetic market of a symbol is a pure function of (seed, symbol): every
// connection that subscribes to it sees the same binary message sequence;
// only the timing and the text Pings vary.
//
// Typical test use (port 0, own thread):
//   depthpane::relay::BackgroundRelay relay({.port = 0, .messages_per_second = 2000});
//   auto port = relay.start();                       // Result<std::uint16_t>
//   ... connect a client to relay.server().url(Endpoint::l2) ...
//   ASSERT_TRUE(relay.server().wait_for_text_count(1, std::chrono::seconds(5)));
//   auto seen = relay.server().observe();            // seen.l2[0].texts[0] is the subscribe
//
// Scenario scripts: see scenario.hpp and SCENARIOS.md.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/io_context.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "relay/relay_observation.hpp"
#include "relay/relay_options.hpp"
#include "relay/scenario.hpp"
#include "runtime/result.hpp"

namespace depthpane::relay {

struct RelayShared;

class RelayServer {
 public:
  RelayServer(boost::asio::any_io_executor executor, RelayOptions options);
  ~RelayServer();  // stops
  RelayServer(const RelayServer&) = delete;
  RelayServer& operator=(const RelayServer&) = delete;

  // Loads the TLS material, checks the scenario, binds and starts accepting
  // (also on the QUIC endpoint when it is configured). Returns the bound
  // WebSocket port (the chosen one when options.port is 0).
  Result<std::uint16_t> start();
  // Closes the listener and every connection; thread-safe, returns at once.
  void stop();
  std::uint16_t port() const;
  // "ws://address:port/api/ws/l2" (wss with TLS), without any key; for
  // Endpoint::quic "quic://address:port".
  std::string url(Endpoint endpoint) const;
  // The bound QUIC port; none without the QUIC endpoint.
  std::optional<std::uint16_t> quic_port() const;

  // Observation for tests; thread-safe. Never call the blocking waits from a
  // thread that runs the relay's executor.
  RelayObservation observe() const;
  // Waits until the predicate (called under the relay's lock, keep it short)
  // holds; false when the timeout passes first.
  bool wait_until(const std::function<bool(const RelayObservation&)>& predicate,
                  std::chrono::milliseconds timeout) const;
  bool wait_for_upgrades(std::size_t count, std::chrono::milliseconds timeout,
                         Endpoint endpoint = Endpoint::l2) const;
  // Text messages received on all connections of the endpoint together.
  bool wait_for_text_count(std::size_t count, std::chrono::milliseconds timeout,
                           Endpoint endpoint = Endpoint::l2) const;
  bool wait_for_messages_sent(std::uint64_t count, std::chrono::milliseconds timeout) const;
  // After stop(): waits until the listener is closed and every connection ended.
  bool wait_stopped(std::chrono::milliseconds timeout) const;

 private:
  std::shared_ptr<RelayShared> shared_;
};

// A relay on its own thread and io_context, for tests and tools.
class BackgroundRelay {
 public:
  explicit BackgroundRelay(RelayOptions options);
  ~BackgroundRelay();  // stops the relay and joins the thread
  BackgroundRelay(const BackgroundRelay&) = delete;
  BackgroundRelay& operator=(const BackgroundRelay&) = delete;

  Result<std::uint16_t> start();
  RelayServer& server() { return *server_; }
  const RelayServer& server() const { return *server_; }

 private:
  boost::asio::io_context io_;
  std::unique_ptr<RelayServer> server_;
  std::thread thread_;
};

}  // namespace depthpane::relay

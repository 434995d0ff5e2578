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
#include <vector>

#include "relay/scenario.hpp"
#include "runtime/result.hpp"

namespace depthpane::relay {

inline constexpr std::string_view kL2Path = "/api/ws/l2";
inline constexpr std::string_view kLuldPath = "/api/ws/luld";

struct RelayOptions {
  std::string address = "127.0.0.1";
  std::uint16_t port = 30083;  // 0: any free port, see RelayServer::start
  std::optional<std::string> api_key{};
  std::optional<std::string> tls_cert_file{};  // PEM chain; with tls_key_file: wss
  std::optional<std::string> tls_key_file{};   // PEM private key
  std::uint64_t seed = 1;
  // L2 messages per second of the live market, per connection: a busy
  // stock's pace.
  double messages_per_second = 300.0;
  // Period of the {"type":"Ping"} text frames; zero sends none.
  std::chrono::milliseconds ping_interval{15000};
  // Period of the LULD band updates after the first one.
  std::chrono::milliseconds luld_interval{5000};
  std::optional<Scenario> scenario{};
  // When set, every unscripted L2 connection gets, after its subscribe, a
  // snapshot and then this many depth messages as fast as it reads them
  // (0: until it leaves); the connection then stays open and quiet.
  std::optional<std::uint64_t> firehose_count{};
  // Frames are gathered into writes of about this many bytes while a
  // firehose runs.
  std::size_t firehose_batch_bytes = 256 * 1024;
  // Client messages larger than this are read, dropped and logged.
  std::size_t max_client_message_bytes = 64 * 1024;
  // The QUIC endpoint runs when both files are given (PEM chain and key).
  std::optional<std::string> quic_cert_file{};
  std::optional<std::string> quic_key_file{};
  std::uint16_t quic_port = 4433;  // on `address`; 0: any free port
  Delivery quic_delivery = Delivery::stream;
  // The one ALPN protocol the QUIC endpoint speaks; empty: it takes part in
  // no ALPN negotiation at all.
  std::string quic_alpn = "velmora-l2";
  // Offered to QUIC clients; the shorter of the two sides' values applies.
  std::chrono::milliseconds quic_idle_timeout{60000};
};

// A QUIC connection close as received.
struct QuicClose {
  bool application = false;  // an application close (else a transport error)
  std::uint64_t code = 0;
  std::string reason;
  bool operator==(const QuicClose&) const = default;
};

// The transport parameters a QUIC client offered.
struct QuicClientSettings {
  std::chrono::milliseconds idle_timeout{0};
  std::uint64_t max_streams_uni = 0;
  std::uint64_t max_streams_bidi = 0;
  std::uint64_t max_stream_data_uni = 0;
  std::uint64_t max_stream_data_bidi_local = 0;
  std::uint64_t max_stream_data_bidi_remote = 0;
  std::uint64_t max_data = 0;
  std::uint64_t max_datagram_frame_size = 0;
  bool operator==(const QuicClientSettings&) const = default;
};

// What the relay saw of one connection that reached a known endpoint with an
// acceptable key.
struct ConnectionRecord {
  Endpoint endpoint = Endpoint::l2;
  std::size_t index = 0;                    // per endpoint, in arrival order
  std::string target;                       // the request target as received (path and query)
  bool upgraded = false;                    // 101 sent (QUIC: the auth line answered)
  std::optional<unsigned> rejected_status;  // a scripted refusal
  std::vector<std::string> texts;  // text messages from the client, in order (QUIC: the control
                                   // stream's lines without their line feed, the auth line first)
  std::size_t binary_messages_received = 0;
  std::vector<std::string> ws_pongs;                 // payloads of WebSocket pongs from the client
  std::optional<std::uint16_t> close_code_received;  // set when a close frame came
  bool close_received = false;
  // QUIC: the CONNECTION_CLOSE the client sent, and its transport parameters.
  std::optional<QuicClose> quic_close_received;
  std::optional<QuicClientSettings> quic_client_settings;
  std::uint64_t messages_sent = 0;   // binary frames sent (QUIC: datagrams and streams)
  std::uint64_t datagrams_sent = 0;  // QUIC
  std::uint64_t streams_sent = 0;    // QUIC
  std::uint64_t writes = 0;          // write operations on the connection after the upgrade
  bool ended = false;                // the connection is gone
};

struct RelayObservation {
  std::vector<ConnectionRecord> l2;
  std::vector<ConnectionRecord> luld;
  std::vector<ConnectionRecord> quic;
  std::size_t key_rejections = 0;  // upgrades refused with 401 for the API key
  std::uint64_t l2_messages_sent = 0;
  std::uint64_t firehose_messages_sent = 0;

  const std::vector<ConnectionRecord>& connections(Endpoint endpoint) const {
    switch (endpoint) {
      case Endpoint::l2:
        return l2;
      case Endpoint::luld:
        return luld;
      case Endpoint::quic:
        break;
    }
    return quic;
  }
};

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

  struct Shared;

 private:
  std::shared_ptr<Shared> shared_;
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

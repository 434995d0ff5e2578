#pragma once

// What a relay serves and how: addresses, keys, certificates, the market's
// pace, the scenario and the QUIC endpoint's settings.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "relay/scenario.hpp"

namespace depthpane::relay {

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

}  // namespace depthpane::relay

#pragma once

#include <array>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/udp.hpp>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>

#include "relay/relay_server.hpp"
#include "scripted_relay.hpp"

namespace depthpane::testing {

// The certificates with_test_ca.sh made for this test process: "trusted"
// (its CA is the system's root here) or "untrusted".
inline std::filesystem::path test_certs(const std::string& set) {
  const char* dir = std::getenv("DEPTHPANE_TEST_CERTS");
  if (!dir)
    throw std::runtime_error("DEPTHPANE_TEST_CERTS is not set: run the test under with_test_ca.sh");
  return std::filesystem::path(dir) / set;
}

// An in-process relay whose QUIC endpoint listens on a loopback port chosen
// at run time, serving `scenario` (scripts of QUIC connections; none: the
// live market).
class QuicRelay {
 public:
  explicit QuicRelay(relay::Scenario scenario, relay::RelayOptions options = {},
                     const std::string& cert_set = "trusted") {
    options.port = 0;
    options.quic_port = 0;
    options.quic_cert_file = (test_certs(cert_set) / "server.pem").string();
    options.quic_key_file = (test_certs(cert_set) / "server.key").string();
    options.scenario = std::move(scenario);
    relay_ = std::make_unique<relay::BackgroundRelay>(std::move(options));
    auto port = relay_->start();
    if (!port)
      throw std::runtime_error("relay did not start: " + port.error());
  }

  // `scenario` in the JSON-lines form of tools/relay/SCENARIOS.md.
  explicit QuicRelay(const std::string& scenario, relay::RelayOptions options = {},
                     const std::string& cert_set = "trusted")
      : QuicRelay(parse_scenario(scenario), std::move(options), cert_set) {}

  relay::RelayServer& server() { return relay_->server(); }
  std::uint16_t port() const { return *relay_->server().quic_port(); }
  std::string url() const { return relay_->server().url(relay::Endpoint::quic); }
  relay::ConnectionRecord connection(std::size_t index) {
    return relay_->server().observe().quic.at(index);
  }
  std::size_t connections() { return relay_->server().observe().quic.size(); }
  bool wait_connections(std::size_t count,
                        std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
    return relay_->server().wait_until(
        [&](const relay::RelayObservation& seen) { return seen.quic.size() >= count; }, timeout);
  }

 private:
  std::unique_ptr<relay::BackgroundRelay> relay_;
};

// A loopback UDP port that nothing listens on (bound once, then released).
inline std::uint16_t unused_udp_port() {
  boost::asio::io_context io;
  boost::asio::ip::udp::socket socket(io, {boost::asio::ip::make_address("127.0.0.1"), 0});
  return socket.local_endpoint().port();
}

// A loopback UDP port that takes packets and never answers.
class BlackHole {
 public:
  BlackHole() : socket_(io_, {boost::asio::ip::make_address("127.0.0.1"), 0}) {}
  std::uint16_t port() const { return socket_.local_endpoint().port(); }

  // True once a packet came within the timeout.
  bool wait_for_packet(std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
    std::array<char, 2048> buffer;
    boost::asio::ip::udp::endpoint from;
    bool got = false;
    socket_.async_receive_from(boost::asio::buffer(buffer), from,
                               [&](boost::system::error_code ec, std::size_t) { got = !ec; });
    io_.run_for(timeout);
    return got;
  }

 private:
  boost::asio::io_context io_;
  boost::asio::ip::udp::socket socket_;
};

}  // namespace depthpane::testing

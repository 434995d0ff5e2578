#pragma once

#include <fmt/format.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "relay/relay_server.hpp"

namespace depthpane::testing {

// `text` in the JSON-lines form of tools/relay/SCENARIOS.md (empty: a script
// of no steps); a script that does not parse fails the test that wrote it.
inline relay::Scenario parse_scenario(const std::string& text) {
  if (text.empty())
    return {};
  auto parsed = relay::Scenario::parse(text);
  if (!parsed)
    throw std::runtime_error("bad scenario: " + parsed.error());
  return std::move(*parsed);
}

// Scenario lines, one step (or connection line) each.
inline std::string script(const std::vector<std::string>& lines) {
  std::string out;
  for (const auto& line : lines)
    out += line + "\n";
  return out;
}

// One "send" step with a depth message; the price tells messages apart.
inline std::string depth_step(std::uint64_t seq, double price = 101.5) {
  return fmt::format(
      R"({{"send":{{"type":"depth","symbol":"AAPL","position":0,"operation":1,"side":"bid","price":{},"size":100,"exchange":"NSDQ","seq":{}}}}})",
      price, seq);
}

// An in-process relay on a port chosen at run time, running `scenario`
// (empty: the live market only).
class TestRelay {
 public:
  explicit TestRelay(const std::string& scenario, relay::RelayOptions options = {}) {
    options.port = 0;
    if (!scenario.empty())
      options.scenario = parse_scenario(scenario);
    relay_ = std::make_unique<relay::BackgroundRelay>(std::move(options));
    auto port = relay_->start();
    if (!port)
      throw std::runtime_error("relay did not start: " + port.error());
  }

  relay::RelayServer& server() { return relay_->server(); }
  std::string url() const { return relay_->server().url(relay::Endpoint::l2); }

 private:
  std::unique_ptr<relay::BackgroundRelay> relay_;
};

// A loopback port that nothing listens on (bound once, then released).
inline std::uint16_t unused_port() {
  boost::asio::io_context io;
  boost::asio::ip::tcp::acceptor acceptor(io, {boost::asio::ip::make_address("127.0.0.1"), 0});
  return acceptor.local_endpoint().port();
}

}  // namespace depthpane::testing

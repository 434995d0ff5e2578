// wss for the LULD feed: the same certificate check as the L2 feed's (the
// system's trusted roots and the URL's host). The test CA is made "system
// trusted" through SSL_CERT_FILE, set for this process only; the client has
// no switch that weakens the check.

#include <gtest/gtest.h>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <string>
#include <vector>

#include "luld_run.hpp"
#include "scripted_relay.hpp"
#include "tls_client_test.hpp"

namespace depthpane::app {
namespace {

using namespace std::chrono_literals;
using depthpane::testing::CertificateRefusal;
using depthpane::testing::events_named;
using depthpane::testing::LuldRun;
using depthpane::testing::TestRelay;
using spdlog::level::info;
using spdlog::level::warn;

// Keeps the refusal test short, as it has to sit through a full pause to see the second warning.
const LuldOptions kQuickReconnect{100ms};

class LuldTls : public testing::TlsClientTest {
 protected:
  LuldTls() : TlsClientTest("depthpane_gui") {}

  // Builds the relay's options from one of the test CA's certificate sets. It is static because it
  // needs nothing but the shared `cas_`.
  static relay::RelayOptions tls_options(const std::string& set, std::string address) {
    relay::RelayOptions options = cas_.relay_options(set, std::move(address));
    options.messages_per_second = 0;
    return options;
  }
};

TEST_F(LuldTls, ATrustedCertificateForTheHostIsAccepted) {
  TestRelay relay("", tls_options("trusted", "127.0.0.1"));
  const std::string url =
      "wss://localhost:" + std::to_string(relay.server().port()) + "/api/ws/luld";
  LuldRun run("AAPL", url, kQuickReconnect);
  // A band update proves more than a finished handshake, since the upgrade and the subscribe must
  // have worked as well.
  ASSERT_TRUE(run.shell->events.wait_until(
      [](const auto& lines) { return !events_named(lines, event_name::kLuldUpdate).empty(); }));
  EXPECT_EQ(log.count(info, "LULD WS connected, subscribed to AAPL"), 1u);
}

class RefusedCertificate : public LuldTls,
                           public ::testing::WithParamInterface<CertificateRefusal> {};

// A refusal must not end the client. It warns, pauses and tries again, until the shutdown signal
// stops it.
TEST_P(RefusedCertificate, IsWarnedAboutAndRetried) {
  TestRelay relay("", tls_options(GetParam().cert_set, GetParam().address));
  const std::string url = relay.server().url(relay::Endpoint::luld);
  ASSERT_TRUE(url.starts_with("wss://")) << url;
  LuldRun run("AAPL", url + "?api_key=Secret-Key", kQuickReconnect);
  // The text is matched with its reason, so a connect that failed for some other cause does not
  // pass. It also pins that the key in the URL is replaced before the URL is logged.
  const std::string expected =
      "LULD WS connect failed (" + url +
      "?api_key=[REDACTED]): certificate verify failed (SSL routines): " + GetParam().reason;
  // Two equal warnings are needed to show that there was a retry after the first refusal.
  ASSERT_TRUE(log.wait_for(warn, expected, 2));
  run.signal(true);
  ASSERT_TRUE(run.wait_ended());
  // Checked after the task has ended, so no event can still be on its way.
  EXPECT_TRUE(run.shell->events.lines().empty());
  EXPECT_TRUE(relay.server().observe().luld.empty()) << "no upgrade request went out";
}

INSTANTIATE_TEST_SUITE_P(Table, RefusedCertificate,
                         ::testing::ValuesIn(testing::kCertificateRefusals), testing::refusal_name);

}  // namespace
}  // namespace depthpane::app

// A key typed into the QUIC URL, as the relay receives it: the URL is used
// without it, and the auth line carries the one key in force.

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>

#include "app/session_harness.hpp"
#include "log_capture.hpp"
#include "quic_client/quic_relay_fixture.hpp"
#include "startup/launch_config.hpp"

namespace depthpane::app {
namespace {

using namespace std::chrono_literals;

// Runs the same connection twice, with the key only in the URL and with a different key typed
// separately. In the second case `typed-key` must win and `url-key` must appear neither in the
// auth line nor in the log.
TEST(KeyInQuicUrl, TheAuthLineCarriesTheKeyInForceAndNoLogLineDoes) {
  struct Case {
    const char* name;
    std::optional<std::string> typed_key;
    std::string quic_suffix;
    std::string key;  // the only key the relay accepts
  };
  const Case cases[] = {
      {"in the QUIC URL", std::nullopt, "?api_key=url-key", "url-key"},
      {"--api-key and another key in the URL", "typed-key", "?api_key=url-key", "typed-key"},
  };
  testing::LogCapture logs;
  for (const auto& c : cases) {
    // A fresh relay for each case, accepting just that case's key, so its observations hold one
    // connection and a wrong key cannot pass unnoticed.
    testing::QuicRelay relay(relay::Scenario{}, relay::RelayOptions{.api_key = c.key});
    Args args = default_args();
    args.protocol = "quic";
    args.quic_url = relay.url() + c.quic_suffix;
    args.api_key = c.typed_key;
    // Held in an optional so that the session can be ended before the relay's observations are
    // read.
    std::optional<testing::SessionHarness> app;
    app.emplace(make_launch_config(args, SavedSettings{}));
    EXPECT_EQ(app->state().settings.get().quic_url, relay.url()) << c.name;

    auto reply = app->call("connect", Json{{"symbol", "abat"}, {"depth", 15}});
    ASSERT_TRUE(reply.line.contains("result")) << c.name << ": " << reply.line.dump();
    // Waits for two texts, since both the auth line and the subscribe line are checked below.
    ASSERT_TRUE(relay.server().wait_until(
        [](const relay::RelayObservation& seen) {
          // The emptiness test comes first because the rest indexes connection 0.
          return !seen.quic.empty() && seen.quic[0].upgraded && seen.quic[0].texts.size() >= 2;
        },
        10s))
        << c.name;
    app.reset();

    const auto seen = relay.server().observe();
    EXPECT_EQ(seen.quic.size(), 1u) << c.name;
    EXPECT_EQ(seen.quic[0].texts[0], R"({"action":"auth","api_key":")" + c.key + R"("})") << c.name;
    // The symbol was given as `abat`; the relay must receive it in upper case, and only after the
    // auth line.
    EXPECT_EQ(seen.quic[0].texts[1], R"({"action":"subscribe","symbol":"ABAT"})") << c.name;
    EXPECT_EQ(logs.count("L2 GUI: connecting via QUIC to " + relay.url() + " for ABAT"), 1u)
        << c.name << ":\n"
        << logs.all();
    EXPECT_EQ(logs.count(c.key), 0u) << c.name << ":\n" << logs.all();
    // Not redundant: in the second case `c.key` is `typed-key`, so this alone looks for the key
    // that was overruled.
    EXPECT_EQ(logs.count("url-key"), 0u) << c.name << ":\n" << logs.all();
  }
}

}  // namespace
}  // namespace depthpane::app

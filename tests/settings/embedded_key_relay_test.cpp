// A key typed into a URL, as the relay receives it: the WebSocket L2 and
// LULD upgrade requests carry exactly one `api_key`, the one in force, at
// start-up and after a save; no log line carries it.

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>

#include "log_capture.hpp"
#include "private_keyring.hpp"
#include "relay/api_key.hpp"
#include "relay/relay_server.hpp"
#include "scratch_folder.hpp"
#include "session_harness.hpp"
#include "startup/launch_config.hpp"

namespace depthpane::app {
namespace {

using namespace std::chrono_literals;

class KeyInUrl : public testing::PrivateSettingsWorld {
 protected:
  // A relay that accepts only `key`, and the program started with the L2
  // and LULD URLs of that relay, each followed by its suffix.
  void start(const std::string& key, const std::optional<std::string>& typed_key,
             const std::string& l2_suffix, const std::string& luld_suffix) {
    app_.reset();
    relay_.emplace(relay::RelayOptions{.port = 0, .api_key = key, .messages_per_second = 50});
    auto port = relay_->start();
    ASSERT_TRUE(port) << port.error();
    Args args = default_args();
    args.remote = relay().url(relay::Endpoint::l2) + l2_suffix;
    args.luld_ws_url = relay().url(relay::Endpoint::luld) + luld_suffix;
    args.api_key = typed_key;
    args.luld_enabled = true;
    app_.emplace(make_launch_config(args, SavedSettings{}));
  }
  void TearDown() override {
    app_.reset();
    relay_.reset();
    PrivateSettingsWorld::TearDown();
  }

  relay::RelayServer& relay() { return relay_->server(); }
  testing::SessionHarness& app() { return *app_; }

  bool connect() {
    return app().call("connect", Json{{"symbol", "abat"}, {"depth", 15}}).line.contains("result");
  }

  // Every `api_key` value of a request target, as the relay reads them.
  static std::vector<std::string> keys_of(const std::string& target) {
    return relay::query_values(target, "api_key");
  }

  testing::LogCapture logs_;
  std::optional<relay::BackgroundRelay> relay_;
  std::optional<testing::SessionHarness> app_;
};

TEST_F(KeyInUrl, TheRelayGetsOneKeyTheOneInForce) {
  struct Case {
    const char* name;
    std::optional<std::string> typed_key;
    std::string l2_suffix;
    std::string luld_suffix;
    std::string key;  // the only key the relay accepts
    std::string l2_target;
    std::string luld_target;
  };
  const Case cases[] = {
      {"in both URLs", std::nullopt, "?feed=2&api_key=url-key&depth=5", "?api_key=url-key",
       "url-key", "/api/ws/l2?feed=2&depth=5&api_key=url-key", "/api/ws/luld?api_key=url-key"},
      {"--api-key and other keys in the URLs", "typed-key", "?api_key=url-key&feed=2",
       "?api_key=other-key", "typed-key", "/api/ws/l2?feed=2&api_key=typed-key",
       "/api/ws/luld?api_key=typed-key"},
      {"only in the LULD URL: used for both", std::nullopt, "?feed=2", "?x=1&api_key=luld-key",
       "luld-key", "/api/ws/l2?feed=2&api_key=luld-key", "/api/ws/luld?x=1&api_key=luld-key"},
  };
  for (const auto& c : cases) {
    start(c.key, c.typed_key, c.l2_suffix, c.luld_suffix);
    ASSERT_TRUE(connect()) << c.name;
    ASSERT_TRUE(relay().wait_for_upgrades(1, 10s, relay::Endpoint::l2)) << c.name;
    ASSERT_TRUE(relay().wait_for_upgrades(1, 10s, relay::Endpoint::luld)) << c.name;

    const auto seen = relay().observe();
    EXPECT_EQ(seen.key_rejections, 0u) << c.name;
    ASSERT_EQ(seen.l2.size(), 1u) << c.name;
    ASSERT_EQ(seen.luld.size(), 1u) << c.name;
    EXPECT_EQ(seen.l2[0].target, c.l2_target) << c.name;
    EXPECT_EQ(seen.luld[0].target, c.luld_target) << c.name;
    EXPECT_EQ(keys_of(seen.l2[0].target), std::vector<std::string>{c.key}) << c.name;
    EXPECT_EQ(keys_of(seen.luld[0].target), std::vector<std::string>{c.key}) << c.name;
    EXPECT_EQ(logs_.count(c.key), 0u) << c.name << ":\n" << logs_.all();
    EXPECT_EQ(logs_.count("url-key"), 0u) << c.name << ":\n" << logs_.all();
  }
}

TEST_F(KeyInUrl, ASaveWhileConnectedSendsTheKeyTypedIntoTheUrlOnce) {
  start("url-key", "url-key", "", "");
  ASSERT_TRUE(connect());
  ASSERT_TRUE(relay().wait_for_upgrades(1, 10s));

  // The key field left empty, the key typed into the L2 URL instead.
  const std::string l2 = relay().url(relay::Endpoint::l2);
  const std::string luld = relay().url(relay::Endpoint::luld);
  auto reply = app().call(
      "save_settings",
      Json{{"remote", l2 + "?api_key=url-key&feed=2"}, {"apiKey", ""}, {"luldWsUrl", luld}});
  ASSERT_TRUE(reply.line.contains("result")) << reply.line.dump();
  ASSERT_TRUE(relay().wait_for_upgrades(2, 10s, relay::Endpoint::l2));
  ASSERT_TRUE(relay().wait_for_upgrades(2, 10s, relay::Endpoint::luld));

  const auto seen = relay().observe();
  EXPECT_EQ(seen.key_rejections, 0u);
  ASSERT_EQ(seen.l2.size(), 2u);
  EXPECT_EQ(seen.l2[1].target, "/api/ws/l2?feed=2&api_key=url-key");
  EXPECT_EQ(seen.luld[1].target, "/api/ws/luld?api_key=url-key");
  const auto stored = testing::stored_api_key();
  ASSERT_TRUE(stored) << stored.error();
  EXPECT_EQ(*stored, "url-key");
  EXPECT_EQ(testing::read_text(testing::saved_file()).find("url-key"), std::string::npos);
  EXPECT_EQ(logs_.count("url-key"), 0u) << logs_.all();
}

}  // namespace
}  // namespace depthpane::app

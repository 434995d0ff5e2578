// depthpane-headless as a program with the saved settings: what start-up
// takes from them, a session without any Secret Service, and saves cut short
// by SIGKILL.

#include <gtest/gtest.h>
#include <sys/wait.h>

#include <chrono>
#include <random>
#include <set>
#include <thread>

#include "headless_process.hpp"
#include "private_keyring.hpp"
#include "relay/relay_server.hpp"
#include "scoped_env.hpp"
#include "scratch_folder.hpp"
#include "settings/settings_json.hpp"

namespace depthpane::app {
namespace {

using namespace std::chrono_literals;
using testing::HeadlessProcess;
using testing::put_api_key;
using testing::read_text;
using testing::saved_file;
using testing::write_text;

Json save_args(const std::string& remote, const std::string& api_key) {
  return Json{{"remote", remote}, {"apiKey", api_key}, {"luldWsUrl", "ws://127.0.0.1:9/luld"}};
}

// These tests set up the saved settings and keyring the program must find.
constexpr auto kTestWorld = HeadlessProcess::Environment::test_world;

class Headless : public testing::PrivateSettingsWorld {};

TEST_F(Headless, StartUpTakesTheSavedSettingsOverTheCommandLine) {
  write_text(saved_file(), R"({"remote":"ws://127.0.0.1:7/saved","protocol":null})");
  ASSERT_TRUE(put_api_key("stored-key"));
  HeadlessProcess process({"--remote", "ws://127.0.0.1:9/typed", "--api-key", "typed-key",
                           "--luld-ws-url", "ws://127.0.0.1:9/typed-luld"},
                          kTestWorld);
  auto [reply, index] = process.call("get_settings");
  ASSERT_GE(index, 0) << process.standard_error();
  EXPECT_EQ(reply["result"].dump(), R"({"remote":"ws://127.0.0.1:7/saved","api_key":"stored-key",)"
                                    R"("luld_ws_url":"ws://127.0.0.1:9/typed-luld"})");

  // A save, then the end of input: the program answers and ends cleanly
  // (a sanitizer's report would make the exit status fail).
  auto [saved, saved_index] =
      process.call("save_settings", save_args("ws://127.0.0.1:7/saved", "stored-key"));
  ASSERT_GE(saved_index, 0);
  EXPECT_TRUE(saved.contains("result")) << saved.dump();
  process.close_stdin();
  ASSERT_TRUE(process.wait_exit(20s));
  const auto status = process.exit_status();
  ASSERT_TRUE(status);
  EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << process.standard_error();
  EXPECT_EQ(process.standard_error().find("stored-key"), std::string::npos)
      << "the key is never logged";
}

// The program as started from a shell: a key typed into the URLs of the
// command line reaches the relay once per connection, shows in the key field
// and not in the URLs, is saved in the credential store only and never logged.
TEST_F(Headless, AKeyTypedIntoTheCommandLineUrlsReachesTheRelayOnceAndTheStoreOnly) {
  relay::BackgroundRelay relay(
      relay::RelayOptions{.port = 0, .api_key = "url-key", .messages_per_second = 50});
  auto port = relay.start();
  ASSERT_TRUE(port) << port.error();
  const std::string l2 = relay.server().url(relay::Endpoint::l2);
  const std::string luld = relay.server().url(relay::Endpoint::luld);
  HeadlessProcess process({"--remote", l2 + "?feed=2&api_key=url-key", "--luld-ws-url",
                           luld + "?api_key=url-key", "--luld-enabled", "abat"},
                          kTestWorld);
  ASSERT_TRUE(relay.server().wait_for_upgrades(1, 10s, relay::Endpoint::l2))
      << process.standard_error();
  ASSERT_TRUE(relay.server().wait_for_upgrades(1, 10s, relay::Endpoint::luld));
  const auto seen = relay.server().observe();
  EXPECT_EQ(seen.key_rejections, 0u);
  EXPECT_EQ(seen.l2[0].target, "/api/ws/l2?feed=2&api_key=url-key");
  EXPECT_EQ(seen.luld[0].target, "/api/ws/luld?api_key=url-key");

  auto [shown, index] = process.call("get_settings");
  ASSERT_GE(index, 0) << process.standard_error();
  const Json expected{{"remote", l2 + "?feed=2"}, {"api_key", "url-key"}, {"luld_ws_url", luld}};
  EXPECT_EQ(shown["result"], expected);

  // The dialog saves what it was shown.
  auto [saved, saved_index] =
      process.call("save_settings", Json{{"remote", shown["result"]["remote"]},
                                         {"apiKey", shown["result"]["api_key"]},
                                         {"luldWsUrl", shown["result"]["luld_ws_url"]}});
  ASSERT_GE(saved_index, 0);
  EXPECT_TRUE(saved.contains("result")) << saved.dump();
  const std::string file = read_text(saved_file());
  EXPECT_EQ(file.find("url-key"), std::string::npos) << file;
  auto parsed = parse_saved_settings(file);
  ASSERT_TRUE(parsed);
  EXPECT_EQ(parsed->remote, l2 + "?feed=2");
  EXPECT_EQ(parsed->luld_ws_url, luld);
  const auto stored = testing::stored_api_key();
  ASSERT_TRUE(stored) << stored.error();
  EXPECT_EQ(*stored, "url-key");

  process.close_stdin();
  ASSERT_TRUE(process.wait_exit(20s));
  EXPECT_EQ(process.standard_error().find("url-key"), std::string::npos)
      << process.standard_error();
}

TEST_F(Headless, WithoutASecretServiceStartUpGoesOnAndASaveFailsAtOnce) {
  write_text(saved_file(), R"({"remote":"ws://127.0.0.1:7/saved","api_key":"file-key"})");
  const std::string before = read_text(saved_file());
  const auto no_bus = "unix:path=" + (testing::home() / "no-bus").string();
  std::optional<HeadlessProcess> process;
  {
    testing::ScopedEnv bus("DBUS_SESSION_BUS_ADDRESS", no_bus);
    process.emplace(std::vector<std::string>{}, kTestWorld);
  }
  auto [settings, index] = process->call("get_settings");
  ASSERT_GE(index, 0) << process->standard_error();
  EXPECT_EQ(settings["result"]["remote"], "ws://127.0.0.1:7/saved");
  EXPECT_EQ(settings["result"]["api_key"], "file-key");

  auto [reply, reply_index] =
      process->call("save_settings", save_args("ws://127.0.0.1:7/new", "k"));
  ASSERT_GE(reply_index, 0);
  ASSERT_TRUE(reply.contains("error")) << reply.dump();
  EXPECT_EQ(reply["error"],
            "Cannot store the API key in the credential store: Could not connect: No such file or "
            "directory");
  EXPECT_EQ(read_text(saved_file()), before) << "the file is not written after the store failed";
}

// A save cut short at any moment leaves the old file or the new one, whole.
TEST_F(Headless, AKilledSaveLeavesTheOldOrTheNewFileWhole) {
  auto version = [](int n) {
    return SavedSettings{.remote = "ws://127.0.0.1:9/l2?version=" + std::to_string(n),
                         .luld_ws_url = "ws://127.0.0.1:9/luld",
                         .protocol = "ws",
                         .quic_url = "quic://127.0.0.1:4433"};
  };
  std::set<std::string> complete_files;
  for (int n = 0; n < 2000; ++n)
    complete_files.insert(format_saved_settings(version(n)));

  std::mt19937 random(20240611);
  int sent = 0;
  write_text(saved_file(), format_saved_settings(version(sent++)));
  for (int round = 0; round < 30; ++round) {
    HeadlessProcess process({"--quic-url", "quic://127.0.0.1:4433"}, kTestWorld);
    // Saves go out in one burst; the kill comes after a random number of
    // them have been answered, plus a random fraction of a millisecond.
    std::vector<std::string> lines;
    for (int i = 0; i < 40; ++i) {
      Json message{
          {"id", sent}, {"cmd", "save_settings"}, {"args", save_args(*version(sent).remote, "")}};
      lines.push_back(message.dump());
      ++sent;
    }
    const auto answered_before_kill = std::uniform_int_distribution<std::size_t>(0, 39)(random);
    process.send_lines(lines);
    ASSERT_TRUE(process.out.wait_until(
        [&](const auto& out) { return out.size() >= answered_before_kill; }, 20s))
        << process.standard_error();
    std::this_thread::sleep_for(
        std::chrono::microseconds(std::uniform_int_distribution<int>(0, 1000)(random)));
    process.send_signal(SIGKILL);
    ASSERT_TRUE(process.wait_exit(10s));

    const std::string left = read_text(saved_file());
    ASSERT_EQ(complete_files.count(left), 1u) << "round " << round << " left:\n" << left;
  }
}

}  // namespace
}  // namespace depthpane::app

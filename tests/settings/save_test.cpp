// `save_settings` through the headless front end's command path (the same
// runner and commands as the window's), with the real credential store of
// the private session and, for the restart, the relay simulator.

#include <gtest/gtest.h>

#include <chrono>
#include <future>

#include "private_keyring.hpp"
#include "relay/relay_server.hpp"
#include "scoped_env.hpp"
#include "scratch_folder.hpp"
#include "session_harness.hpp"
#include "settings/credential_store.hpp"
#include "settings/settings_json.hpp"
#include "settings/settings_store.hpp"
#include "startup/launch_config.hpp"
#include "wait.hpp"

namespace depthpane::app {
namespace {

using namespace std::chrono_literals;
using testing::put_api_key;
using testing::read_text;
using testing::saved_file;
using testing::stored_api_key;
using testing::write_text;

// Starting values that the tests tell apart from saved ones by port: 9 here, 7 in most values a
// test saves. The protocol and QUIC URL matter too, because save_args sends neither and they still
// have to turn up in the saved file.
LaunchConfig launch_config(std::optional<std::string> api_key = std::nullopt) {
  LaunchConfig config;
  config.remote = "ws://127.0.0.1:9/api/ws/l2";
  config.luld_ws_url = "ws://127.0.0.1:9/api/ws/luld";
  config.protocol = "ws";
  config.quic_url = "quic://127.0.0.1:4433";
  config.api_key = std::move(api_key);
  return config;
}

// The arguments use camel case (apiKey, luldWsUrl), while the file and the get_settings reply use
// api_key and luld_ws_url. The default LULD URL equals the one in launch_config, so a test that
// leaves it out saves that value unchanged.
Json save_args(const std::string& remote, const std::string& api_key,
               const std::string& luld_ws_url = "ws://127.0.0.1:9/api/ws/luld") {
  Json args = Json::object();
  args["remote"] = remote;
  args["apiKey"] = api_key;
  args["luldWsUrl"] = luld_ws_url;
  return args;
}

// Reads the credential store itself and not the app's memory, so a key that was only remembered
// does not pass for a stored one. A failed read also returns nullopt, but the EXPECT_TRUE has
// already failed the test by then, so it cannot pass for a missing entry.
std::optional<std::string> entry() {
  auto stored = stored_api_key();
  EXPECT_TRUE(stored) << stored.error();
  return stored ? *stored : std::nullopt;
}

class Save : public testing::PrivateSettingsWorld {};

TEST_F(Save, WritesTheFileAndTheEntryAndGetSettingsShowsTheNewValues) {
  testing::SessionHarness app(launch_config());
  auto reply = app.call("save_settings", save_args("ws://127.0.0.1:7/api/ws/l2", "new-key",
                                                   "ws://127.0.0.1:7/api/ws/luld"));
  ASSERT_TRUE(reply.line.contains("result")) << reply.line.dump();
  EXPECT_TRUE(reply.line["result"].is_null());

  // The comparison is on the exact text, so key order, indentation and the missing final newline
  // all count. The key appears as null because it went to the credential store; the protocol and
  // QUIC URL come from the launch configuration.
  EXPECT_EQ(read_text(saved_file()),
            "{\n"
            "  \"remote\": \"ws://127.0.0.1:7/api/ws/l2\",\n"
            "  \"api_key\": null,\n"
            "  \"luld_ws_url\": \"ws://127.0.0.1:7/api/ws/luld\",\n"
            "  \"protocol\": \"ws\",\n"
            "  \"quic_url\": \"quic://127.0.0.1:4433\"\n"
            "}");
  EXPECT_EQ(entry(), "new-key");
  // Comparing the dumped text also fixes the order of the fields and shows that protocol and
  // quic_url are not part of this reply.
  EXPECT_EQ(app.call("get_settings").line["result"].dump(),
            R"({"remote":"ws://127.0.0.1:7/api/ws/l2","api_key":"new-key",)"
            R"("luld_ws_url":"ws://127.0.0.1:7/api/ws/luld"})");
  // The next start sees what was saved.
  auto loaded = load_saved_settings();
  EXPECT_EQ(loaded.remote, "ws://127.0.0.1:7/api/ws/l2");
  // The file holds null for the key, so this value can only have come from the credential store.
  EXPECT_EQ(loaded.api_key, "new-key");
  EXPECT_EQ(loaded.protocol, "ws");
}

TEST_F(Save, AKeyLeftInTheFileMovesIntoTheStoreAtTheNextSave) {
  // SetUp has cleared the credential store, so the key loaded below must come from the file.
  write_text(saved_file(), R"({"remote":"ws://127.0.0.1:9/api/ws/l2","api_key":"file-key"})");
  auto loaded = load_saved_settings();
  ASSERT_EQ(loaded.api_key, "file-key");
  testing::SessionHarness app(launch_config(loaded.api_key));

  // The dialog sends back the key it was shown.
  auto shown = app.call("get_settings").line["result"];
  ASSERT_EQ(shown["api_key"], "file-key");
  auto reply = app.call("save_settings", save_args(shown["remote"].get<std::string>(),
                                                   shown["api_key"].get<std::string>()));
  ASSERT_TRUE(reply.line.contains("result")) << reply.line.dump();

  EXPECT_EQ(entry(), "file-key");
  auto file = parse_saved_settings(read_text(saved_file()));
  ASSERT_TRUE(file);
  // The key has moved, not been copied: once the store holds it, the rewritten file no longer
  // does.
  EXPECT_EQ(file->api_key, std::nullopt);
  EXPECT_EQ(file->remote, "ws://127.0.0.1:9/api/ws/l2");
}

TEST_F(Save, AnEmptyKeyRemovesTheEntry) {
  // The entry has to exist first, or its absence after the save would prove nothing.
  ASSERT_TRUE(put_api_key("old-key"));
  testing::SessionHarness app(launch_config("old-key"));
  auto reply = app.call("save_settings", save_args("ws://127.0.0.1:9/api/ws/l2", ""));
  ASSERT_TRUE(reply.line.contains("result")) << reply.line.dump();
  EXPECT_EQ(entry(), std::nullopt);
  // A missing key has two forms: an empty string in the reply to the page, and nullopt in the
  // settings held in memory, checked on the next line.
  EXPECT_EQ(app.call("get_settings").line["result"]["api_key"], "");
  EXPECT_EQ(app.state().settings.get().api_key, std::nullopt);
  auto file = parse_saved_settings(read_text(saved_file()));
  ASSERT_TRUE(file);
  EXPECT_EQ(file->api_key, std::nullopt);
}

TEST_F(Save, TheKeyIsStoredExactlyAsSent) {
  testing::SessionHarness app(launch_config());
  // Trimming would change the outer spaces, and URL escaping would change the é, &, ?, # and +, so
  // a key that comes back equal went through neither.
  const std::string key = "  spaced key with é & ? # = +  ";
  auto reply = app.call("save_settings", save_args("ws://127.0.0.1:9/api/ws/l2", key));
  ASSERT_TRUE(reply.line.contains("result")) << reply.line.dump();
  EXPECT_EQ(entry(), key);
  EXPECT_EQ(app.call("get_settings").line["result"]["api_key"], key);
}

TEST_F(Save, WithoutAHomeTheSaveSucceedsInMemoryAndWritesNothing) {
  ASSERT_TRUE(put_api_key("old-key"));
  testing::SessionHarness app(launch_config("old-key"));
  {
    // HOME must be back before the block's end is passed, because home() below and TearDown both
    // build their paths from it.
    testing::ScopedEnv no_home("HOME", std::nullopt);
    auto reply = app.call("save_settings", save_args("ws://127.0.0.1:7/api/ws/l2", "new-key"));
    ASSERT_TRUE(reply.line.contains("result")) << reply.line.dump();
  }
  EXPECT_FALSE(std::filesystem::exists(testing::home() / ".config"));
  // The old key is still stored although the reply was a success: without a place for the file,
  // the save skips the store as well and changes only the values in memory.
  EXPECT_EQ(entry(), "old-key") << "the credential store is left alone too";
  EXPECT_EQ(app.state().settings.get().remote, "ws://127.0.0.1:7/api/ws/l2");
  EXPECT_EQ(app.state().settings.get().api_key, "new-key");
}

// A key typed into a URL never reaches the file: it goes to the credential
// store, unless the key field holds a key, which wins.
TEST_F(Save, AKeyTypedIntoAUrlGoesToTheStoreAndNeverIntoTheFile) {
  const std::string l2 = "ws://127.0.0.1:7/api/ws/l2";
  const std::string luld = "ws://127.0.0.1:7/api/ws/luld";
  const std::string quic = "quic://127.0.0.1:4433";
  struct Case {
    const char* name;
    // The key cut from this URL matters only in the last case; the others pass a bare URL.
    std::string quic_url;  // from the command line: the page cannot change it
    std::string remote;    // the three values the page sends
    std::string api_key;
    std::string luld_ws_url;
    // What must remain once api_key is cut out: "?x=1&api_key=luld-key" becomes "?x=1", and
    // "?api_key=luld-key" loses its question mark too.
    std::string saved_luld_ws_url;
    std::string expected_key;
  };
  // The first two cases leave the key field empty, so the key in the URL is the one stored. The
  // last puts a different key in each of the four places, so the stored value tells which one won.
  const Case cases[] = {
      {"in the L2 URL", quic, l2 + "?feed=2&api_key=l2-key&depth=5", "", luld, luld, "l2-key"},
      {"in the LULD URL", quic, l2 + "?feed=2&depth=5", "", luld + "?api_key=luld-key", luld,
       "luld-key"},
      {"in every URL and the key field", quic + "?api_key=quic-key",
       l2 + "?api_key=l2-key&feed=2&depth=5", "typed-key", luld + "?x=1&api_key=luld-key",
       luld + "?x=1", "typed-key"},
  };
  for (const auto& c : cases) {
    // SetUp runs once for the whole test, not once per case, so the file and the entry of the case
    // before have to be cleared here.
    std::filesystem::remove_all(testing::home() / ".config");
    ASSERT_TRUE(put_api_key(std::nullopt));
    Args args = default_args();
    args.quic_url = c.quic_url;
    args.protocol = "ws";
    // Built from command line arguments, not by launch_config, so that a key in the QUIC URL takes
    // the same way in as at a real start.
    testing::SessionHarness app(make_launch_config(args, SavedSettings{}));
    auto reply = app.call("save_settings", save_args(c.remote, c.api_key, c.luld_ws_url));
    ASSERT_TRUE(reply.line.contains("result")) << c.name << ": " << reply.line.dump();

    // One expected remote serves every case: "?feed=2&api_key=l2-key&depth=5" and
    // "?api_key=l2-key&feed=2&depth=5" both shrink to "?feed=2&depth=5", with the other parameters
    // kept in order.
    EXPECT_EQ(read_text(saved_file()),
              "{\n"
              "  \"remote\": \"ws://127.0.0.1:7/api/ws/l2?feed=2&depth=5\",\n"
              "  \"api_key\": null,\n"
              "  \"luld_ws_url\": \"" +
                  c.saved_luld_ws_url +
                  "\",\n"
                  "  \"protocol\": \"ws\",\n"
                  "  \"quic_url\": \"quic://127.0.0.1:4433\"\n"
                  "}")
        << c.name;
    EXPECT_EQ(entry(), c.expected_key) << c.name;
    const auto shown = app.call("get_settings").line["result"];
    EXPECT_EQ(shown["remote"], "ws://127.0.0.1:7/api/ws/l2?feed=2&depth=5") << c.name;
    EXPECT_EQ(shown["api_key"], c.expected_key) << c.name;
    EXPECT_EQ(shown["luld_ws_url"], c.saved_luld_ws_url) << c.name;
    // The settings in memory hold the bare QUIC URL as well, even in the case whose argument
    // carried "?api_key=quic-key".
    EXPECT_EQ(app.state().settings.get().quic_url, quic) << c.name;
    // The next start finds the key in the store, the URLs as saved.
    const auto next = make_launch_config(default_args(), load_saved_settings());
    EXPECT_EQ(next.api_key, c.expected_key) << c.name;
    EXPECT_EQ(next.remote, "ws://127.0.0.1:7/api/ws/l2?feed=2&depth=5") << c.name;
  }
}

// The page cannot change the QUIC URL: a key typed into it on the command
// line shows in the dialog's key field, which saves it into the store.
TEST_F(Save, AKeyTypedIntoTheQuicUrlShowsAsTheKeyAndIsSavedInTheStoreOnly) {
  Args args = default_args();
  args.quic_url = "quic://127.0.0.1:4433?api_key=quic-key";
  testing::SessionHarness app(make_launch_config(args, SavedSettings{}));
  auto shown = app.call("get_settings").line["result"];
  ASSERT_EQ(shown["api_key"], "quic-key");
  auto reply = app.call("save_settings", save_args(shown["remote"].get<std::string>(),
                                                   shown["api_key"].get<std::string>()));
  ASSERT_TRUE(reply.line.contains("result")) << reply.line.dump();

  EXPECT_EQ(entry(), "quic-key");
  const std::string text = read_text(saved_file());
  // The search is for the key's value, since the name api_key is in the file anyway, with null
  // beside it.
  EXPECT_EQ(text.find("quic-key"), std::string::npos) << text;
  auto file = parse_saved_settings(text);
  ASSERT_TRUE(file);
  EXPECT_EQ(file->quic_url, "quic://127.0.0.1:4433");
}

// The save itself keeps keys out of the file, whoever built the settings.
TEST_F(Save, WritingSettingsWithKeysInTheirUrlsStoresTheKeyAndWritesBareUrls) {
  // Turns the callback interface into a blocking call: get() returns once the callback has
  // delivered the outcome. No app is involved, so the keys reach the writer still inside their
  // URLs.
  auto write = [](SavedSettings settings) {
    std::promise<Result<void>> done;
    auto outcome = done.get_future();
    write_saved_settings(std::move(settings),
                         [&done](Result<void> result) { done.set_value(std::move(result)); });
    return outcome.get();
  };
  // Each URL carries its own key, so the stored entry shows which is taken. With no key in
  // api_key, the one in remote wins over those in the LULD and QUIC URLs.
  const SavedSettings keyed{.remote = "ws://127.0.0.1:7/l2?api_key=l2-key&feed=2",
                            .luld_ws_url = "ws://127.0.0.1:7/luld?api_key=luld-key",
                            .protocol = "ws",
                            .quic_url = "quic://127.0.0.1:4433?api_key=quic-key"};
  struct Case {
    const char* name;
    std::optional<std::string> own_key;
    std::string expected_key;
  };
  const Case cases[] = {{"no key of their own", std::nullopt, "l2-key"},
                        {"a key of their own", "own-key", "own-key"}};
  for (const auto& c : cases) {
    auto settings = keyed;
    settings.api_key = c.own_key;
    auto written = write(settings);
    ASSERT_TRUE(written) << c.name << ": " << written.error();
    const std::string text = read_text(saved_file());
    // Matches a leftover "api_key=" in any URL but not the file's own "api_key": null, where a
    // quotation mark follows the name.
    EXPECT_EQ(text.find("key="), std::string::npos) << c.name << ":\n" << text;
    auto file = parse_saved_settings(text);
    ASSERT_TRUE(file) << c.name;
    EXPECT_EQ(file->remote, "ws://127.0.0.1:7/l2?feed=2") << c.name;
    EXPECT_EQ(file->luld_ws_url, "ws://127.0.0.1:7/luld") << c.name;
    EXPECT_EQ(file->quic_url, "quic://127.0.0.1:4433") << c.name;
    EXPECT_EQ(file->api_key, std::nullopt) << c.name;
    // The entry is not cleared between the cases, but the second expects own-key where the first
    // left l2-key, so it too must have been written.
    EXPECT_EQ(entry(), c.expected_key) << c.name;
  }
}

// break_it puts the obstacle in place before the app is built, and error is the complete text
// expected in the reply, not a part of it.
struct FailureCase {
  const char* name;
  std::function<void()> break_it;
  const char* error;
};

TEST_F(Save, FileErrorsAreReturnedAndTheNewValuesStayInMemory) {
  // Failures that stop root too: a regular file where a folder must be, and
  // a folder where the file must be.
  const FailureCase cases[] = {
      {"the configuration folder is a file",
       [] { write_text(testing::home() / ".config", "plain file"); }, "Not a directory"},
      {"the settings file is a folder", [] { std::filesystem::create_directories(saved_file()); },
       "Is a directory"},
  };
  for (const auto& c : cases) {
    // The first case leaves .config as a regular file, and the second could not create its folders
    // through it. The obstacle therefore goes in only after this clearing.
    std::filesystem::remove_all(testing::home() / ".config");
    ASSERT_TRUE(put_api_key("old-key"));
    c.break_it();
    testing::SessionHarness app(launch_config("old-key"));
    auto reply = app.call("save_settings", save_args("ws://127.0.0.1:7/api/ws/l2", "new-key"));
    ASSERT_TRUE(reply.line.contains("error")) << c.name << ": " << reply.line.dump();
    EXPECT_EQ(reply.line["error"], c.error) << c.name;
    // The save failed, yet the reply shows the new remote and key. The LULD URL keeps port 9
    // because save_args sent its default.
    EXPECT_EQ(app.call("get_settings").line["result"].dump(),
              R"({"remote":"ws://127.0.0.1:7/api/ws/l2","api_key":"new-key",)"
              R"("luld_ws_url":"ws://127.0.0.1:9/api/ws/luld"})")
        << c.name;
  }
}

TEST_F(Save, AHungCredentialStoreFailsTheSaveAtTheTimeOutAndWritesNoFile) {
  testing::SessionHarness app(launch_config());
  {
    // The daemon runs again when this object goes out of scope, also when an ASSERT leaves the
    // test early, so the later tests still find a keyring that answers.
    testing::PausedKeyring paused;
    // Without a process to stop, the store would answer and the save would succeed, so the checks
    // below would mean nothing.
    ASSERT_TRUE(paused.valid());
    const auto started = std::chrono::steady_clock::now();
    auto reply = app.call("save_settings", save_args("ws://127.0.0.1:7/api/ws/l2", "new-key"));
    const auto took = std::chrono::steady_clock::now() - started;
    ASSERT_TRUE(reply.line.contains("error")) << reply.line.dump();
    EXPECT_EQ(reply.line["error"], "The credential store did not answer within 3 s");
    // A lower bound shows that the save really waited for the store and did not fail at once for
    // another reason.
    EXPECT_GE(took, kCredentialStoreTimeout);
    // The file depends on the store: when the key cannot be stored, no file is written, although
    // the new key stays in memory.
    EXPECT_FALSE(std::filesystem::exists(saved_file()));
    EXPECT_EQ(app.state().settings.get().api_key, "new-key");
  }
  // Once the store answers again, saving works.
  auto reply = app.call("save_settings", save_args("ws://127.0.0.1:7/api/ws/l2", "newer-key"));
  ASSERT_TRUE(reply.line.contains("result")) << reply.line.dump();
  EXPECT_EQ(entry(), "newer-key");
  EXPECT_TRUE(std::filesystem::exists(saved_file()));
}

// The relay records each connection's request target, key included.
class SaveWithRelay : public testing::PrivateSettingsWorld {
 protected:
  // The order matters: the base class clears the files and the entry, then the relay starts, and
  // only then is its URL known for the app's configuration. Port 0 leaves the choice of a free
  // port to the system.
  void SetUp() override {
    PrivateSettingsWorld::SetUp();
    relay_.emplace(relay::RelayOptions{.port = 0, .messages_per_second = 50});
    auto port = relay_->start();
    ASSERT_TRUE(port) << port.error();
    auto config = launch_config("first-key");
    config.remote = l2_url();
    app_.emplace(config);
  }
  // Undoes SetUp in reverse: the app goes while the relay it may be connected to is still there,
  // and the configuration folder is removed last.
  void TearDown() override {
    app_.reset();
    relay_.reset();
    PrivateSettingsWorld::TearDown();
  }

  std::string l2_url() const { return relay_->server().url(relay::Endpoint::l2); }
  relay::RelayServer& relay() { return relay_->server(); }
  testing::SessionHarness& app() { return *app_; }

  // Both are optional because they are built in SetUp, not in the constructor. The accessors above
  // dereference them unchecked, so they may be used only between SetUp and TearDown.
  std::optional<relay::BackgroundRelay> relay_;
  std::optional<testing::SessionHarness> app_;
};

TEST_F(SaveWithRelay, ASaveWhileConnectedRestartsTheFeedWithTheNewUrlAndKey) {
  auto connected = app().call("connect", Json{{"symbol", "abat"}, {"depth", 15}});
  ASSERT_TRUE(connected.line.contains("result")) << connected.line.dump();
  // Makes sure the first feed has reached the relay before the save, so that there is a running
  // feed to restart.
  ASSERT_TRUE(relay().wait_for_upgrades(1, 10s));

  auto reply = app().call("save_settings", save_args(l2_url() + "?feed=2", "second-key"));
  ASSERT_TRUE(reply.line.contains("result")) << reply.line.dump();
  // The count covers the relay's whole life, so 2 means one connection from the connect and one
  // from the restart.
  ASSERT_TRUE(relay().wait_for_upgrades(2, 10s));
  ASSERT_TRUE(relay().wait_until([](const auto& seen) { return seen.l2[0].ended; }, 10s))
      << "the first feed was stopped";

  auto seen = relay().observe();
  ASSERT_EQ(seen.l2.size(), 2u);
  EXPECT_EQ(seen.l2[0].target, "/api/ws/l2?api_key=first-key");
  // The key joins whatever query the URL has: the bare URL above got "?api_key=first-key", while
  // this one already has "?feed=2" and gets "&api_key=second-key".
  EXPECT_EQ(seen.l2[1].target, "/api/ws/l2?feed=2&api_key=second-key");
  auto statuses = testing::events_named(app().out.lines(), event_name::kConnectionStatus);
  // One event comes from the connect and one from the restart, which reports connected with the
  // same symbol and no disconnected event in between.
  ASSERT_EQ(statuses.size(), 2u);
  EXPECT_EQ(statuses[1].dump(), R"({"connected":true,"symbol":"ABAT","ibkr_rows":10})");
  EXPECT_EQ(entry(), "second-key");
}

TEST_F(SaveWithRelay, ASaveWhileNotConnectedStartsNothing) {
  auto connected = app().call("connect", Json{{"symbol", "abat"}, {"depth", 15}});
  ASSERT_TRUE(connected.line.contains("result")) << connected.line.dump();
  ASSERT_TRUE(relay().wait_for_upgrades(1, 10s));
  ASSERT_TRUE(app().call("disconnect").line.contains("result"));

  auto reply = app().call("save_settings", save_args(l2_url(), "second-key"));
  ASSERT_TRUE(reply.line.contains("result")) << reply.line.dump();
  // A connect sent after the save reaches the relay as the second connection
  // with the new key: nothing was started in between.
  ASSERT_TRUE(
      app().call("connect", Json{{"symbol", "abat"}, {"depth", 15}}).line.contains("result"));
  ASSERT_TRUE(relay().wait_for_upgrades(2, 10s));
  auto seen = relay().observe();
  ASSERT_EQ(seen.l2.size(), 2u);
  EXPECT_EQ(seen.l2[1].target, "/api/ws/l2?api_key=second-key");
  // The request target alone cannot tell a feed started by the save from the one started by the
  // connect, since both would carry second-key. The number of status events can.
  EXPECT_EQ(testing::events_named(app().out.lines(), event_name::kConnectionStatus).size(), 3u)
      << "true, false, true: the save emitted nothing";
}

}  // namespace
}  // namespace depthpane::app

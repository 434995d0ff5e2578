// The watch settings' commands: read as they stand, taken whole or refused
// whole, in force at once for the alerts and kept in their file.

#include <gtest/gtest.h>

#include <boost/asio/thread_pool.hpp>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "app/app_state.hpp"
#include "recording_shell.hpp"
#include "run_command.hpp"
#include "scoped_env.hpp"
#include "scratch_folder.hpp"
#include "settings/watch_settings.hpp"

namespace depthpane::app {
namespace {

// Adjacent raw literals join into one JSON object. It names each setting in full because the tests
// compare it whole with what `get_watch_settings` returns.
constexpr const char* kSettings =
    R"({"highlight":{"mode":"shares","shares":5000,"median_multiple":4.0},)"
    R"("tape":{"filter":true,"min_size":200,"large_size":10000},)"
    R"("alerts":[{"kind":"print","symbol":null,"size":1000}]})";

// Each test gets its own home folder, pool and state, so settings stored or written by one test
// cannot reach another.
class WatchCommands : public ::testing::Test {
 protected:
  WatchCommands() {
    LaunchConfig config;
    config.watch.tape_min_size = 50;  // as start-up would have read it
    state = AppState::create(pool.get_executor(), config, shell);
    state->alerts->restart("ABAT");
  }
  // Waits for work still on the pool while the state and shell it may use are alive; members are
  // destroyed only after this body.
  ~WatchCommands() override { pool.join(); }

  Result<Json> call(std::string name, const std::string& args = "null") {
    return testing::run_command(pool, state, std::move(name), Json::parse(args));
  }
  // Spelled out here instead of asked of the application, so reading it back fails if the command
  // writes elsewhere.
  std::filesystem::path file() const {
    return home.path() / ".config" / "velmora" / "depthpane-watch.json";
  }

  // Members are built in this order: the folder must exist before HOME can name it, and both come
  // before the constructor body creates the state.
  testing::ScratchFolder home;
  testing::ScopedEnv home_variable{"HOME", home.path().string()};
  boost::asio::thread_pool pool{2};
  std::shared_ptr<testing::RecordingShell> shell = std::make_shared<testing::RecordingShell>();
  std::shared_ptr<AppState> state;
};

TEST_F(WatchCommands, ReadsWhatStartUpReadAndTakesNewSettingsWhole) {
  auto before = call("get_watch_settings");
  ASSERT_TRUE(before) << before.error();
  EXPECT_EQ((*before)["tape"]["min_size"], 50);

  auto set = call("set_watch_settings", std::string(R"({"settings":)") + kSettings + "}");
  ASSERT_TRUE(set) << set.error();
  EXPECT_TRUE(set->is_null());
  auto after = call("get_watch_settings");
  ASSERT_TRUE(after);
  EXPECT_EQ(*after, Json::parse(kSettings));
  // In its file, as the file is read at the next start.
  auto kept = read_watch_settings_file(file());
  // Two layers: `kept` is false on a read error, `*kept` is empty when there is no file.
  ASSERT_TRUE(kept && *kept) << (kept ? "no file" : kept.error());
  EXPECT_EQ(format_watch_settings(**kept), format_watch_settings(state->watch.get()));
  // And in force for the alerts at once.
  EXPECT_EQ(
      state->alerts->on_trade({.time = "", .price = 10, .size = 1000, .exchange = ""}, 1).size(),
      1u);
}

TEST_F(WatchCommands, SettingsOutOfTheOrdinaryAreRefusedAndChangeNothing) {
  const struct {
    std::string args;
    std::string error;
  } cases[] = {
      {R"({"settings":{"highlight":{}}})", "invalid watch settings: `settings`: missing `tape`"},
      {R"({"settings":[]})",
       "invalid args `settings` for command `set_watch_settings`: expected an object"},
      {std::string(R"({"settings":)") + kSettings + R"(})",
       ""},  // then one bad alert among good ones
  };
  // The third case is valid: it stores settings for the refusals to leave alone, and its empty
  // error is never compared.
  ASSERT_TRUE(call("set_watch_settings", cases[2].args));
  const auto stored = call("get_watch_settings").value();
  for (const auto& c : {cases[0], cases[1]}) {
    auto result = call("set_watch_settings", c.args);
    ASSERT_FALSE(result) << c.args;
    EXPECT_EQ(result.error(), c.error);
  }
  Json one_bad = Json::parse(kSettings);
  // Lands at index 1, after the one good alert, hence `alerts[1]` in the error; size 0 is just
  // under the minimum of 1.
  one_bad["alerts"].push_back(Json{{"kind", "print"}, {"symbol", nullptr}, {"size", 0}});
  auto result = call("set_watch_settings", Json{{"settings", one_bad}}.dump());
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(),
            "invalid watch settings: `alerts[1].size`: expected a whole number of at least 1");
  EXPECT_EQ(call("get_watch_settings").value(), stored);
}

TEST_F(WatchCommands, AFileThatCannotBeWrittenIsTheErrorAndTheSettingsStayInForce) {
  // A file where the folder should be.
  std::filesystem::create_directories(home.path() / ".config");
  // The temporary stream closes at the end of this statement, so the file is on disk before the
  // command runs.
  std::ofstream(home.path() / ".config" / "velmora") << "not a folder";
  auto result = call("set_watch_settings", std::string(R"({"settings":)") + kSettings + "}");
  ASSERT_FALSE(result);
  // `rfind` from position 0 tests for a prefix; the rest of the message is left open.
  EXPECT_EQ(result.error().rfind("Failed to save watch settings: ", 0), 0u) << result.error();
  // Unlike a refusal, a failed write returns an error although the new settings already apply.
  EXPECT_EQ(call("get_watch_settings").value(), Json::parse(kSettings));
}

}  // namespace
}  // namespace depthpane::app

// Start-up's view of the saved settings: the file and the credential entry
// laid over the command line.

#include <gtest/gtest.h>

#include "private_keyring.hpp"
#include "scoped_env.hpp"
#include "scratch_folder.hpp"
#include "settings/settings_store.hpp"
#include "startup/launch_config.hpp"

namespace depthpane::app {
namespace {

using testing::put_api_key;
using testing::saved_file;
using testing::write_text;

class Load : public testing::PrivateSettingsWorld {};

// One start-up situation and the settings it must load. A field not set in `expected` must come
// back empty, not merely be ignored.
struct LoadCase {
  const char* name;
  std::optional<std::string> file;   // the file's text; none: no file
  std::optional<std::string> entry;  // the credential entry; none: no entry
  SavedSettings expected;
};

// The credential entry overrides the file's key, and the file's key counts when there is no entry.
// A file that cannot be accepted is dropped as a whole, while the entry still applies.
TEST_F(Load, TheFileAndTheCredentialEntry) {
  const std::string all_five =
      R"({"remote":"ws://saved/l2","api_key":null,"luld_ws_url":"ws://saved/luld",)"
      R"("protocol":"quic","quic_url":"quic://saved:4433"})";
  // No `api_key` here: the file text holds null for it, which loads as no key.
  const SavedSettings five{.remote = "ws://saved/l2",
                           .luld_ws_url = "ws://saved/luld",
                           .protocol = "quic",
                           .quic_url = "quic://saved:4433"};
  // Takes the settings by value, so `five` itself stays without a key for the other cases.
  auto with_key = [](SavedSettings settings, std::string key) {
    settings.api_key = std::move(key);
    return settings;
  };
  // In the number-in-remote case the valid `"protocol":"quic"` is lost too, showing that no field
  // survives from a rejected file. An unknown key such as `theme` is no reason for rejection;
  // `substr(1)` drops the opening brace so that it can be put in front of the five.
  const LoadCase cases[] = {
      {"nothing saved", std::nullopt, std::nullopt, {}},
      {"only remote", R"({"remote":"ws://saved/l2"})", std::nullopt, {.remote = "ws://saved/l2"}},
      {"protocol null",
       R"({"remote":"ws://saved/l2","protocol":null})",
       std::nullopt,
       {.remote = "ws://saved/l2"}},
      {"all five", all_five, std::nullopt, five},
      {"an extra key", R"({"theme":"dark",)" + all_five.substr(1), std::nullopt, five},
      {"trailing comma", R"({"remote":"ws://saved/l2",})", std::nullopt, {}},
      {"a number in remote", R"({"remote":30083,"protocol":"quic"})", std::nullopt, {}},
      {"a key given twice",
       R"({"protocol":"quic","remote":"ws://a","remote":"ws://b"})",
       std::nullopt,
       {}},
      {"key in the file, no entry",
       R"({"remote":"ws://saved/l2","api_key":"file-key"})",
       std::nullopt,
       {.remote = "ws://saved/l2", .api_key = "file-key"}},
      {"key in the file and an entry",
       R"({"remote":"ws://saved/l2","api_key":"file-key"})",
       "stored-key",
       {.remote = "ws://saved/l2", .api_key = "stored-key"}},
      {"an entry and no file", std::nullopt, "stored-key", {.api_key = "stored-key"}},
      {"an entry and a file that is ignored",
       R"({"remote":"ws://saved/l2",})",
       "stored-key",
       {.api_key = "stored-key"}},
      {"an entry and the five keys", all_five, "stored-key", with_key(five, "stored-key")},
  };
  for (const auto& c : cases) {
    // Clears what the previous case wrote; otherwise a case without a file would load its
    // predecessor's.
    std::filesystem::remove_all(testing::home() / ".config");
    if (c.file)
      write_text(saved_file(), *c.file);
    // Called for an empty entry as well, so that each case sets the state of the store itself.
    ASSERT_TRUE(put_api_key(c.entry)) << c.name;

    const SavedSettings loaded = load_saved_settings();
    EXPECT_EQ(loaded.remote, c.expected.remote) << c.name;
    EXPECT_EQ(loaded.api_key, c.expected.api_key) << c.name;
    EXPECT_EQ(loaded.luld_ws_url, c.expected.luld_ws_url) << c.name;
    EXPECT_EQ(loaded.protocol, c.expected.protocol) << c.name;
    EXPECT_EQ(loaded.quic_url, c.expected.quic_url) << c.name;
  }
}

// Settings are merged field by field: the saved remote replaces the typed one, while `quic`
// survives because a null protocol in the file counts as not saved.
TEST_F(Load, FieldsTheFileLacksKeepTheCommandLine) {
  write_text(saved_file(), R"({"remote":"ws://saved/l2","protocol":null})");
  Args args = default_args();
  args.remote = "ws://typed/l2";
  args.protocol = "quic";
  args.api_key = "typed-key";
  const LaunchConfig config = make_launch_config(args, load_saved_settings());
  EXPECT_EQ(config.remote, "ws://saved/l2");
  EXPECT_EQ(config.protocol, "quic");
  EXPECT_EQ(config.api_key, "typed-key");
  // Neither typed nor saved here, so these two must still be the defaults from `default_args()`.
  EXPECT_EQ(config.luld_ws_url, args.luld_ws_url);
  EXPECT_EQ(config.quic_url, args.quic_url);
}

// Both sources are filled first, so the empty result can only come from the missing `HOME`.
TEST_F(Load, WithoutAHomeNothingIsLoadedNotEvenTheEntry) {
  write_text(saved_file(), R"({"remote":"ws://saved/l2"})");
  ASSERT_TRUE(put_api_key("stored-key"));
  testing::ScopedEnv no_home("HOME", std::nullopt);
  const SavedSettings loaded = load_saved_settings();
  EXPECT_FALSE(loaded.remote);
  EXPECT_FALSE(loaded.api_key);
}

// With a store that answers, `stored-key` would win over the file; here the load must come back
// with `file-key` instead of waiting on or failing with the store.
TEST_F(Load, AHungCredentialStoreIsGivenUpAndTheFileStillCounts) {
  write_text(saved_file(), R"({"remote":"ws://saved/l2","api_key":"file-key"})");
  ASSERT_TRUE(put_api_key("stored-key"));
  // Paused only after the entry has been stored, since storing it needs a keyring that responds.
  testing::PausedKeyring paused;
  ASSERT_TRUE(paused.valid());
  const auto started = std::chrono::steady_clock::now();
  const SavedSettings loaded = load_saved_settings();
  const auto took = std::chrono::steady_clock::now() - started;
  EXPECT_EQ(loaded.remote, "ws://saved/l2");
  EXPECT_EQ(loaded.api_key, "file-key");
  // Given up at the time-out, long before the bus's own 25 s.
  EXPECT_GE(took, kCredentialStoreTimeout);
  // Five seconds of slack for a slow machine; the lower bound above shows that the load really
  // waited for the store.
  EXPECT_LT(took, kCredentialStoreTimeout + std::chrono::seconds(5));
}

}  // namespace
}  // namespace depthpane::app

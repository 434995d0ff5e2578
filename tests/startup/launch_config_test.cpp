/*
 * Checks how `make_launch_config` merges the command line with saved settings. For each connection
 * setting a saved value replaces the one from `Args`, and an absent one lets the command line
 * through. The symbol, depth, row count and LULD switch are checked only as coming from the
 * command line.
 */
#include "startup/launch_config.hpp"

#include <gtest/gtest.h>

namespace depthpane::app {
namespace {

TEST(LaunchConfig, TakesTheCommandLineWhenNothingIsSaved) {
  Args args = default_args();
  // The blanks here and the capitals in "QUIC" must come out unchanged: merging doesn't trim or
  // fold case, so any clean-up is up to whoever reads the config.
  args.symbol = " abat ";
  args.depth = 5;
  args.ibkr_rows = 20;
  args.luld_enabled = true;
  args.protocol = "QUIC";
  args.api_key = "cli-key";
  LaunchConfig config = make_launch_config(args, SavedSettings{});
  EXPECT_EQ(config.remote, args.remote);
  EXPECT_EQ(config.luld_ws_url, args.luld_ws_url);
  EXPECT_EQ(config.protocol, "QUIC");
  EXPECT_EQ(config.quic_url, args.quic_url);
  EXPECT_EQ(config.api_key, "cli-key");
  EXPECT_EQ(config.symbol, " abat ");
  EXPECT_EQ(config.depth, 5u);
  EXPECT_EQ(config.ibkr_rows, 20);
  EXPECT_TRUE(config.luld_enabled);
}

TEST(LaunchConfig, SavedConnectionSettingsWinOneByOne) {
  Args args = default_args();
  args.remote = "ws://typed/l2";
  args.protocol = "quic";
  args.api_key = "cli-key";
  // Two fields are left unset, so one call shows both outcomes and proves that a single saved
  // field doesn't bring the others with it.
  SavedSettings saved{.remote = "ws://saved/l2",
                      .api_key = std::nullopt,
                      .luld_ws_url = std::nullopt,
                      .protocol = "ws",
                      .quic_url = "quic://saved:4433"};
  LaunchConfig config = make_launch_config(args, saved);
  EXPECT_EQ(config.remote, "ws://saved/l2");
  EXPECT_EQ(config.protocol, "ws");
  EXPECT_EQ(config.quic_url, "quic://saved:4433");
  EXPECT_EQ(config.luld_ws_url, args.luld_ws_url);
  EXPECT_EQ(config.api_key, "cli-key");

  // The key goes through its remaining combinations: with both present the saved one wins, and
  // with neither the result stays `std::nullopt` instead of turning into an empty string.
  saved.api_key = "saved-key";
  EXPECT_EQ(make_launch_config(args, saved).api_key, "saved-key");
  args.api_key.reset();
  saved.api_key.reset();
  EXPECT_EQ(make_launch_config(args, saved).api_key, std::nullopt);
}

}  // namespace
}  // namespace depthpane::app

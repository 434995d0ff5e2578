/*
 * Installs logging with a sink that writes to a string, logs through the named loggers and checks
 * the exact lines, then covers a repeated and an absent installation. The loggers sit in spdlog's
 * process-wide registry, so the fixture empties it around each test.
 */
#include "runtime/log.hpp"

#include <gtest/gtest.h>
#include <spdlog/sinks/ostream_sink.h>
#include <spdlog/spdlog.h>
#include <cctype>
#include <sstream>
#include <string_view>

namespace depthpane::log {
namespace {

// Without the clean-up, an installation left by one test would make the next one fail.
class LogTest : public ::testing::Test {
 protected:
  void SetUp() override { spdlog::drop_all(); }
  void TearDown() override { spdlog::drop_all(); }
};

TEST_F(LogTest, LinesCarryTimestampLevelTargetAndMessage) {
  std::ostringstream out;
  auto sink = std::make_shared<spdlog::sinks::ostream_sink_mt>(out);
  ASSERT_TRUE(install_logging({sink}, spdlog::level::info));
  app()->info("Starting {}", "up");
  ws_client()->warn("gap");
  quic_client()->error("broken");
  // Below the info level, so it must add no line to the three expected ones.
  ws_client()->debug("dropped below the maximum level");
  std::istringstream lines(out.str());
  std::vector<std::string> seen;
  for (std::string text; std::getline(lines, text);) {
    // "2026-01-02T03:04:05.123456Z LEVEL target: message"
    ASSERT_GT(text.size(), 28u) << text;
    // The timestamp takes 27 characters and a space follows, so the level starts at index 28.
    const std::string stamp = text.substr(0, 27);
    for (std::size_t i = 0; i < stamp.size(); ++i) {
      // In this pattern d stands for any digit and the other characters stand for themselves.
      const char expected = std::string_view("dddd-dd-ddTdd:dd:dd.ddddddZ")[i];
      if (expected == 'd')
        EXPECT_TRUE(std::isdigit(static_cast<unsigned char>(stamp[i]))) << text;
      else
        EXPECT_EQ(stamp[i], expected) << text;
    }
    EXPECT_EQ(text[27], ' ') << text;
    seen.push_back(text.substr(28));
  }
  EXPECT_EQ(seen, (std::vector<std::string>{"INFO depthpane_gui: Starting up",
                                            "WARN depthpane::ws_client: gap",
                                            "ERROR depthpane::quic_client: broken"}));
}

TEST_F(LogTest, SecondInstallationFailsWithTheFixedMessage) {
  ASSERT_TRUE(install_logging({}, spdlog::level::info));
  auto again = install_logging({}, spdlog::level::info);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error(), "Unable to install global subscriber");
}

// SetUp has emptied the registry, yet app() must still give a logger that can be called.
TEST_F(LogTest, WithoutInstallationLoggingIsSilent) {
  EXPECT_NO_THROW(app()->info("nobody listens"));
}

}  // namespace
}  // namespace depthpane::log

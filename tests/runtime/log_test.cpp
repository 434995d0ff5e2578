#include "runtime/log.hpp"

#include <gtest/gtest.h>
#include <spdlog/sinks/ostream_sink.h>
#include <spdlog/spdlog.h>
#include <regex>
#include <sstream>

namespace depthpane::log {
namespace {

class LogTest : public ::testing::Test {
 protected:
  void SetUp() override { spdlog::drop_all(); }
  void TearDown() override { spdlog::drop_all(); }
};

TEST_F(LogTest, LinesCarryTimestampLevelTargetAndMessage) {
  std::ostringstream out;
  auto sink = std::make_shared<spdlog::sinks::ostream_sink_mt>(out);
  ASSERT_TRUE(install_logging({sink}, spdlog::level::info));
  gui()->info("Starting {}", "up");
  ws_client()->warn("gap");
  quic_client()->error("broken");
  ws_client()->debug("dropped below the maximum level");
  const std::regex line(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{6}Z (INFO|WARN|ERROR) (\S+): (.*))");
  std::istringstream lines(out.str());
  std::vector<std::string> seen;
  for (std::string text; std::getline(lines, text);) {
    std::smatch match;
    ASSERT_TRUE(std::regex_match(text, match, line)) << text;
    seen.push_back(match[1].str() + " " + match[2].str() + " " + match[3].str());
  }
  EXPECT_EQ(seen, (std::vector<std::string>{"INFO depthpane_gui Starting up",
                                            "WARN depthpane::ws_client gap",
                                            "ERROR depthpane::quic_client broken"}));
}

TEST_F(LogTest, SecondInstallationFailsWithTheFixedMessage) {
  ASSERT_TRUE(install_logging({}, spdlog::level::info));
  auto again = install_logging({}, spdlog::level::info);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error(), "Unable to install global subscriber");
}

TEST_F(LogTest, WithoutInstallationLoggingIsSilent) {
  EXPECT_NO_THROW(gui()->info("nobody listens"));
}

}  // namespace
}  // namespace depthpane::log

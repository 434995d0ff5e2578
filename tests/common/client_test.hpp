#pragma once

#include <gtest/gtest.h>
#include <spdlog/spdlog.h>

#include <iostream>
#include <string>
#include <utility>
#include <vector>

#include "log_capture.hpp"

namespace depthpane::testing {

// A test of one client (a feed transport, the LULD client) against relays in
// this process: the log is captured and printed for a failed test, and the
// client's own lines are told from the relay's by their log target.
class ClientTest : public ::testing::Test {
 protected:
  explicit ClientTest(std::string client_target) : client_target_(std::move(client_target)) {}

  void TearDown() override {
    if (HasFailure())
      log.print(std::cerr);
  }

  // Every line is the client's or the relay's: the client logs under its
  // own target and nothing else.
  void expect_only_client_and_relay_lines() const {
    for (const auto& line : log.lines())
      if (line.target != kRelayTarget) {
        EXPECT_EQ(line.target, client_target_) << line.text;
      }
  }

  std::vector<LogCapture::Line> client_lines() const { return log.lines_of(client_target_); }

  std::vector<std::string> client_texts() const {
    std::vector<std::string> out;
    for (auto& line : client_lines())
      out.push_back(std::move(line.text));
    return out;
  }

  std::vector<std::string> client_texts(spdlog::level::level_enum level) const {
    return log.texts_of(client_target_, level);
  }

  static constexpr const char* kRelayTarget = "depthpane_relay";

  LogCapture log;

 private:
  std::string client_target_;
};

}  // namespace depthpane::testing

// wss for the LULD feed: the same certificate check as the L2 feed's (the
// system's trusted roots and the URL's host). The test CA is made "system
// trusted" through SSL_CERT_FILE, set for this process only; the client has
// no switch that weakens the check.

#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <string>
#include <vector>

#include "../ws_client/log_capture.hpp"
#include "../ws_client/relay_fixture.hpp"
#include "luld_run.hpp"

extern char** environ;

namespace depthpane::app {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using depthpane::testing::events_named;
using depthpane::testing::LogCapture;
using depthpane::testing::LuldRun;
using depthpane::testing::TestRelay;
using spdlog::level::info;
using spdlog::level::warn;

const LuldOptions kQuickReconnect{100ms};

bool run_program(const std::vector<std::string>& args) {
  std::vector<char*> argv;
  for (const auto& arg : args)
    argv.push_back(const_cast<char*>(arg.c_str()));
  argv.push_back(nullptr);
  pid_t pid = 0;
  if (posix_spawn(&pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0)
    return false;
  int status = 0;
  return waitpid(pid, &status, 0) == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

class LuldTls : public ::testing::Test {
 protected:
  // Two throwaway CAs: the first is trusted, the second is not.
  static void SetUpTestSuite() {
    const std::string script = DEPTHPANE_MAKE_TEST_CERTS;
    char pattern[] = "/tmp/depthpane-luld-tls-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    dir_ = pattern;
    ASSERT_TRUE(run_program({"/bin/bash", script, (dir_ / "trusted").string()}));
    ASSERT_TRUE(run_program({"/bin/bash", script, (dir_ / "untrusted").string()}));
    ASSERT_EQ(setenv("SSL_CERT_FILE", (dir_ / "trusted" / "ca.pem").c_str(), 1), 0);
  }
  static void TearDownTestSuite() {
    unsetenv("SSL_CERT_FILE");
    std::error_code ignored;
    fs::remove_all(dir_, ignored);
  }

  void TearDown() override {
    if (HasFailure())
      for (const auto& line : log.lines())
        std::cerr << "  log: " << line.target << ": " << line.text << '\n';
  }

  static relay::RelayOptions tls_options(const std::string& set, std::string address) {
    relay::RelayOptions options;
    options.address = std::move(address);
    options.tls_cert_file = (dir_ / set / "server.pem").string();
    options.tls_key_file = (dir_ / set / "server.key").string();
    options.messages_per_second = 0;
    return options;
  }

  inline static fs::path dir_;
  LogCapture log;
};

TEST_F(LuldTls, ATrustedCertificateForTheHostIsAccepted) {
  TestRelay relay("", tls_options("trusted", "127.0.0.1"));
  const std::string url =
      "wss://localhost:" + std::to_string(relay.server().port()) + "/api/ws/luld";
  LuldRun run("AAPL", url, kQuickReconnect);
  ASSERT_TRUE(run.shell->events.wait_until(
      [](const auto& lines) { return !events_named(lines, event_name::kLuldUpdate).empty(); }));
  EXPECT_EQ(log.count(info, "LULD WS connected, subscribed to AAPL"), 1u);
}

struct Refusal {
  const char* name;
  const char* cert_set;
  const char* address;
  const char* reason;
};

class RefusedCertificate : public LuldTls, public ::testing::WithParamInterface<Refusal> {};

TEST_P(RefusedCertificate, IsWarnedAboutAndRetried) {
  TestRelay relay("", tls_options(GetParam().cert_set, GetParam().address));
  const std::string url = relay.server().url(relay::Endpoint::luld);
  ASSERT_TRUE(url.starts_with("wss://")) << url;
  LuldRun run("AAPL", url + "?api_key=Secret-Key", kQuickReconnect);
  const std::string expected =
      "LULD WS connect failed (" + url +
      "?api_key=[REDACTED]): certificate verify failed (SSL routines): " + GetParam().reason;
  ASSERT_TRUE(log.wait_for(warn, expected, 2));
  run.signal(true);
  ASSERT_TRUE(run.wait_ended());
  EXPECT_TRUE(run.shell->events.lines().empty());
  EXPECT_TRUE(relay.server().observe().luld.empty()) << "no upgrade request went out";
}

INSTANTIATE_TEST_SUITE_P(Table, RefusedCertificate,
                         ::testing::Values(Refusal{"untrusted_ca", "untrusted", "127.0.0.1",
                                                   "self-signed certificate in certificate chain"},
                                           // The certificate names 127.0.0.1 and localhost only.
                                           Refusal{"wrong_host", "trusted", "127.0.0.2",
                                                   "IP address mismatch"}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace depthpane::app

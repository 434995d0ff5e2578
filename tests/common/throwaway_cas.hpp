#pragma once

// Two throwaway CAs for TLS tests, made by scripts/make-test-certs.sh (the
// including target defines DEPTHPANE_MAKE_TEST_CERTS): "trusted" becomes the
// system's trusted roots for this process alone through SSL_CERT_FILE,
// "untrusted" does not. The clients under test have no switch that weakens
// their certificate check.

#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "relay/relay_server.hpp"

extern char** environ;

namespace depthpane::testing {

class ThrowawayCas {
 public:
  // Call from SetUpTestSuite; ASSERTs fail the suite.
  void make() {
    char pattern[] = "/tmp/depthpane-tls-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    dir_ = pattern;
    for (const char* set : {"trusted", "untrusted"})
      ASSERT_TRUE(run_program({"/bin/bash", DEPTHPANE_MAKE_TEST_CERTS, (dir_ / set).string()}));
    ASSERT_EQ(::setenv("SSL_CERT_FILE", (dir_ / "trusted" / "ca.pem").c_str(), 1), 0);
  }

  // Call from TearDownTestSuite.
  void remove() {
    ::unsetenv("SSL_CERT_FILE");
    std::error_code ignored;
    std::filesystem::remove_all(dir_, ignored);
  }

  // The folder holding `set`'s ca.pem, server.pem and server.key.
  std::filesystem::path folder(const std::string& set) const { return dir_ / set; }

  // Relay options serving the certificate of `set` on `address`.
  relay::RelayOptions relay_options(const std::string& set, std::string address) const {
    relay::RelayOptions options;
    options.address = std::move(address);
    options.tls_cert_file = (folder(set) / "server.pem").string();
    options.tls_key_file = (folder(set) / "server.key").string();
    return options;
  }

 private:
  // Runs a program with arguments, no shell in between; true on exit status 0.
  static bool run_program(const std::vector<std::string>& args) {
    std::vector<char*> argv;
    for (const auto& arg : args)
      argv.push_back(const_cast<char*>(arg.c_str()));
    argv.push_back(nullptr);
    pid_t pid = 0;
    if (::posix_spawn(&pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0)
      return false;
    int status = 0;
    return ::waitpid(pid, &status, 0) == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0;
  }

  std::filesystem::path dir_;
};

}  // namespace depthpane::testing

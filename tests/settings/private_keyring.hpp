#pragma once

#include <gtest/gtest.h>
#include <signal.h>

#include <cstdlib>
#include <filesystem>
#include <future>
#include <memory>
#include <optional>
#include <string>

#include "settings/credential_store.hpp"
#include "settings/settings_worker.hpp"

namespace depthpane::testing {

inline std::filesystem::path home() {
  return std::getenv("HOME");
}

inline std::filesystem::path saved_file() {
  return home() / ".config" / "velmora" / "depthpane-gui.json";
}

// Runs one credential store call on the settings worker and waits for it.
template <class Outcome, class Start>
Outcome on_settings_worker(Start start) {
  auto answer = std::make_shared<std::promise<Outcome>>();
  auto future = answer->get_future();
  app::SettingsWorker::shared().post([answer, start](app::SettingsWorker::Finished finished) {
    start([answer, finished](Outcome outcome) {
      answer->set_value(std::move(outcome));
      finished();
    });
  });
  return future.get();
}

inline app::StoredApiKey stored_api_key() {
  return on_settings_worker<app::StoredApiKey>(
      [](auto done) { app::read_stored_api_key(std::move(done)); });
}

inline Result<void> put_api_key(std::optional<std::string> key) {
  return on_settings_worker<Result<void>>(
      [key](auto done) { app::store_api_key(key, std::move(done)); });
}

// The private keyring's daemon, stopped for the life of the object: it keeps
// its bus name but answers nothing, as a hung Secret Service would.
class PausedKeyring {
 public:
  PausedKeyring() : pid_(std::atoi(std::getenv("DEPTHPANE_KEYRING_PID"))) {
    if (pid_ > 0)
      ::kill(pid_, SIGSTOP);
  }
  ~PausedKeyring() {
    if (pid_ > 0)
      ::kill(pid_, SIGCONT);
  }
  PausedKeyring(const PausedKeyring&) = delete;
  PausedKeyring& operator=(const PausedKeyring&) = delete;
  bool valid() const { return pid_ > 0; }

 private:
  pid_t pid_;
};

// Each test starts with no settings file and no credential entry (the same
// private world serves every test when the binary runs them all at once).
class PrivateSettingsWorld : public ::testing::Test {
 protected:
  void SetUp() override {
    // These tests write to the credential store and the home folder, so they
    // run only inside with_private_keyring.sh (ctest starts them that way),
    // which gives them a D-Bus session, keyring and home of their own.
    ASSERT_NE(std::getenv("DEPTHPANE_PRIVATE_KEYRING"), nullptr)
        << "run through tests/settings/with_private_keyring.sh (ctest does)";
    std::filesystem::remove_all(home() / ".config");
    auto cleared = put_api_key(std::nullopt);
    ASSERT_TRUE(cleared) << cleared.error();
  }
  void TearDown() override { std::filesystem::remove_all(home() / ".config"); }
};

}  // namespace depthpane::testing

#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>

#include "runtime/result.hpp"

namespace depthpane::app {

// How long a credential store call may take before it is given up. A store
// that is not running fails within milliseconds, but one whose service hangs
// would otherwise hold the call for the whole D-Bus timeout (25 s).
inline constexpr std::chrono::milliseconds kCredentialStoreTimeout{3000};

// The API key, or none when the store has no entry; or the store's error.
using StoredApiKey = Result<std::optional<std::string>>;

// The API key's entry in the user's credential store (the Secret Service:
// service "depthpane", account "api_key").
//
// Both calls must be made on the settings worker's thread, whose main context
// completes them; `done` runs there too, exactly once, at the latest when
// `timeout` has passed (with an error saying so).
void read_stored_api_key(std::function<void(StoredApiKey)> done,
                         std::chrono::milliseconds timeout = kCredentialStoreTimeout);

// Writes `key` into the entry, or removes the entry when `key` is absent
// (removing an entry that does not exist succeeds).
void store_api_key(const std::optional<std::string>& key, std::function<void(Result<void>)> done,
                   std::chrono::milliseconds timeout = kCredentialStoreTimeout);

}  // namespace depthpane::app

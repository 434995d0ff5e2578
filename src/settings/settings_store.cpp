#include "settings/settings_store.hpp"

#include <future>
#include <memory>
#include <utility>

#include "settings/credential_store.hpp"
#include "settings/endpoint_url.hpp"
#include "settings/settings_file.hpp"
#include "settings/settings_json.hpp"
#include "settings/settings_worker.hpp"

namespace depthpane::app {

namespace {

StoredApiKey wait_for_stored_api_key() {
  auto answer = std::make_shared<std::promise<StoredApiKey>>();
  auto stored = answer->get_future();
  SettingsWorker::shared().post([answer](SettingsWorker::Finished finished) {
    read_stored_api_key([answer, finished](StoredApiKey key) {
      answer->set_value(std::move(key));
      finished();
    });
  });
  return stored.get();
}

// Whoever built the settings, no URL is saved with a key in it; a key found
// there goes to the credential store when no other key was given.
SavedSettings without_keys_in_urls(SavedSettings settings) {
  for (auto* url : {&settings.remote, &settings.luld_ws_url, &settings.quic_url}) {
    if (*url)
      settings.api_key = take_embedded_api_key(std::move(settings.api_key), {&**url});
  }
  return settings;
}

}  // namespace

SavedSettings load_saved_settings() {
  const auto path = settings_path();
  if (!path)
    return {};
  auto saved = read_settings_file(*path).value_or(SavedSettings{});
  // The store is asked even when the file gave nothing; its entry wins over
  // a key still left in the file.
  auto stored = wait_for_stored_api_key();
  if (stored && *stored)
    saved.api_key = std::move(**stored);
  return saved;
}

void write_saved_settings(SavedSettings settings, std::function<void(Result<void>)> done) {
  auto path = settings_path();
  if (!path) {
    done(Result<void>{});
    return;
  }
  SettingsWorker::shared().post([path = std::move(*path),
                                 settings = without_keys_in_urls(std::move(settings)),
                                 done = std::move(done)](SettingsWorker::Finished finished) {
    auto settle = [done, finished](Result<void> outcome) {
      done(std::move(outcome));
      finished();
    };
    if (auto folder = create_folders(path.parent_path()); !folder)
      return settle(std::move(folder));
    store_api_key(settings.api_key, [path, settings, settle](Result<void> stored) {
      if (!stored)
        return settle(std::move(stored));
      auto file_form = settings;
      file_form.api_key = std::nullopt;  // the key lives in the credential store only
      settle(replace_file(path, format_saved_settings(file_form)));
    });
  });
}

}  // namespace depthpane::app

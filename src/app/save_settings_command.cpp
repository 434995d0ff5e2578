#include "app/save_settings_command.hpp"

#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <mutex>
#include <utility>

#include "app/connection.hpp"
#include "settings/endpoint_url.hpp"
#include "settings/settings_store.hpp"

namespace depthpane::app {

namespace asio = boost::asio;

namespace {

// The command's wait for the settings worker. The worker's hand-back must be
// entirely over before the command can go on: a front end may tear the
// runtime down as soon as the last command has answered, and the worker
// thread would otherwise still be inside the runtime's wake-up call.
template <class Handler>
struct WorkerCompletion {
  explicit WorkerCompletion(Handler waiting) : handler(std::move(waiting)) {}

  void hand_back(const std::shared_ptr<WorkerCompletion>& self, Result<void> outcome) {
    std::lock_guard handing_back(mutex);
    asio::post(asio::get_associated_executor(handler), [self, outcome = std::move(outcome)] {
      { std::lock_guard handed_back(self->mutex); }
      auto resume = std::move(self->handler);
      resume(outcome);
    });
  }

  std::mutex mutex;
  Handler handler;
};

// Saves the settings in force. The snapshot and the start of the save happen
// under the settings lock, so saves start in the order of their snapshots and
// the last one to finish writes the newest values. The lock is not held while
// the save runs: that happens on the settings worker, and the command waits
// for it without holding up a runtime thread.
asio::awaitable<Result<void>> save_current_settings(AppState& state) {
  return asio::async_initiate<const asio::use_awaitable_t<>&, void(Result<void>)>(
      [&state](auto handler) {
        auto waiting = std::make_shared<WorkerCompletion<decltype(handler)>>(std::move(handler));
        auto settings = state.settings.lock();
        write_saved_settings(
            SavedSettings{.remote = settings->remote,
                          .api_key = settings->api_key,
                          .luld_ws_url = settings->luld_ws_url,
                          .protocol = settings->protocol,
                          .quic_url = settings->quic_url},
            [waiting](Result<void> outcome) { waiting->hand_back(waiting, std::move(outcome)); });
      },
      asio::use_awaitable);
}

}  // namespace

asio::awaitable<Result<void>> save_settings_command(std::shared_ptr<AppState> state,
                                                    std::string remote, std::string api_key,
                                                    std::string luld_ws_url) {
  {
    auto settings = state->settings.lock();
    settings->remote = std::move(remote);
    settings->luld_ws_url = std::move(luld_ws_url);
    // A key typed into a URL leaves it and, when the key field is empty,
    // becomes the key: so it is saved in the credential store, never in the
    // file, and reaches the relay once.
    settings->api_key = take_embedded_api_key(
        api_key.empty() ? std::nullopt : std::optional<std::string>(std::move(api_key)),
        {&settings->remote, &settings->luld_ws_url, &settings->quic_url});
  }
  if (auto saved = co_await save_current_settings(*state); !saved)
    co_return saved;
  // Restart a running connection so that the new URL and key take effect.
  const auto symbol = state->symbol.get();
  if (symbol && state->connected.get())
    co_return co_await connect_procedure(state, *symbol);
  co_return Result<void>{};
}

}  // namespace depthpane::app

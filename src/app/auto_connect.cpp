/*
 * Starts the feed that the launch configuration names, a recording taking precedence over a
 * symbol. A recording's error goes back to the caller, while a failed connect reaches only the
 * log, because the procedure is spawned and its outcome comes later.
 */
#include "app/auto_connect.hpp"

#include <boost/asio/co_spawn.hpp>
#include <exception>

#include "app/connection.hpp"
#include "app/replay_session.hpp"
#include "app/symbol_text.hpp"
#include "runtime/log.hpp"

namespace depthpane::app {

void auto_connect(const std::shared_ptr<AppState>& state,
                  const std::optional<std::string>& symbol) {
  if (!symbol)
    return;
  auto normalized = normalize_symbol(*symbol);
  if (normalized.empty())
    return;
  // The procedure can fail by exception or by an error result, so the completion handler looks at
  // both.
  boost::asio::co_spawn(state->executor(), connect_procedure(state, std::move(normalized)),
                        [](std::exception_ptr failure, Result<void> outcome) {
                          if (failure) {
                            try {
                              std::rethrow_exception(failure);
                            } catch (const std::exception& error) {
                              log::app()->error("Auto-connect failed: {}", error.what());
                            }
                          } else if (!outcome) {
                            log::app()->error("Auto-connect failed: {}", outcome.error());
                          }
                        });
}

Result<void> start_feed(const std::shared_ptr<AppState>& state, const LaunchConfig& config) {
  if (config.replay)
    return start_replay(state, *config.replay);
  auto_connect(state, config.symbol);
  // Success here does not mean connected, only that the attempt, if any, was started.
  return {};
}

}  // namespace depthpane::app

/*
 * Builds the shared state record from the launch configuration. For a replay, `create` first wraps
 * the front end's shell in a `ReplayOutput`, so the state and its status board are built on the
 * wrapper and not on the shell itself. The constructor then copies the configuration into the
 * separately locked fields and loads the alert rules.
 */
#include "app/app_state.hpp"

#include <utility>

namespace depthpane::app {

std::shared_ptr<AppState> AppState::create(boost::asio::any_io_executor executor,
                                           const LaunchConfig& config, std::shared_ptr<Shell> shell,
                                           AppOptions options) {
  std::shared_ptr<ReplayOutput> replay_output;
  if (config.replay) {
    replay_output = std::make_shared<ReplayOutput>(std::move(shell));
    shell = replay_output;
  }
  auto state =
      std::make_shared<AppState>(std::move(executor), config, std::move(shell), std::move(options));
  state->replay_output_ = std::move(replay_output);
  return state;
}

// Members initialise in the order the class declares them: the users of `executor`, `shell` and
// `options` come before the private members that move from them. Moving those members up would
// hand the others emptied values.
AppState::AppState(boost::asio::any_io_executor executor, const LaunchConfig& config,
                   std::shared_ptr<Shell> shell, AppOptions options)
    : settings(ConnectionSettings{.remote = config.remote,
                                  .luld_ws_url = config.luld_ws_url,
                                  .protocol = config.protocol,
                                  .quic_url = config.quic_url,
                                  .api_key = config.api_key}),
      ibkr_rows(config.ibkr_rows),
      depth(config.depth),
      luld_enabled(config.luld_enabled),
      connect_lock(executor),
      feed_status(std::make_shared<FeedStatusBoard>(shell)),
      history(std::make_shared<HistoryKeeper>(options.history)),
      chart_visible(config.chart),
      watch(config.watch),
      alerts(std::make_shared<AlertWatch>()),
      executor_(std::move(executor)),
      shell_(std::move(shell)),
      options_(std::move(options)) {
  alerts->set_rules(config.watch.alerts);
}

}  // namespace depthpane::app

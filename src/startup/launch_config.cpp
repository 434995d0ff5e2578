/*
 * Chooses each connection setting on its own, so a saved remote can go with a typed protocol.
 */
#include "startup/launch_config.hpp"

#include "settings/endpoint_url.hpp"

namespace depthpane::app {

LaunchConfig make_launch_config(const Args& args, const SavedSettings& saved) {
  LaunchConfig config{
      .remote = saved.remote.value_or(args.remote),
      .luld_ws_url = saved.luld_ws_url.value_or(args.luld_ws_url),
      .protocol = saved.protocol.value_or(args.protocol),
      .quic_url = saved.quic_url.value_or(args.quic_url),
      .api_key = std::nullopt,
      .symbol = args.symbol,
      .depth = args.depth,
      .ibkr_rows = args.ibkr_rows,
      .luld_enabled = args.luld_enabled,
      .chart = args.chart,
      .replay = args.replay,
      .watch = {},
  };
  // Runs after the merge, on pointers to config's own URLs, so keys in saved URLs are taken out
  // too. Presence decides, not content: an empty saved key still hides --api-key.
  config.api_key = take_embedded_api_key(saved.api_key ? saved.api_key : args.api_key,
                                         {&config.remote, &config.luld_ws_url, &config.quic_url});
  return config;
}

}  // namespace depthpane::app

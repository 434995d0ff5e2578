#pragma once

#include <boost/asio/awaitable.hpp>
#include <memory>
#include <string>

#include "app/app_state.hpp"
#include "runtime/result.hpp"

namespace depthpane::app {

// The `save_settings` command: takes the new L2 URL, API key (empty for none)
// and LULD URL into the running settings, saves all five connection settings,
// and restarts a running connection so that the new URL and key take effect.
// An `api_key` parameter in a URL is taken out of it; its value is the key
// when `api_key` is empty.
// A failed save returns its error text; the new values are in use anyway,
// and nothing restarts.
boost::asio::awaitable<Result<void>> save_settings_command(std::shared_ptr<AppState> state,
                                                           std::string remote, std::string api_key,
                                                           std::string luld_ws_url);

}  // namespace depthpane::app

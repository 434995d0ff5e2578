#pragma once

#include <boost/asio/awaitable.hpp>
#include <memory>
#include <string>

#include "app/app_state.hpp"
#include "page_protocol/payloads.hpp"
#include "runtime/result.hpp"

namespace depthpane::app {

// Runs the page command `name` with its JSON arguments, as its entry in the
// command table says: the arguments are checked first (a missing key or a
// wrong JSON type refuses the call before the command runs); an unknown name
// is refused too. The result is the command's JSON result (null for none) or
// its error text.
boost::asio::awaitable<Result<Json>> invoke_command(std::shared_ptr<AppState> state,
                                                    std::string name, Json args);

}  // namespace depthpane::app

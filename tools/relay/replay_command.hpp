#pragma once

// `depthpane-relay --replay FILE [--speed X|max] [--summary]`: the steps
// between the command line and the running relay. Internal to the relay.

#include <string>
#include <variant>

#include "relay/relay_server.hpp"

namespace depthpane::relay {

struct ReplayRequest {
  std::string file;
  std::string speed = "1";
  bool summary = false;
};

// Either the program ends now with this status (summary printed, or an
// error logged), or the relay goes on to serve the recording of `symbol`.
struct ReplayExit {
  int status = 0;
};
struct ReplayReady {
  std::string symbol;
};

// Reads the recording through (one block at a time) and, unless a summary
// was asked for, puts its scripts into `options`; each connection then reads
// the file again as it is served. A recording that ends early is served up
// to where it ends, with a WARN line naming the offset.
std::variant<ReplayExit, ReplayReady> prepare_replay(const ReplayRequest& request,
                                                     RelayOptions& options);

}  // namespace depthpane::relay

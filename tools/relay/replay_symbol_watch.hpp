#pragma once

// Watches the subscribes that reach a replaying relay and writes one WARN
// line for each symbol other than the recording's: the recording is served
// all the same. Internal to the relay.

#include <atomic>
#include <set>
#include <string>
#include <thread>

#include "relay/relay_server.hpp"

namespace depthpane::relay {

class ReplaySymbolWatch {
 public:
  // `server` must outlive the watch.
  ReplaySymbolWatch(const RelayServer& server, std::string recorded_symbol);
  // Looks at the subscribes received so far one last time, then stops.
  ~ReplaySymbolWatch();
  ReplaySymbolWatch(const ReplaySymbolWatch&) = delete;
  ReplaySymbolWatch& operator=(const ReplaySymbolWatch&) = delete;

 private:
  void run();
  void check(const RelayObservation& seen);

  const RelayServer& server_;
  const std::string recorded_symbol_;
  std::size_t texts_checked_ = 0;
  std::set<std::string> warned_;
  std::atomic<bool> stopping_ = false;
  std::thread thread_;
};

}  // namespace depthpane::relay

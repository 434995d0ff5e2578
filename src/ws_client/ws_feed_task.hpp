#pragma once

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <memory>
#include <string>

#include "feed/feed_channels.hpp"
#include "feed/feed_status.hpp"
#include "runtime/clock_grid.hpp"
#include "runtime/watch.hpp"

namespace depthpane::record {
class Recorder;
}

namespace depthpane::ws_client {

struct WsFeedOptions {
  // Pause after a failed attempt or a lost connection.
  std::chrono::steady_clock::duration reconnect_delay = std::chrono::seconds(5);
  // A feed that has been read up to its last byte waits before it reads
  // again, until the next point of the steady clock's grid of this interval
  // (zero: it reads as soon as anything comes), so that what trickles in
  // meanwhile is read in one go, where a read for each message cost a
  // wake-up of the runtime. The application paces it on the grid of its
  // publications: a read lands just before one, which shows what it read. A
  // read's worth arriving ends the wait, and a feed with more waiting is read
  // at once, so a burst is never held back.
  std::chrono::steady_clock::duration read_pacing = std::chrono::steady_clock::duration::zero();
  // Where that grid starts: the clock's zero, as for the publications.
  std::chrono::steady_clock::time_point read_grid_origin = runtime::kClockGridOrigin;
  // When set, every binary message goes to it as received, before decoding.
  record::Recorder* recorder = nullptr;
  // Told every change of the connection's state and the time of the
  // messages; none: nobody listens.
  std::shared_ptr<feed::FeedStatusReporter> status = nullptr;
};

// The WebSocket transport of one symbol: connects to `endpoint_url` (ws or
// wss, the API key already in it), subscribes, turns the relay's messages into
// feed events on `senders`, and reconnects after every failure until the
// shutdown signal turns true (or its sender is gone) or nobody reads the
// events any more. Never fails; it logs and goes on. All its socket work runs
// on a strand of its own, so it may be spawned on a multi-threaded executor.
boost::asio::awaitable<void> ws_feed_task(std::string symbol, std::string endpoint_url,
                                          runtime::ShutdownReceiver shutdown,
                                          feed::FeedSenders senders, WsFeedOptions options = {});

}  // namespace depthpane::ws_client

#pragma once

// The consumer of the firehose benchmarks: counts depth events and nothing
// else, so that what is measured is the transport.

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>

#include "feed/channel.hpp"
#include "feed/feed_events.hpp"
#include "runtime/watch.hpp"

namespace depthpane::bench {

// Counts depth events until `expected` arrived (or the stream ended), notes
// when the last one came, and then stops the transport.
inline boost::asio::awaitable<void> count_depth(feed::Receiver<feed::DepthEvent> depth,
                                                std::uint64_t expected, std::uint64_t& count,
                                                std::chrono::steady_clock::time_point& last,
                                                runtime::ShutdownSender& shutdown) {
  while (count < expected) {
    if (!co_await depth.receive())
      break;
    ++count;
    bool ended = false;
    while (count < expected && depth.try_receive(ended))
      ++count;
  }
  last = std::chrono::steady_clock::now();
  shutdown.send(true);
}

}  // namespace depthpane::bench

#pragma once

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "feed/feed_channels.hpp"
#include "feed/feed_status.hpp"
#include "runtime/result.hpp"
#include "runtime/watch.hpp"

namespace depthpane::record {
class Recorder;
}

namespace depthpane::quic_client {

struct QuicFeedOptions {
  // Pause after every end of a connection.
  std::chrono::steady_clock::duration reconnect_delay = std::chrono::seconds(3);
  // Offered to the relay; the shorter of the two sides' values applies. The
  // client sends no keep-alives, so a quiet relay ends the connection here.
  std::chrono::milliseconds idle_timeout = std::chrono::seconds(30);
  // Receives every L2 message as it came, before it is decoded; none: the
  // session is not recorded.
  record::Recorder* recorder = nullptr;
  // Told every change of the connection's state and the time of the
  // messages; none: nobody listens.
  std::shared_ptr<feed::FeedStatusReporter> status = nullptr;
};

// The QUIC transport of one symbol: connects to `relay_url` (quic://host:port),
// authenticates with `api_key`, subscribes, turns the datagrams and streams
// the relay sends into feed events on `senders`, and connects again 3 seconds
// after every end of a connection until the shutdown signal turns true (or
// its sender is gone). Never fails; it logs and goes on. Its work runs on a
// strand of its own, so it may be spawned on a multi-threaded executor.
boost::asio::awaitable<void> quic_feed_task(std::string symbol, std::string relay_url,
                                            std::optional<std::string> api_key,
                                            runtime::ShutdownReceiver shutdown,
                                            feed::FeedSenders senders,
                                            QuicFeedOptions options = {});

// One connection from its start to its end: nothing when it ended cleanly
// (shutdown, or nobody reads the events any more), else why it failed. Must
// run on a strand.
boost::asio::awaitable<Result<void>> run_quic_connection(const std::string& relay_url,
                                                         const std::string& symbol,
                                                         const std::optional<std::string>& api_key,
                                                         feed::FeedSenders& senders,
                                                         runtime::ShutdownReceiver& shutdown,
                                                         const QuicFeedOptions& options);

}  // namespace depthpane::quic_client

/*
 * Runs quic_feed_task inside the FeedTaskRun harness: the base supplies the shutdown receiver and
 * the senders, and the constructor's lambda passes them on with the caller's own arguments.
 */
#pragma once

#include <optional>
#include <string>
#include <utility>

#include "feed_task_run.hpp"
#include "quic_client/quic_feed_task.hpp"

namespace depthpane::testing {

// quic_feed_task in a FeedTaskRun.
class QuicTaskRun : public FeedTaskRun {
 public:
  QuicTaskRun(std::string symbol, std::string url, std::optional<std::string> api_key,
              quic_client::QuicFeedOptions options, bool shutdown_initially = false)
      : FeedTaskRun(
            [&](runtime::ShutdownReceiver shutdown, feed::FeedSenders senders) {
              // Moves out of constructor parameters captured by reference, so the lambda is good
              // for one call, made before the constructor returns.
              return quic_client::quic_feed_task(std::move(symbol), std::move(url),
                                                 std::move(api_key), std::move(shutdown),
                                                 std::move(senders), options);
            },
            shutdown_initially) {}
};

}  // namespace depthpane::testing

/*
 * Adapts the feed task to the common test runner, which supplies the shutdown receiver and
 * senders.
 */
#pragma once

#include <string>
#include <utility>

#include "feed_task_run.hpp"
#include "ws_client/ws_feed_task.hpp"

namespace depthpane::testing {

// ws_feed_task in a FeedTaskRun.
class WsTaskRun : public FeedTaskRun {
 public:
  WsTaskRun(std::string symbol, std::string url, ws_client::WsFeedOptions options = {},
            bool shutdown_initially = false)
      : FeedTaskRun(
            [&](runtime::ShutdownReceiver shutdown, feed::FeedSenders senders) {
              // Moves from constructor parameters captured by reference, so the lambda may run
              // just once, before the constructor returns.
              return ws_client::ws_feed_task(std::move(symbol), std::move(url), std::move(shutdown),
                                             std::move(senders), options);
            },
            shutdown_initially) {}
};

}  // namespace depthpane::testing

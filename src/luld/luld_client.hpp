#pragma once

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "feed/feed_status.hpp"
#include "page_protocol/payloads.hpp"
#include "page_protocol/shell.hpp"
#include "runtime/watch.hpp"

namespace depthpane::record {
class Recorder;
}

namespace depthpane::app {

struct LuldOptions {
  // Pause after a failed attempt or a lost connection.
  std::chrono::steady_clock::duration reconnect_delay = std::chrono::seconds(5);
  // Every text message goes to it as received; none: the session's
  // recording, if there is one.
  record::Recorder* recorder = nullptr;
  // Told every change of the connection's state and the time of every
  // message; none: nobody listens.
  std::shared_ptr<feed::FeedStatusReporter> status = nullptr;
  // Told every band as the page is; none: nobody listens.
  std::function<void(const LuldUpdatePayload&)> on_band = nullptr;
};

// The LULD band feed of one symbol: connects to `endpoint_url` (ws or wss,
// the API key already in it), subscribes, emits `luld-update` for every band
// message and `luld-connection-status` when a subscription starts and ends,
// answers keep-alives, and reconnects after every failure until the shutdown
// signal asks it to stop (or its sender is gone). A failed subscribe is
// retried at once, but only once in a row: when the next connection fails to
// subscribe too, the usual pause applies, so a relay that drops every
// connection after the handshake is not hammered. Never fails; it logs and
// goes on. Must run on a strand (TaskHandle::spawn gives it one): its
// connection is not thread-safe.
boost::asio::awaitable<void> luld_client_task(std::string symbol, std::string endpoint_url,
                                              runtime::ShutdownReceiver shutdown,
                                              std::shared_ptr<Shell> shell,
                                              LuldOptions options = {});

}  // namespace depthpane::app

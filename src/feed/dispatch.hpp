#pragma once

#include <boost/asio/awaitable.hpp>

#include "feed/feed_channels.hpp"
#include "feed/l2_message.hpp"

namespace depthpane::feed {

// Turns one message body into feed events and sends them, waiting while a
// channel is full. Returns consumer_gone: true when a depth, trade or
// rt_volume event could not be delivered because its receiver is gone.
boost::asio::awaitable<bool> dispatch_message(L2Message message, FeedSenders& senders);

}  // namespace depthpane::feed

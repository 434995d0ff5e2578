#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <cstdint>
#include <utility>
#include <variant>
#include <vector>

#include "feed/feed_channels.hpp"
#include "feed/feed_status.hpp"
#include "feed/intake.hpp"
#include "feed/l2_message.hpp"
#include "page_protocol/payloads.hpp"
#include "record/reader.hpp"

namespace depthpane::app {

// A recorded message, decoded and ready to apply.
struct ReplayMessage {
  std::uint64_t receive_ns = 0;  // since the recording started
  // What it says: nothing when it did not decode (or is a LULD message that
  // is no band), an L2 message, or a LULD band.
  std::variant<std::monostate, feed::L2Message, LuldUpdatePayload> content;
};

// Decodes a recording's messages in its order, L2 ones through the intake of
// a live transport (decoding, the sequence check and its lines). Needs no
// state of the replay, so it can run ahead of the task that applies them.
// Not thread-safe: one thread drives it.
class ReplayDecoder {
 public:
  explicit ReplayDecoder(boost::asio::any_io_executor executor);

  ReplayMessage decode(const record::RecordView& record);
  // The same, put at the end of `out` (without moving it there).
  void decode_into(const record::RecordView& record, std::vector<ReplayMessage>& out);

  // Reading goes on elsewhere: the next message is no gap.
  void restart() { intake_.restart(); }

 private:
  void decode_to(const record::RecordView& record, ReplayMessage& message);

  // The intake hands its messages back here, never to these channels.
  std::pair<feed::FeedSenders, feed::FeedReceivers> unused_channels_;
  feed::FeedStatusReporter quiet_status_;
  feed::Intake intake_;
};

}  // namespace depthpane::app

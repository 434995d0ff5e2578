#pragma once

#include <cstdint>
#include <variant>

#include "feed/intake_steps.hpp"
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
  // The relay's sequence number of an L2 message.
  std::uint64_t seq = 0;
};

// Decodes a recording's messages with the steps of a live transport's intake
// (decoding and its lines, then the sequence check and its lines). The
// decoding needs no state, so several threads can run it ahead of the task
// that applies; the check then runs in the recording's order.
class ReplayDecoder {
 public:
  ReplayDecoder();

  // Decodes and checks: for one reader that does both in order.
  ReplayMessage decode(const record::RecordView& record);

  // The decoding alone, into `message`: several threads may call it at once,
  // also while one calls check().
  void decode_unchecked(const record::RecordView& record, ReplayMessage& message) const;
  // The sequence check of a decoded message, called in the recording's order.
  void check(const ReplayMessage& message);

  // Reading goes on elsewhere: the next message is no gap.
  void restart() { sequence_.reset(); }

 private:
  const feed::IntakeLog log_;
  feed::SequenceWatch sequence_;
};

}  // namespace depthpane::app

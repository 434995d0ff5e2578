#pragma once

#include <spdlog/logger.h>
#include <cstdint>
#include <memory>
#include <span>
#include <string_view>

#include "feed/l2_message.hpp"
#include "feed/sequence_check.hpp"
#include "runtime/result.hpp"

namespace depthpane::feed {

// Where an intake's lines go and how they name the feed.
struct IntakeLog {
  std::shared_ptr<spdlog::logger> logger;
  // Begins the gap line ("L2", "L2 QUIC"); a literal, it is kept as a view.
  std::string_view feed_name;
};

// The intake's two steps for a message, each usable alone by a reader that
// runs them apart: a replay decodes on several threads at once and checks
// the sequence afterwards, in the recording's order.

// Decodes a message as received; one that does not decode is a DEBUG line
// naming its `carrier`. Keeps no state: any thread may call it.
Result<L2Envelope> decode_taken(std::span<const std::byte> bytes, std::string_view carrier,
                                const IntakeLog& log);

// The sequence of one connection's messages: a gap is a WARN line, and the
// message still goes on.
class SequenceWatch {
 public:
  explicit SequenceWatch(IntakeLog log) : log_(std::move(log)) {}

  // A new connection: its first message is never a gap.
  void reset() { check_.reset(); }
  void observe(std::uint64_t seq) {
    if (auto gap = check_.observe(seq))
      report(*gap);
  }

 private:
  void report(const SequenceGap& gap) const;

  IntakeLog log_;
  SequenceCheck check_;
};

}  // namespace depthpane::feed

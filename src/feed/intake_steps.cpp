/*
 * Adds the log lines to decoding and sequence checking; a failed decode still goes back to the
 * caller as the error result.
 */
#include "feed/intake_steps.hpp"

#include "feed/decode.hpp"

namespace depthpane::feed {

Result<L2Envelope> decode_taken(std::span<const std::byte> bytes, std::string_view carrier,
                                const IntakeLog& log) {
  auto envelope = decode_l2_message(bytes);
  if (!envelope)
    log.logger->debug("Failed to decode {}: {}", carrier, envelope.error());
  return envelope;
}

// If 9 follows 5, the line says 3 missed, last=5, got=9.
void SequenceWatch::report(const SequenceGap& gap) const {
  log_.logger->warn("{} seq gap: {} messages missed (last={}, got={})", log_.feed_name, gap.missed,
                    gap.last, gap.got);
}

}  // namespace depthpane::feed

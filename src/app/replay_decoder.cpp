/*
 * Turns recorded bytes into messages the replay can apply, choosing the decoder by the record's
 * source. Decoding writes only to the caller's message, while the sequence check changes shared
 * state, which is why the two can be called apart.
 */
#include "app/replay_decoder.hpp"

#include <cstddef>
#include <span>

#include "luld/luld_message.hpp"
#include "runtime/log.hpp"

namespace depthpane::app {
// The log is declared before the sequence watch, so it is already built when passed to it.
ReplayDecoder::ReplayDecoder() : log_{log::app(), "L2 replay"}, sequence_(log_) {}

ReplayMessage ReplayDecoder::decode(const record::RecordView& record) {
  ReplayMessage message;
  decode_unchecked(record, message);
  check(message);
  return message;
}

void ReplayDecoder::decode_unchecked(const record::RecordView& record,
                                     ReplayMessage& message) const {
  message.receive_ns = record.receive_ns;
  if (record.source == record::Source::luld) {
    auto band = read_luld_message(record.bytes);
    if (auto* update = std::get_if<LuldUpdatePayload>(&band))
      message.content = std::move(*update);
    return;
  }
  auto envelope =
      feed::decode_taken(std::as_bytes(std::span(record.bytes.data(), record.bytes.size())),
                         "recorded L2 message", log_);
  if (!envelope)
    return;
  message.seq = envelope->seq;
  message.content.emplace<feed::L2Message>(std::move(envelope->message));
}

void ReplayDecoder::check(const ReplayMessage& message) {
  // Bands and undecoded messages still carry the default sequence number 0, which must not reach
  // the check.
  if (std::holds_alternative<feed::L2Message>(message.content))
    sequence_.observe(message.seq);
}

}  // namespace depthpane::app

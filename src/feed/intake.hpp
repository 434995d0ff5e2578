#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstddef>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "feed/feed_channels.hpp"
#include "feed/feed_status.hpp"
#include "feed/intake_steps.hpp"
#include "feed/l2_message.hpp"

namespace depthpane::record {
class Recorder;
}

namespace depthpane::feed {

// The one way the relay's L2 messages come in, whatever carries them: each
// message is recorded as received, decoded (one that does not decode is
// dropped with a DEBUG line), checked against the sequence (a gap is a WARN
// line; the message still goes on) and kept until it is handed over to the
// feed channels. It knows nothing of sockets: a transport gives it the bytes
// it read, and a recording's messages can go through it the same way.
//
// Messages are handed over in batches: those read together are decoded
// together and then handed over back to back, so that a consumer on another
// thread finds several events per wake-up instead of being woken for each.
// Not thread-safe: one task feeds it.
class Intake {
 public:
  // Messages kept at most before they must be handed over.
  static constexpr std::size_t kMaxBatch = 256;

  // `senders` and `status` must outlive the intake; `recorder` (none: the
  // feed is not recorded) receives every message before it is decoded.
  Intake(FeedSenders& senders, FeedStatusReporter& status, record::Recorder* recorder,
         IntakeLog log);
  // Records what was taken and not yet recorded.
  ~Intake();
  Intake(const Intake&) = delete;
  Intake& operator=(const Intake&) = delete;

  // A new connection: its first message is never a gap.
  void restart() { sequence_.reset(); }

  // Notes for the feed's status that messages came, keep-alives included.
  // Called once for whatever one read or one wake-up brought: the clock is
  // read once for all of it.
  void arrived();

  // One message as received; `carrier` names it in the line of a decode
  // failure ("msgpack L2 message", "QUIC datagram"). It is recorded when the
  // batch is handed over.
  void take(std::span<const std::byte> bytes, std::string_view carrier);

  // No room for another message until the batch is handed over.
  bool batch_full() const { return batch_.size() >= kMaxBatch; }

  // Hands over, in order and without waiting, the messages whose events fit
  // in their channels now. False when one is left for hand_over(): a full
  // channel, or a message that is not a single depth event.
  bool hand_over_ready();

  // Hands over what is left, waiting while a channel is full. True when the
  // consumers are gone; the rest of the batch is dropped then.
  boost::asio::awaitable<bool> hand_over();

  // Hands what is left to `take` (called with an L2Message&& each), in
  // order, instead of to the channels: for a caller that applies each message
  // itself, in the order taken (a replay, whose publications must not depend
  // on threads).
  template <class Take>
  void deliver_to(Take&& take) {
    record_taken();
    for (; handed_over_ < batch_.size(); ++handed_over_)
      take(std::move(batch_[handed_over_].message));
    clear_batch();
  }

 private:
  void clear_batch();
  // The messages taken since the last call go to the recorder together: one
  // lock and one clock reading for what one read brought, instead of one
  // each (a third of the feed's time at a million messages a second).
  void record_taken();

  FeedSenders& senders_;
  FeedStatusReporter& status_;
  record::Recorder* const recorder_;
  const IntakeLog log_;
  SequenceWatch sequence_;
  std::vector<L2Envelope> batch_;
  std::size_t handed_over_ = 0;  // the batch's messages already gone
  // Taken and not yet recorded, encoded as the recording holds them.
  std::string unrecorded_;
};

}  // namespace depthpane::feed

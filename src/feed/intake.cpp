/*
 * Gathers raw bytes in unrecorded_ and decoded envelopes in batch_, and empties both around the
 * hand-over. hand_over_ready writes the recording and sends until a message is refused; hand_over
 * resumes at the same handed_over_ index, so no message is skipped or sent twice. hand_over does
 * not record, so it belongs after hand_over_ready.
 */
#include "feed/intake.hpp"

#include <chrono>
#include <utility>

#include "feed/dispatch.hpp"
#include "record/recorder.hpp"

namespace depthpane::feed {

// sequence_ is built from log_, so log_ must stay declared before it.
Intake::Intake(FeedSenders& senders, FeedStatusReporter& status, record::Recorder* recorder,
               IntakeLog log)
    : senders_(senders),
      status_(status),
      recorder_(recorder),
      log_(std::move(log)),
      sequence_(log_) {}

Intake::~Intake() {
  record_taken();
}

void Intake::arrived() {
  status_.message_received(std::chrono::system_clock::now());
}

void Intake::take(std::span<const std::byte> bytes, std::string_view carrier) {
  if (recorder_) {
    record::append_record_header(unrecorded_, record::Source::l2, 0,
                                 static_cast<std::uint32_t>(bytes.size()));
    unrecorded_.append(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  }
  auto envelope = decode_taken(bytes, carrier, log_);
  if (!envelope)
    return;
  sequence_.observe(envelope->seq);
  batch_.push_back(std::move(*envelope));
}

void Intake::record_taken() {
  // Without a recorder take() appends nothing, so this return also keeps a null recorder_ from
  // being used.
  if (unrecorded_.empty())
    return;
  recorder_->record_encoded(unrecorded_);
  unrecorded_.clear();
}

bool Intake::hand_over_ready() {
  record_taken();
  for (; handed_over_ < batch_.size(); ++handed_over_)
    if (!try_dispatch_depth(batch_[handed_over_].message, senders_))
      return false;
  clear_batch();
  return true;
}

boost::asio::awaitable<bool> Intake::hand_over() {
  for (; handed_over_ < batch_.size(); ++handed_over_) {
    L2Message& message = batch_[handed_over_].message;
    // Tried for each message, so depth events behind the one that was refused can still go without
    // a coroutine.
    if (try_dispatch_depth(message, senders_))
      continue;
    const bool consumers_gone = co_await dispatch_message(std::move(message), senders_);
    if (consumers_gone) {
      clear_batch();
      co_return true;
    }
  }
  clear_batch();
  co_return false;
}

void Intake::clear_batch() {
  batch_.clear();
  handed_over_ = 0;
}

}  // namespace depthpane::feed

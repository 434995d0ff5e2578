#include "app/replay_read_ahead.hpp"

#include <pthread.h>

#include <string_view>
#include <utility>

namespace depthpane::app {

ReplayReadAhead::ReplayReadAhead(record::RecordingReader reader, ReadAheadQueue queue)
    : queue_(queue), reader_(std::move(reader)) {
  reading_ = std::thread([this] { read(); });
  for (std::size_t i = 0; i < std::max<std::size_t>(1, queue_.decoders); ++i)
    decoding_threads_.emplace_back([this] { decode(); });
}

ReplayReadAhead::~ReplayReadAhead() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  reader_wake_.notify_one();
  decoder_wake_.notify_all();
  reading_.join();
  for (auto& thread : decoding_threads_)
    thread.join();
}

ReplayMessage* ReplayReadAhead::next() {
  while (taken_ >= current_.size()) {
    std::unique_lock lock(mutex_);
    // Emptied by the decoder that fills it again: what a decoder allocated
    // is freed on its thread (a free from another thread costs the arena's
    // lock), and the applying does not spend its time on it.
    if (current_.capacity() > 0) {
      spare_.push_back(std::move(current_));
      current_ = {};
    }
    // Caught up, it waits for half the queue, not for the next batch: a
    // wake-up for every batch made the reading spend more time waking it
    // than reading (a futex call each, costly in a virtual machine).
    if (!decoded_.contains(wanted_)) {
      consumer_waiting_ = true;
      consumer_wake_.wait(lock, [this] { return consumer_can_go_on(); });
      consumer_waiting_ = false;
    }
    auto found = decoded_.find(wanted_);
    if (found == decoded_.end())
      return nullptr;
    current_ = std::move(found->second);
    decoded_.erase(found);
    ++wanted_;
    taken_ = 0;
    // The reading, asleep with the queue full, is woken once half of it is
    // taken, not for every batch: each wake-up costs both threads a switch.
    const bool wake_reader = reader_waiting_ && on_the_way() <= queue_.batches - half();
    lock.unlock();
    if (wake_reader)
      reader_wake_.notify_one();
  }
  ReplayMessage& message = current_[taken_++];
  decoder_.check(message);
  return &message;
}

void ReplayReadAhead::resume(const record::RecordingReader::Mark& mark) {
  {
    std::lock_guard lock(mutex_);
    ++generation_;
    resume_to_ = mark;
    reader_done_ = false;
    for (auto& batch : raw_)
      recycle(std::move(batch));
    raw_.clear();
    for (auto& [number, batch] : decoded_)
      spare_.push_back(std::move(batch));
    decoded_.clear();
    if (current_.capacity() > 0) {
      spare_.push_back(std::move(current_));
      current_ = {};
    }
    next_number_ = 0;
    wanted_ = 0;
  }
  taken_ = 0;
  decoder_.restart();
  reader_wake_.notify_one();
}

void ReplayReadAhead::read() {
  pthread_setname_np(pthread_self(), kThreadName);
  std::unique_lock lock(mutex_);
  for (;;) {
    reader_waiting_ = true;
    reader_wake_.wait(lock, [this] {
      return stopping_ || resume_to_ || (!reader_done_ && on_the_way() < queue_.batches);
    });
    reader_waiting_ = false;
    if (stopping_)
      return;
    const std::uint64_t generation = generation_;
    const auto resume_to = std::exchange(resume_to_, std::nullopt);
    RawBatch batch;
    if (!spare_raw_.empty()) {
      batch = std::move(spare_raw_.back());
      spare_raw_.pop_back();
    }
    lock.unlock();
    if (resume_to)
      reader_.resume(*resume_to);
    const bool more = fill(batch);
    lock.lock();
    if (generation != generation_) {
      // A resume came while this batch was read: it is of the old place.
      recycle(std::move(batch));
      continue;
    }
    if (!batch.records.empty()) {
      batch.generation = generation;
      batch.number = next_number_++;
      raw_.push_back(std::move(batch));
      decoder_wake_.notify_one();
    } else {
      recycle(std::move(batch));
    }
    reader_done_ = !more;
    wake_consumer_if_it_can_go_on();
  }
}

bool ReplayReadAhead::fill(RawBatch& batch) {
  batch.records.reserve(queue_.messages);
  while (batch.records.size() < queue_.messages) {
    auto record = reader_.next();
    if (!record)
      return false;
    batch.records.push_back({.source = record->source,
                             .receive_ns = record->receive_ns,
                             .offset = batch.bytes.size(),
                             .size = record->bytes.size()});
    batch.bytes.append(record->bytes);
  }
  return true;
}

void ReplayReadAhead::decode() {
  pthread_setname_np(pthread_self(), kDecoderThreadName);
  std::unique_lock lock(mutex_);
  for (;;) {
    decoder_wake_.wait(lock, [this] { return stopping_ || !raw_.empty(); });
    if (stopping_)
      return;
    RawBatch raw = std::move(raw_.front());
    raw_.pop_front();
    Batch batch;
    if (!spare_.empty()) {
      batch = std::move(spare_.back());
      spare_.pop_back();
    }
    ++decoding_;
    lock.unlock();
    batch.clear();
    decode_into(raw, batch);
    lock.lock();
    --decoding_;
    if (raw.generation == generation_)
      decoded_.emplace(raw.number, std::move(batch));
    else
      spare_.push_back(std::move(batch));
    recycle(std::move(raw));
    wake_consumer_if_it_can_go_on();
  }
}

void ReplayReadAhead::decode_into(const RawBatch& raw, Batch& batch) const {
  batch.reserve(raw.records.size());
  const std::string_view bytes = raw.bytes;
  for (const RawRecord& record : raw.records)
    decoder_.decode_unchecked({.source = record.source,
                               .receive_ns = record.receive_ns,
                               .bytes = bytes.substr(record.offset, record.size)},
                              batch.emplace_back());
}

void ReplayReadAhead::recycle(RawBatch&& batch) {
  batch.bytes.clear();
  batch.records.clear();
  spare_raw_.push_back(std::move(batch));
}

bool ReplayReadAhead::consumer_can_go_on() const {
  if (all_decoded())
    return true;
  std::size_t in_a_row = 0;
  for (auto it = decoded_.find(wanted_); it != decoded_.end() && it->first == wanted_ + in_a_row;
       ++it)
    if (++in_a_row >= half())
      return true;
  return false;
}

void ReplayReadAhead::wake_consumer_if_it_can_go_on() {
  if (consumer_waiting_ && consumer_can_go_on())
    consumer_wake_.notify_one();
}

}  // namespace depthpane::app

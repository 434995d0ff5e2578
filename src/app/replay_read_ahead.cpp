#include "app/replay_read_ahead.hpp"

#include <pthread.h>

#include <utility>

namespace depthpane::app {

ReplayReadAhead::ReplayReadAhead(record::RecordingReader reader,
                                 boost::asio::any_io_executor executor, ReadAheadQueue queue)
    : queue_(queue),
      reader_(std::move(reader)),
      decoder_(std::move(executor)),
      worker_([this] { work(); }) {}

ReplayReadAhead::~ReplayReadAhead() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  worker_wake_.notify_one();
  worker_.join();
}

ReplayMessage* ReplayReadAhead::next() {
  if (taken_ < current_.size())
    return &current_[taken_++];
  std::unique_lock lock(mutex_);
  if (current_.capacity() > 0) {
    current_.clear();
    spare_.push_back(std::move(current_));
    current_ = {};
  }
  // Caught up, it waits for half the queue, not for the next batch: a
  // wake-up for every batch made the worker spend more time waking it
  // than reading (a futex call each, costly in a virtual machine).
  if (ready_.empty())
    consumer_wake_.wait(lock, [this] { return ready_.size() >= half() || reader_done_; });
  if (ready_.empty())
    return nullptr;
  current_ = std::move(ready_.front());
  ready_.pop_front();
  taken_ = 0;
  // The worker, asleep with the queue full, is woken once half of it is
  // taken, not for every batch: each wake-up costs both threads a switch.
  const bool wake_worker = ready_.size() == queue_.batches - half();
  lock.unlock();
  if (wake_worker)
    worker_wake_.notify_one();
  return &current_[taken_++];
}

void ReplayReadAhead::resume(const record::RecordingReader::Mark& mark) {
  {
    std::lock_guard lock(mutex_);
    ++generation_;
    resume_to_ = mark;
    reader_done_ = false;
    for (auto& batch : ready_) {
      batch.clear();
      spare_.push_back(std::move(batch));
    }
    ready_.clear();
  }
  current_.clear();
  taken_ = 0;
  worker_wake_.notify_one();
}

void ReplayReadAhead::work() {
  pthread_setname_np(pthread_self(), kThreadName);
  std::unique_lock lock(mutex_);
  for (;;) {
    worker_wake_.wait(lock, [this] {
      return stopping_ || resume_to_ || (!reader_done_ && ready_.size() < queue_.batches);
    });
    if (stopping_)
      return;
    const std::uint64_t generation = generation_;
    const auto resume_to = std::exchange(resume_to_, std::nullopt);
    Batch batch;
    if (!spare_.empty()) {
      batch = std::move(spare_.back());
      spare_.pop_back();
    }
    lock.unlock();
    if (resume_to) {
      reader_.resume(*resume_to);
      decoder_.restart();
    }
    const bool more = fill(batch);
    lock.lock();
    if (generation != generation_) {
      // A resume came while this batch was read: it is of the old place.
      batch.clear();
      spare_.push_back(std::move(batch));
      continue;
    }
    if (!batch.empty())
      ready_.push_back(std::move(batch));
    reader_done_ = !more;
    if (ready_.size() >= half() || reader_done_)
      consumer_wake_.notify_one();
  }
}

bool ReplayReadAhead::fill(Batch& batch) {
  batch.reserve(queue_.messages);
  while (batch.size() < queue_.messages) {
    auto record = reader_.next();
    if (!record)
      return false;
    decoder_.decode_into(*record, batch);
  }
  return true;
}

}  // namespace depthpane::app

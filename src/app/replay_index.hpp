#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "app/app_state.hpp"
#include "app/history_keeper.hpp"
#include "app/replay_pipeline.hpp"
#include "app/replay_recording.hpp"
#include "record/reader.hpp"

namespace depthpane::app {

// A place a replay can go on from without reading the recording from its
// start: where reading goes on, everything the messages before made, and the
// trades that time and sales shows there.
struct ReplayCheckpoint {
  record::RecordingReader::Mark next_record;
  ReplayPipeline::Mark pipeline;
  std::vector<std::string> recent_trades;  // trade-update payloads, oldest first
  std::uint64_t position_ns() const { return pipeline.position_ns; }
};

// Checkpoints of one recording, made by reading it through ahead of the
// player with a pipeline of its own, and the history that reading made,
// which a seek copies its columns from. The statistics depend on the display
// depth, so an index holds for the depth it was made at. Thread-safe.
class ReplayIndex {
 public:
  // Checkpoints kept at most: beyond, every other one goes, so memory stays
  // bounded however long the recording and a seek reads at most the span
  // between two of them.
  static constexpr std::size_t kMostCheckpoints = 512;

  // Recording time between two checkpoints at the least, at first.
  static constexpr std::uint64_t kFirstSpacingNs = 5'000'000'000;

  ReplayIndex(std::uint64_t depth, std::shared_ptr<HistoryKeeper> history)
      : depth_(depth), history_(std::move(history)) {}

  std::uint64_t depth() const { return depth_; }
  HistoryKeeper& history() { return *history_; }

  // The last checkpoint at or before `time_ns`; none before the first.
  std::shared_ptr<const ReplayCheckpoint> latest_at(std::uint64_t time_ns) const;
  std::size_t checkpoint_count() const;
  // Read through to the end (or to the recording's damage).
  bool complete() const { return complete_.load(); }

  // No longer wanted: its reading stops.
  void abandon() { abandoned_.store(true); }
  bool abandoned() const { return abandoned_.load(); }

  // For the reading task: whether a checkpoint at `time_ns` is wanted (far
  // enough from the last one; the spacing doubles with each thinning, so the
  // checkpoints stay evenly spread), and adding it.
  bool wants_checkpoint_at(std::uint64_t time_ns) const;
  void add(ReplayCheckpoint checkpoint);
  void set_complete() { complete_.store(true); }

 private:
  const std::uint64_t depth_;
  const std::shared_ptr<HistoryKeeper> history_;
  mutable std::mutex mutex_;
  std::vector<std::shared_ptr<const ReplayCheckpoint>> checkpoints_;  // in time order
  std::uint64_t spacing_ns_ = kFirstSpacingNs;
  std::atomic<bool> complete_{false};
  std::atomic<bool> abandoned_{false};
};

// Starts reading the recording through for an index at the display depth in
// force, on the runtime, in slices that leave it to other tasks; the task
// goes into `state.replay_index_task`. The caller abandons the index it had.
std::shared_ptr<ReplayIndex> start_replay_index(const std::shared_ptr<AppState>& state,
                                                const RecordingFacts& facts);

}  // namespace depthpane::app

#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>

#include "app/app_state.hpp"
#include "app/replay_control.hpp"
#include "app/replay_index.hpp"
#include "app/replay_output.hpp"
#include "app/replay_pipeline.hpp"
#include "app/replay_read_ahead.hpp"
#include "app/replay_recording.hpp"
#include "record/reader.hpp"

namespace depthpane::app {

// Plays a recording at a speed against the steady clock, or pauses, seeks
// and steps, through a ReplayPipeline; the book after a seek equals the book
// after playing there. A seek goes on from the index's last checkpoint
// before its time when that saves reading. Memory holds the block at hand
// and the index, never the file.
// Not thread-safe: the replay's task drives it.
class ReplayPlayer {
 public:
  using Clock = std::chrono::steady_clock;

  ReplayPlayer(std::shared_ptr<AppState> state, std::shared_ptr<ReplayOutput> output,
               RecordingFacts facts, ReplayTiming timing);

  // Opens the file at its start, paused, and reports it.
  Result<void> open(Clock::time_point now);

  void handle(const ReplayRequest& request, Clock::time_point now);

  // Applies what is due by `now` while playing; when to come back (none:
  // paused or at the end, only a request moves it).
  std::optional<Clock::time_point> run(Clock::time_point now);

  ReplayStatusPayload status() const;
  const ReplayIndex& index() const { return *index_; }

 private:
  // Messages applied at most before requests are looked at again.
  static constexpr int kMostPerTurn = 20000;

  Result<void> rewind();
  // Goes on from where reading towards `target_ns` is shortest.
  void go_towards(std::uint64_t target_ns);
  std::shared_ptr<const ReplayCheckpoint> checkpoint_before(std::uint64_t time_ns);
  bool go_on_from(const ReplayCheckpoint& checkpoint);
  void read_next();
  void seek(std::uint64_t target_ns, Clock::time_point now);
  void step();
  void reach_end();
  void release(bool reset);
  void restart_clock(Clock::time_point now);
  std::uint64_t target_ns(Clock::time_point now) const;

  std::shared_ptr<AppState> state_;
  std::shared_ptr<ReplayOutput> output_;
  const RecordingFacts facts_;
  const ReplayTiming timing_;
  ReplayPipeline pipeline_;
  std::shared_ptr<ReplayIndex> index_;
  std::unique_ptr<ReplayReadAhead> read_ahead_;
  ReplayMessage* next_ = nullptr;  // the next message, not applied yet
  bool playing_ = false;
  bool ended_ = false;
  double speed_ = 1.0;
  std::uint64_t origin_ns_ = 0;  // the recording time at origin_wall_
  Clock::time_point origin_wall_;
  Clock::time_point next_release_;
};

}  // namespace depthpane::app

/*
 * Drives the pipeline from requests and from the passing of wall time. handle() changes the mode
 * or moves the position, and run() applies what has come due and tells when to call it again.
 * next_ is the message read ahead but not applied, and null means that reading is over. Wall time
 * turns into recording time from an origin that restart_clock() sets, so each jump or change of
 * speed has to set it again. Events made on the way wait in the output until a release sends them
 * with the status.
 */
#include "app/replay_player.hpp"

#include <algorithm>
#include <limits>
#include <utility>

#include "app/publishers.hpp"
#include "app/replay_index.hpp"
#include "runtime/log.hpp"

namespace depthpane::app {
namespace {

constexpr std::uint64_t kNsPerMs = 1'000'000;
constexpr std::uint64_t kTickNs = ReplayPipeline::kTickNs;

}  // namespace

// The state is copied first because the pipeline takes the parameter itself, and facts_ is
// declared before pipeline_, so its header is there in time.
ReplayPlayer::ReplayPlayer(std::shared_ptr<AppState> state, std::shared_ptr<ReplayOutput> output,
                           RecordingFacts facts, ReplayTiming timing)
    : state_(state),
      output_(std::move(output)),
      facts_(std::move(facts)),
      timing_(timing),
      pipeline_(std::move(state), facts_.header) {}

Result<void> ReplayPlayer::open(Clock::time_point now) {
  if (auto opened = rewind(); !opened)
    return opened;
  index_ = start_replay_index(state_, facts_);
  restart_clock(now);
  output_->send_status(status());
  return {};
}

Result<void> ReplayPlayer::rewind() {
  // next_ comes from read_ahead_, so it is cleared before that goes. If the file does not open,
  // both stay empty and read_next() finds nothing.
  next_ = nullptr;
  read_ahead_.reset();
  auto reader = record::RecordingReader::open(facts_.path);
  if (!reader)
    return Error{reader.error()};
  read_ahead_ = std::make_unique<ReplayReadAhead>(std::move(*reader));
  output_->replace_recent_trades({});
  pipeline_.restart();
  ended_ = false;
  read_next();
  return {};
}

void ReplayPlayer::read_next() {
  next_ = read_ahead_ ? read_ahead_->next() : nullptr;
}

void ReplayPlayer::handle(const ReplayRequest& request, Clock::time_point now) {
  using Kind = ReplayRequest::Kind;
  switch (request.kind) {
    case Kind::play:
      // Play at the end starts over. The seek may clear playing_ and ends the holding, so both are
      // set after it.
      if (ended_)
        seek(0, now);
      playing_ = true;
      restart_clock(now);
      if (timing_.release_interval.count() > 0)
        output_->hold();
      next_release_ = now + timing_.release_interval;
      output_->send_status(status());
      return;
    case Kind::pause:
      // Cleared before the release, which reads it to decide whether holding goes on.
      playing_ = false;
      release(false);
      return;
    case Kind::set_speed:
      speed_ = request.speed;
      // The new speed counts from now only. With the old origin, 10 s played at speed 1 would
      // count as 40 s after a change to speed 4.
      restart_clock(now);
      output_->send_status(status());
      return;
    case Kind::seek:
      seek(std::min(request.position_ms * kNsPerMs, facts_.last_ns), now);
      return;
    case Kind::step:
      playing_ = false;
      step();
      return;
    case Kind::show_book:
      // Playing, the next tick shows it.
      if (!playing_) {
        // Held so that what is published here goes out in one release with the status.
        output_->hold();
        publish_between_ticks(*state_);
        release(false);
      }
      return;
  }
}

void ReplayPlayer::seek(std::uint64_t target_ns, Clock::time_point now) {
  output_->hold();
  go_towards(target_ns);
  log::app()->debug("Replay: seek to {} ms, read from {} ms", target_ns / kNsPerMs,
                    pipeline_.position_ns() / kNsPerMs);
  {
    // The run ends with this block, before publish_between_ticks(), because only the pipeline may
    // lock the book during a run.
    ReplayPipeline::Run run(pipeline_);
    // Messages stamped exactly at the target are applied as well. A seek to the last message
    // therefore empties next_, and the replay ends there.
    while (next_ && next_->receive_ns <= target_ns) {
      pipeline_.apply(std::move(*next_));
      read_next();
    }
  }
  pipeline_.advance_to(target_ns);
  if (next_)
    ended_ = false;
  else
    reach_end();
  publish_between_ticks(*state_);
  restart_clock(now);
  release(true);
}

void ReplayPlayer::go_towards(std::uint64_t target_ns) {
  const bool behind = target_ns < pipeline_.position_ns();
  // At 60 s with a target of 90 s, a checkpoint at 85 s saves 25 s of reading, while one at 55 s
  // is passed over and reading goes on from 60 s. Going back, a checkpoint before the target
  // serves wherever it lies. If it cannot be restored, going forward simply reads on.
  if (auto checkpoint = checkpoint_before(target_ns))
    if ((behind || checkpoint->position_ns() > pipeline_.position_ns()) && go_on_from(*checkpoint))
      return;
  // The past cannot be undone: without a checkpoint, going back starts
  // again from the beginning.
  if (behind)
    if (auto rewound = rewind(); !rewound)
      log::app()->error("Replay: cannot read the recording again: {}", rewound.error());
}

std::shared_ptr<const ReplayCheckpoint> ReplayPlayer::checkpoint_before(std::uint64_t time_ns) {
  if (!index_)
    return nullptr;
  if (index_->depth() != state_->depth.get()) {
    // Its statistics were worked out at another depth: read again at this one.
    index_->abandon();
    // The new index has only begun to read, so this seek does without a checkpoint.
    index_ = start_replay_index(state_, facts_);
    return nullptr;
  }
  return index_->latest_at(time_ns);
}

bool ReplayPlayer::go_on_from(const ReplayCheckpoint& checkpoint) {
  // Restored before anything else is touched, so after a false return the reader, next_ and the
  // trades still fit the old position.
  if (!read_ahead_ || !pipeline_.restore(checkpoint.pipeline, index_->history()))
    return false;
  read_ahead_->resume(checkpoint.next_record);
  // The message in next_ belongs to the old place and has to be replaced before the seek's loop
  // looks at it.
  read_next();
  output_->replace_recent_trades(checkpoint.recent_trades);
  ended_ = false;
  return true;
}

void ReplayPlayer::step() {
  output_->hold();
  if (next_) {
    pipeline_.apply(std::move(*next_));
    read_next();
  }
  if (!next_)
    reach_end();
  publish_between_ticks(*state_);
  release(false);
}

std::optional<ReplayPlayer::Clock::time_point> ReplayPlayer::run(Clock::time_point now) {
  if (!playing_)
    return std::nullopt;
  const std::uint64_t target = target_ns(now);
  int applied = 0;
  {
    ReplayPipeline::Run run(pipeline_);
    while (next_ && next_->receive_ns <= target && applied < kMostPerTurn) {
      pipeline_.apply(std::move(*next_));
      read_next();
      ++applied;
    }
  }
  if (!next_) {
    reach_end();
    release(false);
    return std::nullopt;
  }
  // The position must not pass a message that still waits, as happens when the turn's limit stops
  // the loop. With a target of 500 and the next message at 420 it goes to 419; with the next at
  // 900 it goes to 500. The inner minimum keeps a message at time 0 from wrapping round.
  pipeline_.advance_to(
      std::min(target, next_->receive_ns - std::min<std::uint64_t>(next_->receive_ns, 1)));
  const bool releasing = timing_.release_interval.count() > 0;
  // Without a release interval events are not held while playing, so only the status is due here,
  // at its own interval.
  if (now >= next_release_) {
    if (releasing)
      release(false);
    else
      output_->send_status(status());
    next_release_ = now + (releasing ? timing_.release_interval : timing_.status_interval);
  }
  // Past this check the speed is not zero, so it can divide, and the next message lies after the
  // target, so the unsigned difference cannot wrap. A message 30 ms ahead at speed 2 is due in 15
  // ms.
  if (applied == kMostPerTurn || speed_ == 0)
    return now;
  // Back at the next message's time, or at the next release or tick,
  // whichever comes first.
  const auto until_next = std::chrono::duration<double, std::nano>(
      static_cast<double>(next_->receive_ns - target) / speed_);
  const auto next_tick = std::chrono::duration<double, std::nano>(kTickNs / speed_);
  return std::min({now + std::chrono::duration_cast<Clock::duration>(until_next),
                   now + std::chrono::duration_cast<Clock::duration>(next_tick), next_release_});
}

void ReplayPlayer::reach_end() {
  // What came last is published at the tick after it, as it was live,
  // however the end was reached.
  pipeline_.advance_to(facts_.last_ns / kTickNs * kTickNs + kTickNs);
  playing_ = false;
  ended_ = true;
}

void ReplayPlayer::release(bool reset) {
  auto payload = status();
  payload.reset = reset;
  // Holding goes on only while playing with a release interval; paused or ended, later events go
  // straight out.
  output_->release(std::move(payload), playing_ && timing_.release_interval.count() > 0);
}

void ReplayPlayer::restart_clock(Clock::time_point now) {
  origin_ns_ = pipeline_.position_ns();
  origin_wall_ = now;
}

std::uint64_t ReplayPlayer::target_ns(Clock::time_point now) const {
  // Speed 0 means no pacing: every message is due at once.
  if (speed_ == 0)
    return std::numeric_limits<std::uint64_t>::max();
  const double elapsed_ns = std::chrono::duration<double, std::nano>(now - origin_wall_).count();
  // From an origin of 10 s, 2 s of wall time at speed 4 give 18 s. A negative product counts as
  // zero, since it could not be converted to an unsigned number.
  return origin_ns_ + static_cast<std::uint64_t>(std::max(0.0, elapsed_ns * speed_));
}

ReplayStatusPayload ReplayPlayer::status() const {
  // The position is capped at the last message because reach_end() moves the pipeline to the tick
  // after it. `reset` is left false here, and release() fills it in.
  return {.file = facts_.path.filename().string(),
          .symbol = facts_.header.symbol,
          .start_ms = facts_.header.start_utc_ns / static_cast<std::int64_t>(kNsPerMs),
          .duration_ms = facts_.last_ns / kNsPerMs,
          .position_ms = std::min(pipeline_.position_ns(), facts_.last_ns) / kNsPerMs,
          .playing = playing_,
          .speed = speed_,
          .ended = ended_,
          .damage = facts_.damage ? std::optional(facts_.damage->text()) : std::nullopt,
          .reset = false};
}

}  // namespace depthpane::app

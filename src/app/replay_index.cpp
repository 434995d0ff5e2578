#include "app/replay_index.hpp"

#include <algorithm>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <utility>

#include "app/replay_output.hpp"
#include "runtime/log.hpp"

namespace depthpane::app {
namespace {

namespace asio = boost::asio;

// Messages read between two looks at whether the index is still wanted, and
// between two turns given to the runtime's other tasks.
constexpr int kMessagesPerSlice = 20000;

// Where the reading pipeline's events go: nowhere, save the trades, which a
// checkpoint keeps. It holds forever, so no event is serialized but those.
class NoFrontEnd final : public Shell {
 public:
  void emit(std::string_view, std::string) override {}
  void set_main_title(std::string_view) override {}
  Result<void> set_always_on_top(bool) override { return {}; }
  Result<void> close_window() override { return {}; }
  std::string_view name() const override { return "replay index"; }
};

asio::awaitable<void> read_through(std::shared_ptr<ReplayIndex> index,
                                   std::shared_ptr<AppState> reading,
                                   std::shared_ptr<ReplayOutput> output, RecordingFacts facts) {
  auto reader = record::RecordingReader::open(facts.path);
  if (!reader) {
    log::app()->warn("Replay: no index for {}: {}", facts.path.string(), reader.error());
    co_return;
  }
  ReplayDecoder decoder;
  ReplayPipeline pipeline(reading, facts.header);
  pipeline.restart();
  const auto executor = co_await asio::this_coro::executor;
  int in_slice = 0;
  while (auto record = reader->next()) {
    pipeline.apply(decoder.decode(*record));
    // With the history kept, a checkpoint also waits for a full segment of
    // columns (about 25 s of a busy market), the only place its columns can
    // be copied at.
    if (index->wants_checkpoint_at(pipeline.position_ns())) {
      if (auto mark = pipeline.mark())
        index->add({.next_record = reader->mark(),
                    .pipeline = std::move(*mark),
                    .recent_trades = output->recent_trades()});
    }
    if (++in_slice < kMessagesPerSlice)
      continue;
    in_slice = 0;
    co_await asio::post(executor, asio::use_awaitable);
    const auto cancelled = (co_await asio::this_coro::cancellation_state).cancelled();
    if (index->abandoned() || cancelled != asio::cancellation_type::none)
      co_return;
  }
  index->set_complete();
  log::app()->debug("Replay: indexed {} at {} checkpoints", facts.path.string(),
                    index->checkpoint_count());
}

}  // namespace

std::shared_ptr<const ReplayCheckpoint> ReplayIndex::latest_at(std::uint64_t time_ns) const {
  std::lock_guard lock(mutex_);
  auto after = std::upper_bound(
      checkpoints_.begin(), checkpoints_.end(), time_ns,
      [](std::uint64_t time, const auto& checkpoint) { return time < checkpoint->position_ns(); });
  if (after == checkpoints_.begin())
    return nullptr;
  return *std::prev(after);
}

std::size_t ReplayIndex::checkpoint_count() const {
  std::lock_guard lock(mutex_);
  return checkpoints_.size();
}

bool ReplayIndex::wants_checkpoint_at(std::uint64_t time_ns) const {
  std::lock_guard lock(mutex_);
  return checkpoints_.empty() || time_ns >= checkpoints_.back()->position_ns() + spacing_ns_;
}

void ReplayIndex::add(ReplayCheckpoint checkpoint) {
  auto kept = std::make_shared<const ReplayCheckpoint>(std::move(checkpoint));
  std::lock_guard lock(mutex_);
  checkpoints_.push_back(std::move(kept));
  if (checkpoints_.size() <= kMostCheckpoints)
    return;
  // Every other one goes, the first kept: the spacing doubles.
  std::size_t kept_count = 0;
  for (std::size_t i = 0; i < checkpoints_.size(); i += 2)
    checkpoints_[kept_count++] = std::move(checkpoints_[i]);
  checkpoints_.resize(kept_count);
  spacing_ns_ *= 2;
}

std::shared_ptr<ReplayIndex> start_replay_index(const std::shared_ptr<AppState>& state,
                                                const RecordingFacts& facts) {
  LaunchConfig config;
  config.depth = state->depth.get();
  auto output = std::make_shared<ReplayOutput>(std::make_shared<NoFrontEnd>());
  output->hold();
  auto reading = std::make_shared<AppState>(state->executor(), config, output, state->options());
  auto index = std::make_shared<ReplayIndex>(config.depth, reading->history);
  auto task = runtime::TaskHandle::spawn(state->executor(),
                                         read_through(index, reading, std::move(output), facts));
  // A task still reading for an index made before ends at its next slice:
  // that index has been abandoned.
  state->replay_index_task.set(std::move(task));
  return index;
}

}  // namespace depthpane::app

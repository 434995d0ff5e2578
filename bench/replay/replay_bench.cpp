// replay_bench: what playing a recording in the viewer costs, with the core
// as the window runs it (its runtime's threads, events held and released
// every 100 ms) and a shell that only notes the time of each event.
//   1. A recording of the synthetic market (--minutes at --rate messages a
//      second, or --file), opened: the read-through for its span, and the
//      index read for its checkpoints.
//   2. In rounds: the live real path's rate (the relay simulator's firehose
//      over loopback into the connect procedure and the depth publisher,
//      --messages) and, in the same round, played as fast as possible from
//      start to end through the publishers: the recording of step 1, and the
//      live real path's own messages recorded as --record records them (the
//      same stream, with its publications at the same times); their ratios,
//      and the CPU time a message took the thread that reads and decodes and
//      the runtime's threads that apply (the slower of the two sets the rate).
//   3. --seeks seeks to random times of the recording, each timed from the
//      command to the published book (its depth-update) and to the reply.
//   4. The process's resident memory after opening and at the end.
//
//   replay_bench [--minutes M] [--rate R] [--file PATH] [--dir PATH]
//                [--messages N] [--rounds R] [--seeks S] [--depth D]
//
// D is the display depth (default 15, the program's own): every publication
// aggregates the book to it.

#include <algorithm>
#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "app/app_state.hpp"
#include "app/commands.hpp"
#include "app/connection.hpp"
#include "app/replay_read_ahead.hpp"
#include "app/replay_recording.hpp"
#include "app/replay_session.hpp"
#include "app/runtime_threads.hpp"
#include "common/cpu_time.hpp"
#include "common/options.hpp"
#include "common/real_path.hpp"
#include "record/reader.hpp"
#include "record/recorder.hpp"
#include "relay/synthetic_recording.hpp"
#include "runtime/log.hpp"

namespace {

namespace asio = boost::asio;
using namespace depthpane;
using Clock = std::chrono::steady_clock;
using bench::numeric_option;
using bench::text_option;

double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// The time of the newest depth-update and replay-status, and how many came.
class TimingShell final : public app::Shell {
 public:
  void emit(std::string_view event, std::string payload) override {
    std::lock_guard lock(mutex_);
    if (event == app::event_name::kDepthUpdate) {
      last_depth_update_ = Clock::now();
      ++depth_updates_;
    } else if (event == app::event_name::kReplayStatus) {
      ended_ = payload.find("\"ended\":true") != std::string::npos;
    }
  }
  void set_main_title(std::string_view) override {}
  Result<void> set_always_on_top(bool) override { return {}; }
  Result<void> close_window() override { return {}; }
  std::string_view name() const override { return "bench"; }

  Clock::time_point last_depth_update() {
    std::lock_guard lock(mutex_);
    return last_depth_update_;
  }
  bool ended() {
    std::lock_guard lock(mutex_);
    return ended_;
  }

 private:
  std::mutex mutex_;
  Clock::time_point last_depth_update_;
  std::uint64_t depth_updates_ = 0;
  bool ended_ = false;
};

// The core of a window playing `path`, on a runtime of its own.
class Viewer {
 public:
  Viewer(const std::filesystem::path& path, std::uint64_t depth) {
    app::LaunchConfig config;
    config.replay = path.string();
    config.depth = depth;
    state_ = app::AppState::create(io_.get_executor(), config, shell_);
    for (std::size_t i = 0; i < app::kRuntimeThreads; ++i)
      threads_.emplace_back([this] { io_.run(); });
    const auto opening = Clock::now();
    if (auto started = app::start_replay(state_, path); !started) {
      std::fprintf(stderr, "cannot replay: %s\n", started.error().c_str());
      std::exit(1);
    }
    open_seconds_ = seconds_since(opening);
    while (!index_read())
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    index_seconds_ = seconds_since(opening);
  }

  ~Viewer() {
    asio::co_spawn(io_, app::stop_before_exit(state_), asio::use_future).get();
    work_.reset();
    for (auto& thread : threads_)
      thread.join();
  }

  // CPU seconds of the runtime's threads, where the replay's task applies.
  double runtime_cpu_seconds() {
    double total = 0;
    for (auto& thread : threads_)
      total += bench::thread_cpu_seconds(thread);
    return total;
  }

  double open_seconds() const { return open_seconds_; }
  double index_seconds() const { return index_seconds_; }
  TimingShell& shell() { return *shell_; }

  // Runs a page command as a front end does; a command that fails ends the
  // benchmark.
  void command(std::string name, app::Json args = app::Json::object()) {
    std::optional<Result<app::Json>> outcome;
    asio::co_spawn(
        io_,
        [&]() -> asio::awaitable<void> {
          outcome.emplace(co_await app::invoke_command(state_, name, std::move(args)));
        },
        asio::use_future)
        .get();
    if (!*outcome) {
      std::fprintf(stderr, "%s: %s\n", name.c_str(), outcome->error().c_str());
      std::exit(1);
    }
  }

 private:
  bool index_read() {
    auto task = state_->replay_index_task.lock();
    return task->has_value() && (*task)->finished();
  }

  asio::io_context io_{static_cast<int>(app::kRuntimeThreads)};
  asio::executor_work_guard<asio::io_context::executor_type> work_ = asio::make_work_guard(io_);
  std::shared_ptr<TimingShell> shell_ = std::make_shared<TimingShell>();
  std::shared_ptr<app::AppState> state_;
  std::vector<std::thread> threads_;
  double open_seconds_ = 0;
  double index_seconds_ = 0;
};

// A play from the start to the end as fast as it goes: messages a second,
// and the CPU time a message took each part: the reading thread (reading the
// blocks), the decoding threads together, and the runtime's (applying and
// publishing). The reading, the decoding shared by its threads and the
// applying run side by side: the slowest sets the rate.
struct Play {
  double rate = 0;
  double read_ns = 0;
  double decode_ns = 0;
  double apply_ns = 0;
};

Play play_through(Viewer& viewer, std::uint64_t messages) {
  viewer.command("replay_seek", {{"positionMs", 0}});
  viewer.command("replay_set_speed", {{"speed", 0}});
  const auto cpu_of = [](const char* name) { return bench::named_threads_cpu_seconds(name); };
  const double read_before = cpu_of(app::ReplayReadAhead::kThreadName);
  const double decode_before = cpu_of(app::ReplayReadAhead::kDecoderThreadName);
  const double apply_before = viewer.runtime_cpu_seconds();
  const auto start = Clock::now();
  viewer.command("replay_play");
  while (!viewer.shell().ended())
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  const double seconds = seconds_since(start);
  const auto per_message = [messages](double seconds) {
    return seconds * 1e9 / static_cast<double>(messages);
  };
  return {
      .rate = static_cast<double>(messages) / seconds,
      .read_ns = per_message(cpu_of(app::ReplayReadAhead::kThreadName) - read_before),
      .decode_ns = per_message(cpu_of(app::ReplayReadAhead::kDecoderThreadName) - decode_before),
      .apply_ns = per_message(viewer.runtime_cpu_seconds() - apply_before)};
}

std::string describe(const Play& play, double live_rate) {
  char text[200];
  std::snprintf(text, sizeof text,
                "%.0f msg/s (ratio %.2f; CPU a message: reading %.0f ns, decoding %.0f ns "
                "on %zu threads, applying %.0f ns)",
                play.rate, play.rate / live_rate, play.read_ns, play.decode_ns,
                app::ReadAheadQueue::default_decoders(), play.apply_ns);
  return text;
}

double percentile(std::vector<double> values, double fraction) {
  std::sort(values.begin(), values.end());
  return values[std::min(values.size() - 1, static_cast<std::size_t>(fraction * values.size()))];
}

double median(std::vector<double> values) {
  return values.empty() ? 0 : percentile(std::move(values), 0.5);
}

// VmRSS and VmHWM of this process, in MB.
std::pair<double, double> resident_mb() {
  std::ifstream status("/proc/self/status");
  std::string key;
  double rss = 0, peak = 0;
  while (status >> key) {
    if (key == "VmRSS:")
      status >> rss;
    else if (key == "VmHWM:")
      status >> peak;
  }
  return {rss / 1024, peak / 1024};
}

}  // namespace

int main(int argc, char** argv) {
  const std::uint64_t minutes = numeric_option(argc, argv, "--minutes", 60);
  const std::uint64_t rate = numeric_option(argc, argv, "--rate", 1000);
  const std::uint64_t messages = numeric_option(argc, argv, "--messages", 2'000'000);
  const std::uint64_t rounds = numeric_option(argc, argv, "--rounds", 3);
  const std::uint64_t seeks = numeric_option(argc, argv, "--seeks", 200);
  const std::uint64_t depth = numeric_option(argc, argv, "--depth", 15);
  const std::filesystem::path dir = text_option(argc, argv, "--dir", "/tmp");
  std::filesystem::path path = text_option(argc, argv, "--file", "");
  if (!log::install_logging({}, spdlog::level::warn))
    return 1;

  if (path.empty()) {
    path = dir / "replay_bench.dprec";
    const auto writing = Clock::now();
    auto made =
        relay::write_synthetic_recording(path, {.messages_per_second = static_cast<double>(rate),
                                                .length = std::chrono::minutes(minutes)});
    if (!made) {
      std::fprintf(stderr, "%s\n", made.error().c_str());
      return 1;
    }
    std::printf("wrote %s: %llu L2 and %llu LULD messages, %.1f MB, in %.1f s\n", path.c_str(),
                static_cast<unsigned long long>(made->l2_messages),
                static_cast<unsigned long long>(made->luld_messages),
                static_cast<double>(std::filesystem::file_size(path)) / 1e6,
                seconds_since(writing));
  }
  auto facts = app::read_recording_facts(path);
  if (!facts) {
    std::fprintf(stderr, "%s\n", facts.error().c_str());
    return 1;
  }
  std::uint64_t recorded = 0;
  {
    auto reader = record::RecordingReader::open(path);
    while (reader && reader->next())
      ++recorded;
  }
  const double duration_ms = static_cast<double>(facts->last_ns) / 1e6;
  std::printf("recording: %llu messages over %.1f s; display depth %llu\n",
              static_cast<unsigned long long>(recorded), duration_ms / 1000,
              static_cast<unsigned long long>(depth));

  const auto [rss_before, peak_before] = resident_mb();
  Viewer viewer(path, depth);
  const auto [rss_open, peak_open] = resident_mb();
  std::printf("open: %.3f s read through; index read in %.3f s; resident %.0f -> %.0f MB\n",
              viewer.open_seconds(), viewer.index_seconds(), rss_before, rss_open);

  auto relay = bench::start_firehose_relay(messages, true);
  if (!relay)
    return 1;
  const auto live_file = dir / "replay_bench.live.dprec";
  {
    auto recorder = record::Recorder::open(live_file);
    if (!recorder) {
      std::fprintf(stderr, "%s\n", recorder.error().c_str());
      return 1;
    }
    (*recorder)->start("AAPL");
    std::uint64_t depth_updates = 0;
    bench::run_real_path(relay->server().url(relay::Endpoint::l2), relay::RelayOptions{}.seed,
                         messages, app::kRuntimeThreads, true, depth_updates, {}, recorder->get());
  }  // the file is complete once the recorder is gone
  std::uint64_t live_recorded = 0;
  {
    auto reader = record::RecordingReader::open(live_file);
    while (reader && reader->next())
      ++live_recorded;
  }
  Viewer live_viewer(live_file, depth);
  std::printf("the live real path recorded: %llu messages\n",
              static_cast<unsigned long long>(live_recorded));

  std::vector<double> live_rates, replay_rates, replay_live_rates;
  for (std::uint64_t round = 1; round <= rounds; ++round) {
    std::uint64_t depth_updates = 0;
    const auto live =
        bench::run_real_path(relay->server().url(relay::Endpoint::l2), relay::RelayOptions{}.seed,
                             messages, app::kRuntimeThreads, true, depth_updates);
    live_rates.push_back(live.rate());
    const auto played = play_through(viewer, recorded);
    const auto played_live = play_through(live_viewer, live_recorded);
    replay_rates.push_back(played.rate);
    replay_live_rates.push_back(played_live.rate);
    std::printf(
        "round %llu: live real path %.0f msg/s (%s); as fast as possible: the recording %s, "
        "the live real path recorded %s\n",
        static_cast<unsigned long long>(round), live.rate(), live.verdict.c_str(),
        describe(played, live.rate()).c_str(), describe(played_live, live.rate()).c_str());
  }
  std::printf(
      "median: live real path %.0f msg/s; as fast as possible: the recording %.0f msg/s "
      "(ratio %.2f), the live real path recorded %.0f msg/s (ratio %.2f)\n",
      median(live_rates), median(replay_rates), median(replay_rates) / median(live_rates),
      median(replay_live_rates), median(replay_live_rates) / median(live_rates));

  viewer.command("replay_pause");
  std::mt19937_64 random(7);
  std::uniform_real_distribution<double> anywhere(0, duration_ms);
  std::vector<double> to_book, to_reply;
  for (std::uint64_t i = 0; i < seeks; ++i) {
    const auto target = static_cast<std::uint64_t>(anywhere(random));
    const auto start = Clock::now();
    viewer.command("replay_seek", {{"positionMs", target}});
    const auto replied = Clock::now();
    const auto published = viewer.shell().last_depth_update();
    if (published < start) {
      std::fprintf(stderr, "seek to %llu ms published no book\n",
                   static_cast<unsigned long long>(target));
      return 1;
    }
    to_book.push_back(std::chrono::duration<double, std::milli>(published - start).count());
    to_reply.push_back(std::chrono::duration<double, std::milli>(replied - start).count());
  }
  if (seeks > 0)
    std::printf(
        "%llu seeks anywhere: to the published book p50 %.1f ms, p95 %.1f ms, max %.1f ms; "
        "to the reply p50 %.1f ms, p95 %.1f ms\n",
        static_cast<unsigned long long>(seeks), percentile(to_book, 0.5), percentile(to_book, 0.95),
        percentile(to_book, 1.0), percentile(to_reply, 0.5), percentile(to_reply, 0.95));
  const auto [rss_end, peak_end] = resident_mb();
  std::printf("resident at the end %.0f MB, peak %.0f MB (file %.1f MB)\n", rss_end, peak_end,
              static_cast<double>(std::filesystem::file_size(path)) / 1e6);
  return 0;
}

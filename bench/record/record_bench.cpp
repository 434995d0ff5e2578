// record_bench: what recording costs and what a replay delivers, over
// loopback from the relay simulator running as a process of its own. Each
// round runs five ways:
//   live          the firehose of N depth messages into ws_feed_task, with a
//                 consumer that only counts depth events
//   live+record   the same, every message recorded into a file
//   replay max    that file served by the relay's replay at full speed
//   real path     the firehose after its snapshot through the application's
//                 own path (connect procedure, transport, book), until the
//                 book has taken every message
//   real+record   the same, recorded as with --record
// It prints messages per second, the recording overhead on the live rate and
// on the real path's, the replay's rate against the live one, and the file
// size per million depth messages; at the end the medians.
//
//   record_bench [--messages N] [--rounds R] [--threads T] [--dir PATH]

#include <unistd.h>

#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "app/runtime_threads.hpp"
#include "child_program.hpp"
#include "common/depth_counter.hpp"
#include "common/options.hpp"
#include "common/real_path.hpp"
#include "feed/feed_channels.hpp"
#include "record/reader.hpp"
#include "record/recorder.hpp"
#include "runtime/log.hpp"
#include "runtime/watch.hpp"
#include "ws_client/ws_feed_task.hpp"

namespace {

using depthpane::bench::numeric_option;
using depthpane::bench::text_option;

namespace asio = boost::asio;
using namespace depthpane;
using Clock = std::chrono::steady_clock;

struct Run {
  std::uint64_t received = 0;
  double seconds = 0;
  double rate() const { return static_cast<double>(received) / seconds; }
};

// ws_feed_task from subscribe to the last of `expected` depth events.
Run run_feed_task(const std::string& url, std::uint64_t expected, int threads,
                  record::Recorder* recorder) {
  Run run;
  asio::io_context io(threads);
  auto [senders, receivers] = feed::make_feed_channels(io.get_executor());
  runtime::ShutdownSender shutdown(false);
  Clock::time_point last;
  const auto started = Clock::now();
  asio::co_spawn(
      io, bench::count_depth(std::move(receivers.depth), expected, run.received, last, shutdown),
      asio::detached);
  asio::co_spawn(io,
                 ws_client::ws_feed_task("AAPL", url, shutdown.subscribe(io.get_executor()),
                                         std::move(senders), {.recorder = recorder}),
                 asio::detached);
  std::vector<std::thread> pool;
  for (int i = 0; i < threads; ++i)
    pool.emplace_back([&] { io.run(); });
  for (auto& thread : pool)
    thread.join();
  run.seconds = std::chrono::duration<double>(last - started).count();
  return run;
}

// The relay simulator in a process of its own, so that its work is not
// counted against the client's: the firehose scenario, or the replay of a
// file at full speed. Its URL is read from its first log line.
struct RelayProcess {
  std::unique_ptr<testing::ChildProgram> program;
  std::string url;
};

std::optional<RelayProcess> start_relay(std::vector<std::string> arguments) {
  arguments.insert(arguments.begin(), {DEPTHPANE_RELAY_PATH, "--address", "127.0.0.1", "--port",
                                       "0", "--ping-interval-ms", "0"});
  RelayProcess relay{std::make_unique<testing::ChildProgram>(std::move(arguments)), {}};
  const auto line = relay.program->wait_for_line(
      [](const std::string& text) { return text.find("listening on ws://") != std::string::npos; },
      std::chrono::seconds(10));
  if (!line) {
    std::fprintf(stderr, "the relay did not start:\n%s", relay.program->output().c_str());
    return std::nullopt;
  }
  const auto from = line->find("ws://");
  relay.url = line->substr(from, line->find(' ', from) - from) + "/api/ws/l2";
  return relay;
}

// The firehose of `messages` depth messages for every connection, after the
// opening snapshot when `snapshot` (the real path's book must then end equal
// to the simulator's of the default seed).
std::optional<RelayProcess> firehose_relay(std::uint64_t messages, bool snapshot,
                                           const std::filesystem::path& scenario_file) {
  std::ofstream(scenario_file)
      << "{\"unscripted\":\"last\"}\n{\"connection\":0}\n{\"await_subscribe\":true}\n"
      << "{\"firehose\":{\"count\":" << messages << (snapshot ? ",\"snapshot\":true" : "")
      << "}}\n";
  auto relay = start_relay({"--scenario", scenario_file.string()});
  std::filesystem::remove(scenario_file);
  return relay;
}

// The real path's rate with and without a recording into `file`.
struct RealPathRound {
  bench::Figures plain;
  bench::Figures recorded;
  bool recording_kept = false;
};

std::optional<RealPathRound> run_real_paths(const std::string& url, std::uint64_t messages,
                                            int threads, const std::filesystem::path& file) {
  const std::uint64_t seed = relay::RelayOptions{}.seed;
  std::uint64_t depth_updates = 0;
  RealPathRound round;
  round.plain = bench::run_real_path(url, seed, messages, threads, false, depth_updates);
  auto recorder = record::Recorder::open(file);
  if (!recorder) {
    std::fprintf(stderr, "%s\n", recorder.error().c_str());
    return std::nullopt;
  }
  round.recorded =
      bench::run_real_path(url, seed, messages, threads, false, depth_updates, {}, recorder->get());
  round.recording_kept = (*recorder)->recording();
  return round;
}

std::optional<RelayProcess> replay_relay(const std::filesystem::path& file) {
  return start_relay({"--replay", file.string(), "--speed", "max"});
}

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values.empty() ? 0.0 : values[values.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  const std::uint64_t messages = numeric_option(argc, argv, "--messages", 1'000'000);
  const std::uint64_t rounds = numeric_option(argc, argv, "--rounds", 3);
  const int threads =
      static_cast<int>(numeric_option(argc, argv, "--threads", app::kRuntimeThreads));
  const std::filesystem::path dir =
      text_option(argc, argv, "--dir", std::filesystem::temp_directory_path().string());
  const auto file = dir / ("record_bench." + std::to_string(::getpid()) + ".dprec");
  const auto real_file = dir / ("record_bench." + std::to_string(::getpid()) + ".real.dprec");

  // Warnings (a gap, a stopped recording) go to standard error.
  if (!log::install_logging(log::Destination::standard_error))
    return 1;
  const auto scenario_file = dir / ("record_bench." + std::to_string(::getpid()) + ".jsonl");
  auto live = firehose_relay(messages, false, scenario_file);
  auto real = firehose_relay(messages, true, scenario_file);
  if (!live || !real)
    return 1;
  const std::string live_url = live->url;

  std::printf("record_bench: %llu depth messages per run, %d runtime thread(s), %u cores\n",
              static_cast<unsigned long long>(messages), threads,
              std::thread::hardware_concurrency());
  std::vector<double> overheads, replay_ratios, live_rates, recorded_rates, replay_rates, sizes;
  std::vector<double> real_rates, real_recorded_rates, real_overheads;
  bool failed = false;
  for (std::uint64_t round = 1; round <= rounds; ++round) {
    const Run plain = run_feed_task(live_url, messages, threads, nullptr);
    Run recorded;
    {
      auto recorder = record::Recorder::open(file);
      if (!recorder) {
        std::fprintf(stderr, "%s\n", recorder.error().c_str());
        return 1;
      }
      (*recorder)->start("AAPL");
      recorded = run_feed_task(live_url, messages, threads, recorder->get());
      failed = failed || !(*recorder)->recording();
    }  // the file is complete once the recorder is gone
    // Bytes per message are megabytes per million messages.
    const double megabytes_per_million =
        static_cast<double>(std::filesystem::file_size(file)) / static_cast<double>(messages);
    auto replay = replay_relay(file);
    if (!replay)
      return 1;
    const Run replayed = run_feed_task(replay->url, messages, threads, nullptr);
    const auto real_round = run_real_paths(real->url, messages, threads, real_file);
    if (!real_round)
      return 1;
    failed = failed || plain.received != messages || recorded.received != messages ||
             replayed.received != messages || real_round->plain.received != messages ||
             real_round->recorded.received != messages || !real_round->recording_kept;

    live_rates.push_back(plain.rate());
    recorded_rates.push_back(recorded.rate());
    replay_rates.push_back(replayed.rate());
    overheads.push_back((1.0 - recorded.rate() / plain.rate()) * 100.0);
    replay_ratios.push_back(replayed.rate() / plain.rate());
    sizes.push_back(megabytes_per_million);
    real_rates.push_back(real_round->plain.rate());
    real_recorded_rates.push_back(real_round->recorded.rate());
    real_overheads.push_back((1.0 - real_round->recorded.rate() / real_round->plain.rate()) *
                             100.0);
    // The client's threads' CPU a message with and without the recorder (whose
    // writer is a thread of its own): what the recording adds to the feed's
    // own work, apart from what it costs the feed from beside it.
    const auto client_ns = [](const bench::Figures& figures) {
      return figures.client_cpu * 1e9 / static_cast<double>(figures.received);
    };
    std::printf(
        "round %llu: live %.0f msg/s, live+record %.0f msg/s (overhead %.1f %%), replay max "
        "%.0f msg/s (%.2f x live), file %.2f MB per million depth messages; real path %.0f "
        "msg/s, real+record %.0f msg/s (overhead %.1f %%; client CPU a message %.0f -> %.0f ns; "
        "%s)\n",
        static_cast<unsigned long long>(round), plain.rate(), recorded.rate(), overheads.back(),
        replayed.rate(), replay_ratios.back(), megabytes_per_million, real_rates.back(),
        real_recorded_rates.back(), real_overheads.back(), client_ns(real_round->plain),
        client_ns(real_round->recorded), real_round->recorded.verdict.c_str());
  }
  std::filesystem::remove(file);
  std::filesystem::remove(real_file);
  std::printf(
      "median: live %.0f msg/s, live+record %.0f msg/s, recording overhead %.1f %%, replay max "
      "%.0f msg/s = %.2f x live, %.2f MB per million depth messages; real path %.0f msg/s, "
      "real+record %.0f msg/s, recording overhead on the real path %.1f %%%s\n",
      median(live_rates), median(recorded_rates), median(overheads), median(replay_rates),
      median(replay_ratios), median(sizes), median(real_rates), median(real_recorded_rates),
      median(real_overheads), failed ? "; RUN INCOMPLETE" : "");
  return failed ? 1 : 0;
}

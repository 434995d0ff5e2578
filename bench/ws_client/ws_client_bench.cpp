// ws_client_bench: the relay simulator pours depth messages over loopback as
// fast as they are read. Each round runs, on the same relay, ws_feed_task
// with a consumer that only counts depth events, a bare Beast client that
// only counts frames, and the real path: the application's connect procedure
// with its WebSocket transport, depth channel and depth publisher applying
// every event to the book and publishing on its 100 ms tick. It prints
// messages per second, CPU per message and the ratios to the bare client, and
// for the real path checks that the book at the end equals the simulator's.
//
//   ws_client_bench [--messages N] [--rounds R] [--threads T]
//                   [--task-only 1 | --real-only 1] [--history 0|1|2] [--alerts N]
//
// --history: the real path keeps the book's history (1, as the product does),
// does not (0), or runs both ways in each round, in turns, and prints the
// ratio of their rates (2).
// --alerts N: the real path runs both without alert rules and with N of them
// (of every kind, none firing) in each round, in turns, and prints the ratio.
// --task-only 1 and --real-only 1 run one path alone, for profiling.
// T is the number of runtime threads (default: as many as the program runs). CPU per message
// is given for the whole process (relay included) and for the client's
// threads alone.

#include <pthread.h>
#include <spdlog/sinks/base_sink.h>
#include <sys/resource.h>
#include <algorithm>
#include <atomic>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket/stream.hpp>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "app/app_state.hpp"
#include "app/connection.hpp"
#include "app/runtime_threads.hpp"
#include "book/order_book.hpp"
#include "common/cpu_time.hpp"
#include "common/depth_counter.hpp"
#include "common/options.hpp"
#include "common/real_path.hpp"
#include "feed/feed_channels.hpp"
#include "relay/market.hpp"
#include "relay/relay_server.hpp"
#include "runtime/log.hpp"
#include "runtime/watch.hpp"
#include "ws_client/ws_feed_task.hpp"

namespace {

using depthpane::bench::Figures;

// `count` rules of every kind in turn, none of which the firehose sets off.
std::vector<depthpane::app::AlertRule> quiet_rules(std::uint64_t count) {
  using depthpane::app::AlertRule;
  std::vector<AlertRule> rules;
  const AlertRule::Kind kinds[] = {AlertRule::Kind::price, AlertRule::Kind::print,
                                   AlertRule::Kind::resting, AlertRule::Kind::luld};
  for (std::uint64_t i = 0; i < count; ++i)
    rules.push_back({.kind = kinds[i % 4],
                     .symbol = std::nullopt,
                     .price = 1e6 + static_cast<double>(i),
                     .direction = AlertRule::Direction::above,
                     .size = 1'000'000'000,
                     .levels = 3,
                     .percent = 0.001});
  return rules;
}
using depthpane::bench::numeric_option;

using depthpane::bench::process_cpu_seconds;
using depthpane::bench::run_threads;

namespace asio = boost::asio;
namespace websocket = boost::beast::websocket;
using namespace depthpane;
using Clock = std::chrono::steady_clock;

// Counts WARN lines and worse: a gap or a failure would show there.
class CountingSink final : public spdlog::sinks::base_sink<std::mutex> {
 public:
  std::atomic<std::uint64_t> warnings{0};

 protected:
  void sink_it_(const spdlog::details::log_msg& msg) override {
    if (msg.level >= spdlog::level::warn) {
      ++warnings;
      std::fprintf(stderr, "%.*s\n", static_cast<int>(msg.payload.size()), msg.payload.data());
    }
  }
  void flush_() override {}
};

asio::awaitable<void> bare_beast(std::uint16_t port, std::uint64_t expected, Figures& out) {
  auto executor = co_await asio::this_coro::executor;
  asio::ip::tcp::resolver resolver(executor);
  websocket::stream<asio::ip::tcp::socket> ws(executor);
  auto addresses =
      co_await resolver.async_resolve("127.0.0.1", std::to_string(port), asio::use_awaitable);
  co_await asio::async_connect(ws.next_layer(), addresses, asio::use_awaitable);
  ws.next_layer().set_option(asio::ip::tcp::no_delay(true));
  co_await ws.async_handshake("127.0.0.1:" + std::to_string(port), "/api/ws/l2",
                              asio::use_awaitable);
  ws.text(true);
  const std::string subscribe = R"({"action":"subscribe","symbol":"AAPL"})";
  co_await ws.async_write(asio::buffer(subscribe), asio::use_awaitable);
  boost::beast::flat_buffer buffer;
  while (out.received < expected) {
    co_await ws.async_read(buffer, asio::use_awaitable);
    if (ws.got_binary())
      ++out.received;
    buffer.consume(buffer.size());
  }
  boost::system::error_code ignored;
  ws.next_layer().close(ignored);
}

Figures run_bare_beast(std::uint16_t port, std::uint64_t expected) {
  Figures figures;
  asio::io_context io(1);
  const double cpu_before = process_cpu_seconds();
  const auto started = Clock::now();
  asio::co_spawn(io, bare_beast(port, expected, figures), [](std::exception_ptr e) {
    if (e)
      std::rethrow_exception(e);
  });
  figures.client_cpu = run_threads(io, 1);
  figures.seconds = std::chrono::duration<double>(Clock::now() - started).count();
  figures.process_cpu = process_cpu_seconds() - cpu_before;
  return figures;
}

// Drains the depth channel the way a publisher would, many events per wake-up.
Figures run_feed_task(const std::string& url, std::uint64_t expected, int threads) {
  Figures figures;
  asio::io_context io(threads);
  auto [senders, receivers] = feed::make_feed_channels(io.get_executor());
  runtime::ShutdownSender shutdown(false);
  Clock::time_point last;
  const double cpu_before = process_cpu_seconds();
  const auto started = Clock::now();
  asio::co_spawn(
      io,
      bench::count_depth(std::move(receivers.depth), expected, figures.received, last, shutdown),
      asio::detached);
  asio::co_spawn(io,
                 ws_client::ws_feed_task("AAPL", url, shutdown.subscribe(io.get_executor()),
                                         std::move(senders)),
                 asio::detached);
  figures.client_cpu = run_threads(io, threads);
  figures.seconds = std::chrono::duration<double>(last - started).count();
  figures.process_cpu = process_cpu_seconds() - cpu_before;
  return figures;
}

void print(const char* name, const Figures& f, std::uint64_t sent) {
  std::printf(
      "  %-13s %10.0f msg/s  %6.3f s  CPU/msg: %5.3f us process, %5.3f us client  "
      "sent %llu received %llu%s\n",
      name, f.received / f.seconds, f.seconds, f.process_cpu / f.received * 1e6,
      f.client_cpu / f.received * 1e6, static_cast<unsigned long long>(sent),
      static_cast<unsigned long long>(f.received), sent == f.received ? "" : "  LOST");
  if (!f.verdict.empty())
    std::printf("  %-13s %s\n", "", f.verdict.c_str());
}

}  // namespace

int main(int argc, char** argv) {
  const std::uint64_t messages = numeric_option(argc, argv, "--messages", 2'000'000);
  const std::uint64_t rounds = numeric_option(argc, argv, "--rounds", 3);
  const int threads =
      static_cast<int>(numeric_option(argc, argv, "--threads", app::kRuntimeThreads));
  const bool task_only = numeric_option(argc, argv, "--task-only", 0) != 0;
  const bool real_only = numeric_option(argc, argv, "--real-only", 0) != 0;
  const bool run_task = !real_only;
  const bool run_bare = !task_only && !real_only;
  const bool run_real = !task_only;
  const std::uint64_t history_mode = numeric_option(argc, argv, "--history", 1);
  const std::uint64_t alert_count = numeric_option(argc, argv, "--alerts", 0);

  auto sink = std::make_shared<CountingSink>();
  if (!log::install_logging({sink}, spdlog::level::info))
    return 1;

  // One relay per kind of run, so that connection numbers stay predictable:
  // plain firehoses for the counters, a firehose after the opening snapshot
  // for the real path.
  auto counting_relay = bench::start_firehose_relay(messages, false);
  auto real_relay = bench::start_firehose_relay(messages, true);
  if (!counting_relay || !real_relay)
    return 1;
  const std::uint64_t seed = relay::RelayOptions{}.seed;

  std::printf("ws_client_bench: %llu depth messages per run, %d runtime thread(s), %u cores\n",
              static_cast<unsigned long long>(messages), threads,
              std::thread::hardware_concurrency());
  std::vector<double> task_ratios, real_ratios, real_rates, without_history_rates, alert_ratios;
  bool lost = false;
  bool books_differ = false;
  std::size_t counting_connection = 0, real_connection = 0;
  auto sent_on = [](relay::BackgroundRelay& relay, std::size_t index) {
    relay.server().wait_until([&](const auto& seen) { return seen.l2.size() > index; },
                              std::chrono::seconds(5));
    return relay.server().observe().l2.at(index).messages_sent;
  };
  for (std::uint64_t round = 1; round <= rounds; ++round) {
    std::printf("round %llu\n", static_cast<unsigned long long>(round));
    std::optional<Figures> task, bare, real;
    if (run_task) {
      task = run_feed_task(counting_relay->server().url(relay::Endpoint::l2), messages, threads);
      const std::uint64_t sent = sent_on(*counting_relay, counting_connection++);
      print("ws_feed_task", *task, sent);
      lost = lost || sent != task->received;
    }
    if (run_bare) {
      bare = run_bare_beast(counting_relay->server().port(), messages);
      const std::uint64_t sent = sent_on(*counting_relay, counting_connection++);
      print("bare Beast", *bare, sent);
      lost = lost || sent != bare->received;
    }
    // With both ways asked for, their order alternates between rounds so
    // that neither always runs on a warmer machine.
    std::vector<bool> keep_history_runs;
    if (history_mode == 2)
      keep_history_runs = round % 2 ? std::vector{true, false} : std::vector{false, true};
    else
      keep_history_runs = {history_mode != 0};
    for (const bool keep_history : run_real ? keep_history_runs : std::vector<bool>{}) {
      std::uint64_t depth_updates = 0;
      const Figures run = bench::run_real_path(real_relay->server().url(relay::Endpoint::l2), seed,
                                               messages, threads, keep_history, depth_updates);
      // The opening snapshot is one frame more than the depth messages.
      const std::uint64_t sent = sent_on(*real_relay, real_connection++) - 1;
      print(keep_history ? "real path" : "no history", run, sent);
      if (alert_count > 0 && keep_history == (history_mode != 0)) {
        std::uint64_t alert_updates = 0;
        const Figures alerted =
            bench::run_real_path(real_relay->server().url(relay::Endpoint::l2), seed, messages,
                                 threads, keep_history, alert_updates, quiet_rules(alert_count));
        const std::uint64_t alerted_sent = sent_on(*real_relay, real_connection++) - 1;
        print("with alerts", alerted, alerted_sent);
        lost = lost || alerted_sent != alerted.received;
        alert_ratios.push_back(alerted.rate() / run.rate());
        std::printf("  ratio with %llu alert rules / without: %.3f\n",
                    static_cast<unsigned long long>(alert_count), alert_ratios.back());
      }
      std::printf("  %-13s %llu depth-update events published\n", "",
                  static_cast<unsigned long long>(depth_updates));
      lost = lost || sent != run.received;
      books_differ = books_differ || run.verdict.find("DIFFERS") != std::string::npos;
      if (keep_history || history_mode == 0) {
        real = run;
        real_rates.push_back(run.rate());
      } else {
        without_history_rates.push_back(run.rate());
      }
    }
    if (task && bare) {
      task_ratios.push_back(task->rate() / bare->rate());
      std::printf("  ratio ws_feed_task / bare Beast: %.2f\n", task_ratios.back());
    }
    if (real && bare) {
      real_ratios.push_back(real->rate() / bare->rate());
      std::printf("  ratio real path / bare Beast: %.2f\n", real_ratios.back());
    }
  }
  auto median = [](std::vector<double> values) {
    std::sort(values.begin(), values.end());
    return values.empty() ? 0.0 : values[values.size() / 2];
  };
  std::printf(
      "median ratio ws_feed_task / bare: %.2f; median real path: %.0f msg/s, ratio to bare: "
      "%.2f; warnings logged: %llu; %s%s\n",
      median(task_ratios), median(real_rates), median(real_ratios),
      static_cast<unsigned long long>(sink->warnings.load()),
      lost ? "MESSAGES LOST" : "nothing lost", books_differ ? "; BOOKS DIFFER" : "");
  if (!alert_ratios.empty())
    std::printf("median ratio with %llu alert rules / without: %.3f\n",
                static_cast<unsigned long long>(alert_count), median(alert_ratios));
  if (!without_history_rates.empty())
    std::printf("median real path without history: %.0f msg/s; with history / without: %.3f\n",
                median(without_history_rates), median(real_rates) / median(without_history_rates));
  return lost || books_differ || sink->warnings > 0 ? 1 : 0;
}

// ws_client_bench: the relay simulator pours depth messages over loopback as
// fast as they are read. Each round runs a bare Beast client that only counts
// frames, then ws_feed_task with a consumer that counts depth events, on the
// same relay, and prints messages per second, CPU per message and the ratio.
//
//   ws_client_bench [--messages N] [--rounds R] [--threads T] [--task-only 1]
//
// --task-only 1 skips the bare client, for profiling the task alone.
// T is the number of runtime threads for ws_feed_task and its consumer (the
// product runs two). CPU per message is given for the whole process (relay
// included) and for the client's threads alone.

#include <pthread.h>
#include <spdlog/sinks/base_sink.h>
#include <sys/resource.h>
#include <algorithm>
#include <atomic>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket/stream.hpp>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "feed/feed_channels.hpp"
#include "relay/relay_server.hpp"
#include "runtime/log.hpp"
#include "runtime/watch.hpp"
#include "ws_client/ws_feed_task.hpp"

namespace {

namespace asio = boost::asio;
namespace websocket = boost::beast::websocket;
using namespace depthpane;
using Clock = std::chrono::steady_clock;

struct Figures {
  std::uint64_t received = 0;
  double seconds = 0;
  double process_cpu = 0;  // seconds, whole process
  double client_cpu = 0;   // seconds, the client's threads
};

double process_cpu_seconds() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  auto seconds = [](const timeval& t) { return t.tv_sec + t.tv_usec / 1e6; };
  return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

double thread_cpu_seconds() {
  timespec t{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return t.tv_sec + t.tv_nsec / 1e9;
}

// Runs `io` on `threads` threads until it runs out of work; returns their CPU.
double run_threads(asio::io_context& io, int threads) {
  std::mutex mutex;
  double cpu = 0;
  std::vector<std::thread> pool;
  for (int i = 0; i < threads; ++i)
    pool.emplace_back([&] {
      io.run();
      std::lock_guard lock(mutex);
      cpu += thread_cpu_seconds();
    });
  for (auto& thread : pool)
    thread.join();
  return cpu;
}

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
asio::awaitable<void> count_depth(feed::Receiver<feed::DepthEvent> depth, std::uint64_t expected,
                                  std::uint64_t& count, Clock::time_point& last,
                                  runtime::ShutdownSender& shutdown) {
  while (count < expected) {
    if (!co_await depth.receive())
      break;
    ++count;
    bool ended = false;
    while (count < expected && depth.try_receive(ended))
      ++count;
  }
  last = Clock::now();
  shutdown.send(true);
}

Figures run_feed_task(const std::string& url, std::uint64_t expected, int threads) {
  Figures figures;
  asio::io_context io(threads);
  auto [senders, receivers] = feed::make_feed_channels(io.get_executor());
  runtime::ShutdownSender shutdown(false);
  Clock::time_point last;
  const double cpu_before = process_cpu_seconds();
  const auto started = Clock::now();
  asio::co_spawn(
      io, count_depth(std::move(receivers.depth), expected, figures.received, last, shutdown),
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
}

std::uint64_t arg(int argc, char** argv, const char* name, std::uint64_t fallback) {
  for (int i = 1; i + 1 < argc; ++i)
    if (std::strcmp(argv[i], name) == 0)
      return std::strtoull(argv[i + 1], nullptr, 10);
  return fallback;
}

}  // namespace

int main(int argc, char** argv) {
  const std::uint64_t messages = arg(argc, argv, "--messages", 2'000'000);
  const std::uint64_t rounds = arg(argc, argv, "--rounds", 3);
  const int threads = static_cast<int>(arg(argc, argv, "--threads", 2));
  const bool task_only = arg(argc, argv, "--task-only", 0) != 0;

  auto sink = std::make_shared<CountingSink>();
  if (!log::install_logging({sink}, spdlog::level::info))
    return 1;

  relay::RelayOptions options;
  options.port = 0;
  auto scenario = relay::Scenario::parse(
      "{\"unscripted\":\"last\"}\n{\"connection\":0}\n{\"await_subscribe\":true}\n"
      "{\"firehose\":{\"count\":" +
      std::to_string(messages) + "}}\n");
  if (!scenario) {
    std::fprintf(stderr, "%s\n", scenario.error().c_str());
    return 1;
  }
  options.scenario = std::move(*scenario);
  relay::BackgroundRelay relay(std::move(options));
  auto port = relay.start();
  if (!port) {
    std::fprintf(stderr, "relay: %s\n", port.error().c_str());
    return 1;
  }
  const std::string url = relay.server().url(relay::Endpoint::l2);

  std::printf("ws_client_bench: %llu depth messages per run, %d runtime thread(s), %u cores\n",
              static_cast<unsigned long long>(messages), threads,
              std::thread::hardware_concurrency());
  std::vector<double> ratios;
  bool lost = false;
  std::size_t connection = 0;
  auto sent_on = [&](std::size_t index) {
    relay.server().wait_until([&](const auto& seen) { return seen.l2.size() > index; },
                              std::chrono::seconds(5));
    return relay.server().observe().l2.at(index).messages_sent;
  };
  for (std::uint64_t round = 1; round <= rounds; ++round) {
    std::printf("round %llu\n", static_cast<unsigned long long>(round));
    const Figures task = run_feed_task(url, messages, threads);
    const std::uint64_t task_sent = sent_on(connection++);
    print("ws_feed_task", task, task_sent);
    lost = lost || task_sent != task.received;
    if (task_only)
      continue;
    const Figures bare = run_bare_beast(*port, messages);
    const std::uint64_t bare_sent = sent_on(connection++);
    print("bare Beast", bare, bare_sent);
    lost = lost || bare_sent != bare.received;
    const double ratio = (task.received / task.seconds) / (bare.received / bare.seconds);
    ratios.push_back(ratio);
    std::printf("  ratio ws_feed_task / bare Beast: %.2f\n", ratio);
  }
  std::sort(ratios.begin(), ratios.end());
  std::printf("median ratio: %.2f; warnings logged: %llu; %s\n",
              ratios.empty() ? 0.0 : ratios[ratios.size() / 2],
              static_cast<unsigned long long>(sink->warnings.load()),
              lost ? "MESSAGES LOST" : "nothing lost");
  return lost || sink->warnings > 0 ? 1 : 0;
}

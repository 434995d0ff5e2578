// quic_client_bench: the relay simulator's QUIC endpoint pours depth messages
// over loopback as fast as congestion control (and, for streams, the
// client's stream credit) lets it, into quic_feed_task with a consumer that
// counts depth events. Prints messages per second, CPU per message and, for
// datagrams, how many were lost on the way.
//
//   with_test_ca.sh quic_client_bench [--messages N] [--rounds R] [--threads T]
//                                     [--delivery stream|datagram|both]
//
// QUIC is always TLS: run it under tests/quic_client/with_test_ca.sh, which
// makes a throwaway CA the system's trusted root for this process alone.
// T is the number of runtime threads for quic_feed_task and its consumer
// (default: as many as the program runs). CPU per message is given for the whole process
// (relay included) and for the client's threads alone.

#include <spdlog/sinks/base_sink.h>
#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "app/runtime_threads.hpp"
#include "common/cpu_time.hpp"
#include "common/options.hpp"
#include "feed/feed_channels.hpp"
#include "quic_client/quic_feed_task.hpp"
#include "relay/relay_server.hpp"
#include "runtime/log.hpp"
#include "runtime/watch.hpp"

namespace {

using depthpane::bench::numeric_option;
using depthpane::bench::text_option;

using depthpane::bench::process_cpu_seconds;
using depthpane::bench::run_threads;

namespace asio = boost::asio;
using namespace depthpane;
using Clock = std::chrono::steady_clock;

struct Figures {
  std::uint64_t received = 0;
  double seconds = 0;
  double process_cpu = 0;  // seconds, whole process
  double client_cpu = 0;   // seconds, the client's threads
};

// Counts WARN lines and worse from the client: a failure would show there,
// and with datagrams every loss shows as a sequence gap.
class CountingSink final : public spdlog::sinks::base_sink<std::mutex> {
 public:
  std::atomic<std::uint64_t> warnings{0};
  std::atomic<std::uint64_t> gaps{0};

 protected:
  void sink_it_(const spdlog::details::log_msg& msg) override {
    const std::string_view text(msg.payload.data(), msg.payload.size());
    if (msg.logger_name == "depthpane_relay" && text.find("firehose sent") != std::string::npos)
      std::printf("    relay: %.*s\n", static_cast<int>(text.size()), text.data());
    if (msg.level < spdlog::level::warn || msg.logger_name != "depthpane::quic_client")
      return;
    if (text.starts_with("L2 QUIC seq gap")) {
      ++gaps;
      return;
    }
    ++warnings;
    std::fprintf(stderr, "%.*s\n", static_cast<int>(text.size()), text.data());
  }
  void flush_() override {}
};

struct Counter {
  std::atomic<std::uint64_t> count{0};
  std::atomic<std::int64_t> last_ns{0};
};

// Drains the depth channel the way a publisher would, many events per
// wake-up, until the feed ends.
asio::awaitable<void> count_depth(feed::Receiver<feed::DepthEvent> depth, Counter& counter) {
  for (;;) {
    const auto first = co_await depth.receive();
    if (!first)
      break;
    std::uint64_t n = 1;
    bool ended = false;
    while (depth.try_receive(ended))
      ++n;
    counter.count += n;
    counter.last_ns = Clock::now().time_since_epoch().count();
    if (ended)
      break;
  }
}

// One connection's firehose of `expected` messages; stops the task once all
// arrived or, when some may be lost, once nothing more came for a while
// after the relay sent its last.
Figures run_feed_task(relay::RelayServer& relay, std::size_t connection, std::uint64_t expected,
                      int threads) {
  Figures figures;
  asio::io_context io(threads);
  auto [senders, receivers] = feed::make_feed_channels(io.get_executor());
  runtime::ShutdownSender shutdown(false);
  Counter counter;
  const double cpu_before = process_cpu_seconds();
  const auto started = Clock::now();
  asio::co_spawn(io, count_depth(std::move(receivers.depth), counter), asio::detached);
  asio::co_spawn(
      io,
      quic_client::quic_feed_task("AAPL", relay.url(relay::Endpoint::quic), "bench-key",
                                  shutdown.subscribe(io.get_executor()), std::move(senders)),
      asio::detached);
  std::thread watcher([&] {
    auto relay_done = [&] {
      const auto seen = relay.observe();
      return seen.quic.size() > connection && seen.quic[connection].messages_sent >= expected;
    };
    std::uint64_t seen_count = 0;
    auto quiet_since = Clock::now();
    while (counter.count < expected) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      if (counter.count != seen_count) {
        seen_count = counter.count;
        quiet_since = Clock::now();
      } else if (relay_done() && Clock::now() - quiet_since > std::chrono::milliseconds(500)) {
        break;
      }
    }
    shutdown.send(true);
  });
  figures.client_cpu = run_threads(io, threads);
  watcher.join();
  figures.received = counter.count;
  const auto last = Clock::time_point(Clock::duration(counter.last_ns.load()));
  figures.seconds = std::chrono::duration<double>(last - started).count();
  figures.process_cpu = process_cpu_seconds() - cpu_before;
  return figures;
}

void print(const char* name, const Figures& f, std::uint64_t sent) {
  std::printf(
      "  %-9s %10.0f msg/s  %6.3f s  CPU/msg: %5.3f us process, %5.3f us client  "
      "sent %llu received %llu  lost %.3f%%\n",
      name, f.received / f.seconds, f.seconds, f.process_cpu / f.received * 1e6,
      f.client_cpu / f.received * 1e6, static_cast<unsigned long long>(sent),
      static_cast<unsigned long long>(f.received),
      sent ? 100.0 * static_cast<double>(sent - std::min(sent, f.received)) / sent : 0.0);
}

}  // namespace

int main(int argc, char** argv) {
  const std::uint64_t messages = numeric_option(argc, argv, "--messages", 1'000'000);
  const std::uint64_t rounds = numeric_option(argc, argv, "--rounds", 3);
  const int threads =
      static_cast<int>(numeric_option(argc, argv, "--threads", app::kRuntimeThreads));
  const std::string delivery = text_option(argc, argv, "--delivery", "both");
  const char* certs = std::getenv("DEPTHPANE_TEST_CERTS");
  if (!certs) {
    std::fprintf(stderr, "run me under tests/quic_client/with_test_ca.sh\n");
    return 2;
  }

  auto sink = std::make_shared<CountingSink>();
  if (!log::install_logging({sink}, spdlog::level::info))
    return 1;

  std::printf("quic_client_bench: %llu depth messages per run, %d runtime thread(s), %u cores\n",
              static_cast<unsigned long long>(messages), threads,
              std::thread::hardware_concurrency());
  bool stream_loss = false;
  for (const auto mode : {relay::Delivery::stream, relay::Delivery::datagram}) {
    const bool streams = mode == relay::Delivery::stream;
    if (delivery != "both" && delivery != (streams ? "stream" : "datagram"))
      continue;
    relay::RelayOptions options;
    options.port = 0;
    options.quic_port = 0;
    options.quic_cert_file = (std::filesystem::path(certs) / "trusted" / "server.pem").string();
    options.quic_key_file = (std::filesystem::path(certs) / "trusted" / "server.key").string();
    options.quic_delivery = mode;
    auto scenario = relay::Scenario::parse(
        "{\"unscripted\":\"last\"}\n{\"connection\":0,\"endpoint\":\"quic\"}\n"
        "{\"await_subscribe\":true}\n{\"firehose\":{\"count\":" +
        std::to_string(messages) + "}}\n");
    if (!scenario) {
      std::fprintf(stderr, "%s\n", scenario.error().c_str());
      return 1;
    }
    options.scenario = std::move(*scenario);
    relay::BackgroundRelay relay(std::move(options));
    if (auto port = relay.start(); !port) {
      std::fprintf(stderr, "relay: %s\n", port.error().c_str());
      return 1;
    }
    std::printf("%s\n", streams ? "streams (one message per stream)" : "datagrams");
    for (std::uint64_t round = 0; round < rounds; ++round) {
      const Figures figures = run_feed_task(relay.server(), round, messages, threads);
      const auto sent = relay.server().observe().quic.at(round).messages_sent;
      print(streams ? "streams" : "datagrams", figures, sent);
      stream_loss = stream_loss || (streams && figures.received != sent);
    }
  }
  std::printf("sequence gaps logged: %llu; other warnings: %llu; %s\n",
              static_cast<unsigned long long>(sink->gaps.load()),
              static_cast<unsigned long long>(sink->warnings.load()),
              stream_loss ? "STREAM MESSAGES LOST" : "streams lossless");
  return stream_loss || sink->warnings > 0 ? 1 : 0;
}

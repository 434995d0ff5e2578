#include "headless/headless_front_end.hpp"

#include <unistd.h>

#include <charconv>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string_view>
#include <variant>

#include <boost/asio/signal_set.hpp>
#include <boost/asio/thread_pool.hpp>

#include "app/auto_connect.hpp"
#include "app/runtime_threads.hpp"
#include "headless/headless_session.hpp"
#include "headless/line_reader.hpp"
#include "startup/start_up.hpp"

namespace depthpane::app {
namespace {

void write_stdout_line(std::string_view line) {
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
}

// Testing knob, read only here: DEPTHPANE_TEST_WS_RECONNECT_MS (decimal
// milliseconds) replaces the WebSocket feed's 5 s reconnect pause, so that a
// fault campaign restarting its relay hundreds of times runs in minutes.
// Anything but a plain decimal number leaves the pause as it is.
AppOptions options_from_environment() {
  AppOptions options;
  // A script reading the events takes each one: a replay holds none back.
  options.replay.release_interval = std::chrono::steady_clock::duration::zero();
  const char* text = std::getenv("DEPTHPANE_TEST_WS_RECONNECT_MS");
  if (text == nullptr)
    return options;
  const std::string_view digits(text);
  std::uint32_t milliseconds = 0;
  const auto [end, error] =
      std::from_chars(digits.data(), digits.data() + digits.size(), milliseconds, 10);
  if (error == std::errc() && end == digits.data() + digits.size() && !digits.empty())
    options.ws_feed.reconnect_delay = std::chrono::milliseconds(milliseconds);
  return options;
}

}  // namespace

int run_headless_front_end(int argc, char** argv, log::Destination log_destination) {
  // A reader that goes away must not kill the process; writes then fail quietly.
  std::signal(SIGPIPE, SIG_IGN);

  auto started = start_up(argc, argv, log_destination, HeadlessShell::kName);
  if (const auto* exit = std::get_if<ExitNow>(&started))
    return exit->status;
  const auto& config = std::get<LaunchConfig>(started);

  boost::asio::thread_pool runtime(kRuntimeThreads);
  HeadlessSession session(runtime.get_executor(), config, write_stdout_line,
                          options_from_environment());

  LineReader input(STDIN_FILENO);
  session.on_close([&input] { input.interrupt(); });
  // Ctrl+C and SIGTERM end the input like `close_window`, so the same clean
  // stop runs instead of the default action killing the process mid-feed.
  boost::asio::signal_set signals(runtime, SIGINT, SIGTERM);
  signals.async_wait([&input](const boost::system::error_code& error, int) {
    if (!error)
      input.interrupt();
  });
  if (auto started = start_feed(session.state(), config); !started) {
    std::fprintf(stderr, "depthpane-headless: cannot replay %s: %s\n", config.replay->c_str(),
                 started.error().c_str());
    signals.cancel();
    runtime.stop();
    runtime.join();
    return 1;
  }

  while (auto line = input.next_line())
    session.submit_line(*line);
  // Commands still running (a save, say) finish before the runtime stops.
  session.wait_idle();

  signals.cancel();
  session.stop_connection();
  runtime.stop();
  runtime.join();
  return 0;
}

}  // namespace depthpane::app

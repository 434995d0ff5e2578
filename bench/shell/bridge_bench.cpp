// How many events per second the bridge carries from the core into a page
// listener. The real window, page and bridge; a feeder thread emits events
// through the shell at a set rate, a listener in the page counts them and
// reports its count every 50 ms. For each offered rate the figures are the
// rate that arrived while emitting, the backlog (emitted but not yet heard,
// as of the page's last report) in the middle and at the end of the run, and
// how long the page then took to hear the rest: a backlog that grows, or a
// long catch-up, means the rate is more than the bridge carries.
//   bridge_bench [seconds-per-rate]     (needs a display: run under xvfb-run)

#include <gtk/gtk.h>

#include <atomic>
#include <boost/asio/thread_pool.hpp>
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include "app/command_runner.hpp"
#include "app/runtime_threads.hpp"
#include "settings/saved_settings.hpp"
#include "shell/gtk_shell.hpp"
#include "shell/main_window.hpp"
#include "shell/page_bridge.hpp"
#include "startup/args.hpp"
#include "startup/launch_config.hpp"

namespace {

using namespace depthpane;
using Clock = std::chrono::steady_clock;

constexpr const char* kCounterScript = R"js(
(() => {
  let heard = 0;
  window.depthpane.listen('bench-event', () => { heard += 1; });
  const report = () => window.webkit.messageHandlers.benchcount.postMessage(heard);
  report();
  setInterval(report, 50);
})();
)js";

std::atomic<long> heard{-1};

void count_reported(WebKitUserContentManager*, WebKitJavascriptResult* result, gpointer) {
  heard = static_cast<long>(jsc_value_to_double(webkit_javascript_result_get_js_value(result)));
}

struct Outcome {
  double arrived;
  long backlog_middle;
  long backlog_end;
  double catch_up_ms;
};

Outcome run_rate(shell::GtkShell& shell, double rate, double seconds) {
  const std::string payload =
      R"({"time":"10:31:07.250","price":237.25,"size":300,"exchange":"ARCA"})";
  const long heard_before = heard;
  long emitted = 0;
  long backlog_middle = -1;
  const auto start = Clock::now();
  const auto end = start + std::chrono::duration<double>(seconds);
  for (auto now = start; now < end; now = Clock::now()) {
    const double elapsed = std::chrono::duration<double>(now - start).count();
    for (const auto due = static_cast<long>(elapsed * rate); emitted < due; ++emitted)
      shell.emit("bench-event", payload);
    if (backlog_middle < 0 && elapsed >= seconds / 2)
      backlog_middle = emitted - (heard - heard_before);
    std::this_thread::sleep_for(std::chrono::microseconds(500));
  }
  const long heard_at_end = heard - heard_before;
  const auto emitting_done = Clock::now();
  while (heard - heard_before < emitted)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  const double catch_up_ms =
      std::chrono::duration<double, std::milli>(Clock::now() - emitting_done).count();
  return {static_cast<double>(heard_at_end) / seconds, backlog_middle, emitted - heard_at_end,
          catch_up_ms};
}

}  // namespace

int main(int argc, char** argv) {
  const double seconds = argc > 1 ? std::stod(argv[1]) : 4.0;
  if (!gtk_init_check(nullptr, nullptr)) {
    std::fputs("bridge_bench: no display (run it under xvfb-run)\n", stderr);
    return 1;
  }
  auto shell_ptr = std::make_shared<shell::GtkShell>();
  shell::ShellOptions options;
  auto main_window = shell::build_main_window(options);
  if (!main_window)
    return 1;

  boost::asio::thread_pool runtime(depthpane::app::kRuntimeThreads);
  char program[] = "bridge_bench";
  char* no_args[] = {program, nullptr};
  const auto config = app::make_launch_config(std::get<app::Args>(app::parse_args(1, no_args)),
                                              app::SavedSettings{});
  auto state = app::AppState::create(runtime.get_executor(), config, shell_ptr);
  app::CommandRunner commands(state);
  shell::PageBridge bridge(*shell_ptr, commands, options);
  bridge.install(main_window->content);
  WebKitUserScript* counter =
      webkit_user_script_new(kCounterScript, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                             WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_END, nullptr, nullptr);
  webkit_user_content_manager_add_script(main_window->content, counter);
  webkit_user_script_unref(counter);
  webkit_user_content_manager_register_script_message_handler(main_window->content, "benchcount");
  g_signal_connect(main_window->content, "script-message-received::benchcount",
                   G_CALLBACK(&count_reported), nullptr);
  shell_ptr->attach(main_window->window, main_window->view);
  shell::show_main_window(*main_window);

  std::thread feeder([&] {
    while (heard < 0)
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    std::printf("%12s %12s %16s %14s %14s\n", "offered/s", "arrived/s", "backlog middle",
                "backlog end", "catch-up ms");
    for (double rate : {10'000.0, 50'000.0, 100'000.0, 200'000.0, 300'000.0, 400'000.0}) {
      auto outcome = run_rate(*shell_ptr, rate, seconds);
      std::printf("%12.0f %12.0f %16ld %14ld %14.1f\n", rate, outcome.arrived,
                  outcome.backlog_middle, outcome.backlog_end, outcome.catch_up_ms);
      std::fflush(stdout);
    }
    shell_ptr->post([] { gtk_main_quit(); });
  });
  gtk_main();
  feeder.join();
  shell_ptr->detach();
  runtime.stop();
  runtime.join();
  return 0;
}

#include "shell/window_front_end.hpp"

#include <glib-unix.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_future.hpp>
#include <csignal>
#include <cstdio>
#include <variant>

#include "app/auto_connect.hpp"
#include "app/command_runner.hpp"
#include "app/connection.hpp"
#include "app/runtime_threads.hpp"
#include "runtime/log.hpp"
#include "shell/app_identity.hpp"
#include "shell/gtk_shell.hpp"
#include "shell/main_window.hpp"
#include "shell/page_bridge.hpp"
#include "startup/start_up.hpp"

namespace depthpane::shell {

namespace {

int fatal(const std::string& error) {
  std::fprintf(stderr, "error while running the desktop application: %s\n", error.c_str());
  return 1;
}

// Ctrl+C in the terminal and SIGTERM close the window as the user would.
gboolean close_on_signal(gpointer window) {
  gtk_window_close(GTK_WINDOW(window));
  return G_SOURCE_CONTINUE;
}

void window_destroyed(GtkWidget*, gpointer shell) {
  static_cast<GtkShell*>(shell)->detach();
  gtk_main_quit();
}

}  // namespace

int run_window_front_end(int argc, char** argv, const ShellOptions& options) {
  // A page process that goes away must not take the program with it.
  std::signal(SIGPIPE, SIG_IGN);

  auto started = app::start_up(argc, argv, log::Destination::standard_output, kShellName);
  if (const auto* exit = std::get_if<app::ExitNow>(&started))
    return exit->status;
  const auto& config = std::get<app::LaunchConfig>(started);

  // The window's class names the desktop entry, so menus and docks match them.
  g_set_prgname(std::string(identity::kBundleIdentifier).c_str());
  g_set_application_name(std::string(identity::kProductName).c_str());
  // GTK gets no arguments: the command line is the program's own.
  if (!gtk_init_check(nullptr, nullptr))
    return fatal("cannot open the display");
  auto shell = std::make_shared<GtkShell>();
  auto main = build_main_window(options);
  if (!main)
    return fatal(main.error());

  // Set-up: the state and the commands exist before the page can call anything.
  boost::asio::thread_pool runtime(app::kRuntimeThreads);
  auto state = app::AppState::create(runtime.get_executor(), config, shell);
  app::CommandRunner commands(state);
  PageBridge bridge(*shell, commands, options);
  bridge.install(main->content);
  shell->attach(main->window, main->view);
  g_signal_connect(main->window, "destroy", G_CALLBACK(&window_destroyed), shell.get());
  g_unix_signal_add(SIGINT, &close_on_signal, main->window);
  g_unix_signal_add(SIGTERM, &close_on_signal, main->window);
  if (auto started = app::start_feed(state, config); !started) {
    std::fprintf(stderr, "depthpane: cannot replay %s: %s\n", config.replay->c_str(),
                 started.error().c_str());
    return 1;
  }

  show_main_window(*main);
  gtk_main();

  // The window is gone: stop the connection before the runtime, so that
  // nothing of it is torn down by the runtime's own shutdown.
  boost::asio::co_spawn(state->executor(), app::stop_before_exit(state), boost::asio::use_future)
      .get();
  commands.wait_idle();
  runtime.stop();
  runtime.join();
  shell->detach();  // what commands answered after the window closed
  return 0;
}

}  // namespace depthpane::shell

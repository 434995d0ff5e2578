#pragma once

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <atomic>
#include <memory>
#include <string>
#include <string_view>

#include "page_protocol/payloads.hpp"
#include "page_protocol/shell.hpp"
#include "shell/desktop_notifier.hpp"
#include "shell/ui_queue.hpp"

namespace depthpane::shell {

inline constexpr std::string_view kShellName = "WebKitGTK";

// The core's view of the window (app::Shell). The core calls it from its
// runtime threads; every call becomes an event or an action in one UiQueue,
// which the GTK thread drains in order. Nothing here blocks the core.
class GtkShell final : public app::Shell {
 public:
  GtkShell();
  ~GtkShell() override;

  // GTK thread, once the window and its view exist.
  void attach(GtkWindow* window, WebKitWebView* view);
  // GTK thread, when the window is gone: later events are dropped, later
  // window actions fail, queued actions are dropped unrun.
  void detach();

  void emit(std::string_view event, std::string payload_json) override;
  void notify_desktop(std::string_view summary, std::string_view body) override;
  void set_main_title(std::string_view title) override;
  Result<void> set_always_on_top(bool enabled) override;
  Result<void> close_window() override;
  std::string_view name() const override { return kShellName; }

  // Any thread: runs `action` on the GTK thread after everything queued
  // before it (a command's reply follows the events emitted before it).
  void post(UiQueue::Action action) { queue_.post_action(std::move(action)); }

 private:
  void drain();
  void come_back_at(UiQueue::Clock::time_point until);
  void stop_hold_timer();
  static void on_evaluated(GObject* view, GAsyncResult* result, gpointer self);

  UiQueue queue_;
  DesktopNotifier notifier_;     // GTK thread only
  GtkWindow* window_ = nullptr;  // GTK thread only
  WebKitWebView* view_ = nullptr;
  bool evaluating_ = false;  // a batch is in the page
  guint hold_timer_ = 0;     // the source that drains events that waited
  std::atomic<bool> window_open_{false};
};

}  // namespace depthpane::shell

#include "shell/gtk_shell.hpp"

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <utility>

#include "runtime/log.hpp"

namespace depthpane::shell {
namespace {

// Every draw of the page costs a style, layout and paint pass in the web
// process and a copy to the screen. Trades and changes of a feed's state come
// between the book's publications; they wait for the next one (at most this
// long: the core publishes the book at most every 100 ms) and are drawn in its
// frame.
constexpr auto kFrameHold = std::chrono::milliseconds(100);

UiQueue::Delivery delivery_of(std::string_view event) {
  const bool waits =
      event == app::event_name::kTradeUpdate || event == app::event_name::kFeedStatus;
  return waits ? UiQueue::Delivery::with_next_frame : UiQueue::Delivery::now;
}

}  // namespace

// The core's threads reach the GTK thread only here: the queue's wake-up
// becomes one callback on GTK's main loop (queued even when posted from the
// GTK thread itself, so an action never runs inside the caller's handler).
GtkShell::GtkShell()
    : queue_(
          [this] {
            g_idle_add_full(
                G_PRIORITY_DEFAULT,
                [](gpointer self) -> gboolean {
                  static_cast<GtkShell*>(self)->drain();
                  return G_SOURCE_REMOVE;
                },
                this, nullptr);
          },
          {.hold = kFrameHold}) {}

GtkShell::~GtkShell() = default;

void GtkShell::attach(GtkWindow* window, WebKitWebView* view) {
  window_ = window;
  view_ = view;
  window_open_ = true;
}

void GtkShell::detach() {
  window_open_ = false;
  window_ = nullptr;
  view_ = nullptr;
  stop_hold_timer();
  queue_.close();
}

void GtkShell::emit(std::string_view event, std::string payload_json) {
  queue_.post_event(event, payload_json, delivery_of(event));
}

void GtkShell::notify_desktop(std::string_view summary, std::string_view body) {
  // The page shows every alert; the desktop is told only when the trader
  // looks elsewhere.
  queue_.post_action([this, summary = std::string(summary), body = std::string(body)] {
    if (window_ != nullptr && !gtk_window_is_active(window_))
      notifier_.notify(summary, body);
  });
}

void GtkShell::set_main_title(std::string_view title) {
  queue_.post_action([this, title = std::string(title)] {
    if (window_ != nullptr)
      gtk_window_set_title(window_, title.c_str());
  });
}

Result<void> GtkShell::set_always_on_top(bool enabled) {
  if (!window_open_)
    return Error{"the window is closed"};
  queue_.post_action([this, enabled] {
    if (window_ != nullptr)
      gtk_window_set_keep_above(window_, enabled);
  });
  return {};
}

Result<void> GtkShell::close_window() {
  if (!window_open_)
    return Error{"the window is already closed"};
  queue_.post_action([this] {
    if (window_ != nullptr)
      gtk_window_close(window_);
  });
  return {};
}

void GtkShell::drain() {
  if (evaluating_)
    return;  // the evaluation's end drains again
  while (auto item = queue_.next()) {
    if (const auto* hold = std::get_if<UiQueue::Hold>(&*item)) {
      come_back_at(hold->until);
      return;
    }
    stop_hold_timer();
    if (auto* action = std::get_if<UiQueue::Action>(&*item)) {
      (*action)();
      continue;
    }
    const auto& batch = std::get<UiQueue::EventBatch>(*item);
    if (view_ == nullptr)
      continue;
    // One batch in the page at a time: what piles up meanwhile leaves as the
    // next batch, and a reply queued after these events waits for them.
    evaluating_ = true;
    webkit_web_view_evaluate_javascript(view_, batch.script.data(),
                                        static_cast<gssize>(batch.script.size()), nullptr, nullptr,
                                        nullptr, &GtkShell::on_evaluated, this);
    return;
  }
}

void GtkShell::come_back_at(UiQueue::Clock::time_point until) {
  if (hold_timer_ != 0)
    return;  // set for an event queued earlier, so due no later
  const auto wait = std::chrono::ceil<std::chrono::milliseconds>(until - UiQueue::Clock::now());
  hold_timer_ = g_timeout_add(
      static_cast<guint>(std::max<std::int64_t>(wait.count(), 0)),
      [](gpointer self) -> gboolean {
        auto* shell = static_cast<GtkShell*>(self);
        shell->hold_timer_ = 0;
        shell->drain();
        return G_SOURCE_REMOVE;
      },
      this);
}

void GtkShell::stop_hold_timer() {
  if (hold_timer_ != 0)
    g_source_remove(std::exchange(hold_timer_, 0));
}

void GtkShell::on_evaluated(GObject* view, GAsyncResult* result, gpointer self) {
  GError* error = nullptr;
  if (JSCValue* value =
          webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(view), result, &error)) {
    g_object_unref(value);
  } else {
    // The page is not there (still loading, or its process is gone): these
    // events are lost to it, and it reads the state afresh when it loads.
    log::app()->debug("events not delivered to the page: {}", error->message);
    g_error_free(error);
  }
  auto* shell = static_cast<GtkShell*>(self);
  shell->evaluating_ = false;
  shell->drain();
}

}  // namespace depthpane::shell

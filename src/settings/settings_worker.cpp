#include "settings/settings_worker.hpp"

#include <glib.h>

#include <deque>
#include <mutex>
#include <thread>
#include <utility>

namespace depthpane::app {

struct SettingsWorker::Impl {
  GMainContext* context = g_main_context_new();
  GMainLoop* loop = g_main_loop_new(context, FALSE);
  std::mutex mutex;
  std::deque<Job> queue;
  bool busy = false;  // a job runs or is about to start
  std::thread thread;

  // Runs `function` on the worker thread at its next turn, never inside the
  // caller, so a job that finishes at once does not start the next one from
  // within itself.
  void soon(GSourceFunc function) {
    GSource* idle = g_idle_source_new();
    g_source_set_callback(idle, function, this, nullptr);
    g_source_attach(idle, context);
    g_source_unref(idle);
  }

  static gboolean run_next(gpointer data) {
    auto* self = static_cast<Impl*>(data);
    Job job;
    {
      std::lock_guard lock(self->mutex);
      if (self->queue.empty()) {
        self->busy = false;
        return G_SOURCE_REMOVE;
      }
      job = std::move(self->queue.front());
      self->queue.pop_front();
    }
    job([self] { self->soon(&Impl::run_next); });
    return G_SOURCE_REMOVE;
  }

  static gboolean quit(gpointer data) {
    g_main_loop_quit(static_cast<Impl*>(data)->loop);
    return G_SOURCE_REMOVE;
  }
};

SettingsWorker& SettingsWorker::shared() {
  static SettingsWorker worker;
  return worker;
}

SettingsWorker::SettingsWorker() : impl_(std::make_unique<Impl>()) {
  impl_->thread = std::thread([impl = impl_.get()] {
    // Asynchronous calls made on this thread complete through its context.
    g_main_context_push_thread_default(impl->context);
    g_main_loop_run(impl->loop);
    g_main_context_pop_thread_default(impl->context);
  });
}

SettingsWorker::~SettingsWorker() {
  // Quitting from inside the loop: a quit before the loop has started
  // running would be lost.
  impl_->soon(&Impl::quit);
  impl_->thread.join();
  g_main_loop_unref(impl_->loop);
  g_main_context_unref(impl_->context);
}

void SettingsWorker::post(Job job) {
  std::lock_guard lock(impl_->mutex);
  impl_->queue.push_back(std::move(job));
  if (!impl_->busy) {
    impl_->busy = true;
    impl_->soon(&Impl::run_next);
  }
}

}  // namespace depthpane::app

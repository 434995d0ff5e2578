#pragma once

#include <functional>
#include <memory>

namespace depthpane::app {

// The background thread that writes the settings file and talks to the
// credential store. The credential store's client library completes its calls
// through a GLib main context, and none may wait on the window's thread or
// hold up a runtime thread, so this thread runs a main context of its own.
//
// Jobs run on that thread one at a time, in the order they were posted: a job
// may start asynchronous calls and ends when it calls its `finished`, and only
// then does the next one start. Two saves therefore never interleave their
// writes, and the later one leaves its content in the file.
class SettingsWorker {
 public:
  using Finished = std::function<void()>;
  using Job = std::function<void(Finished finished)>;

  // The process's one worker, started on first use and stopped at exit.
  static SettingsWorker& shared();

  // Queues `job`; returns at once. Thread-safe.
  void post(Job job);

  ~SettingsWorker();
  SettingsWorker(const SettingsWorker&) = delete;
  SettingsWorker& operator=(const SettingsWorker&) = delete;

 private:
  SettingsWorker();
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace depthpane::app

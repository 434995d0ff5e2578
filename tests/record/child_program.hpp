/*
 * Starts a program with its output piped back and lets a test wait for its lines and its exit. Two
 * threads fill state shared under one mutex: the reader splits the pipe into lines and marks its
 * end, the waiter reaps the child and stores its status. Both signal one condition variable, on
 * which the waiting methods sleep. An exit is reported only when both threads have delivered.
 */
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace depthpane::testing {

// A program run as a child: its standard output and error together, kept
// line by line, and its exit status, each awaited with a deadline. A child
// still running at the end is killed.
class ChildProgram {
 public:
  explicit ChildProgram(std::vector<std::string> argv) {
    int out[2];
    // Close-on-exec keeps the pipe's own descriptors out of the child; the copies made by dup2
    // below lack the flag and stay open there.
    if (::pipe2(out, O_CLOEXEC) != 0)
      throw std::runtime_error("pipe failed");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(&actions, out[1], STDERR_FILENO);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    std::vector<char*> args;
    // The pointers refer to argv's own strings, so argv must stay unchanged until the spawn. It
    // must hold at least the program's name.
    for (auto& a : argv)
      args.push_back(a.data());
    args.push_back(nullptr);
    const int failed = posix_spawnp(&pid_, args[0], &actions, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(out[1]);
    // posix_spawnp returns the error number itself. The parent's write end is closed by now; left
    // open, it would keep the reader from ever seeing the end of the output.
    if (failed != 0) {
      ::close(out[0]);
      throw std::runtime_error("cannot start " + argv[0]);
    }
    reader_ = std::thread([this, fd = out[0]] { read_lines(fd); });
    waiter_ = std::thread([this] {
      int status = 0;
      ::waitpid(pid_, &status, 0);
      {
        std::lock_guard lock(mutex_);
        exit_status_ = status;
      }
      changed_.notify_all();
    });
  }

  ~ChildProgram() {
    // A zero timeout only looks at the present state. The kill must precede the joins, as both
    // threads block while the child runs.
    if (!wait_exit(std::chrono::seconds(0)))
      ::kill(pid_, SIGKILL);
    waiter_.join();
    reader_.join();
  }

  // Both threads hold this object's address, so it must stay where it was built.
  ChildProgram(const ChildProgram&) = delete;
  ChildProgram& operator=(const ChildProgram&) = delete;

  // The first line for which `match` holds, once there is one.
  std::optional<std::string> wait_for_line(const std::function<bool(const std::string&)>& match,
                                           std::chrono::milliseconds timeout) {
    std::unique_lock lock(mutex_);
    std::optional<std::string> found;
    // Rescans from the first line at each wake-up, so a line printed before the call is found too.
    // match runs with the mutex held and must not call back into this object.
    changed_.wait_for(lock, timeout, [&] {
      for (const auto& line : lines_) {
        if (match(line)) {
          found = line;
          return true;
        }
      }
      // No further line can come after the end, so the wait stops early and the result is empty.
      return ended_;
    });
    return found;
  }

  void send_signal(int signal_number) { ::kill(pid_, signal_number); }

  // The status as waitpid gives it, once the child has ended and its output
  // has all been read.
  std::optional<int> wait_exit(std::chrono::milliseconds timeout) {
    std::unique_lock lock(mutex_);
    changed_.wait_for(lock, timeout, [this] { return exit_status_.has_value() && ended_; });
    return ended_ ? exit_status_ : std::nullopt;
  }

  std::string output() {
    std::lock_guard lock(mutex_);
    std::string all;
    for (const auto& line : lines_)
      all += line + "\n";
    return all;
  }

 private:
  void read_lines(int fd) {
    std::string buffer;
    char chunk[4096];
    for (ssize_t n; (n = ::read(fd, chunk, sizeof chunk)) > 0;) {
      buffer.append(chunk, static_cast<std::size_t>(n));
      // A read may stop in mid-line: from "ab\ncd" this adds "ab" and keeps "cd" for the next
      // chunk.
      for (auto end = buffer.find('\n'); end != std::string::npos; end = buffer.find('\n')) {
        add(buffer.substr(0, end));
        buffer.erase(0, end + 1);
      }
    }
    // The last line may lack its newline.
    if (!buffer.empty())
      add(buffer);
    ::close(fd);
    {
      std::lock_guard lock(mutex_);
      // Set after the last add, so whoever sees it true also sees every line.
      ended_ = true;
    }
    changed_.notify_all();
  }

  void add(std::string line) {
    {
      std::lock_guard lock(mutex_);
      lines_.push_back(std::move(line));
    }
    changed_.notify_all();
  }

  pid_t pid_ = -1;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::string> lines_;
  bool ended_ = false;  // the output is closed
  std::optional<int> exit_status_;
  std::thread reader_;
  std::thread waiter_;
};

}  // namespace depthpane::testing

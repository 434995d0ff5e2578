#pragma once

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "output_log.hpp"

extern char** environ;

namespace depthpane::testing {

// depthpane-headless as a child process: lines to its standard input, its
// standard output collected line by line in `out`, its standard error kept
// as text.
class HeadlessProcess {
 public:
  // Told each line of standard output as it is read, with the time it was
  // read (for a benchmark's delays), before the line goes into `out`.
  using LineObserver =
      std::function<void(std::string_view line, std::chrono::steady_clock::time_point read_at)>;

  // `private_home`: a home folder of the process's own and no session bus;
  // `test_world`: the test's own environment, for tests that set up the
  // saved settings and the keyring the program is meant to find.
  enum class Environment { private_home, test_world };

  // Files to find in the private home at start-up: a path under it, and the
  // text.
  using HomeFiles = std::vector<std::pair<std::string, std::string>>;

  explicit HeadlessProcess(const std::vector<std::string>& arguments,
                           Environment environment_kind = Environment::private_home,
                           LineObserver observe = nullptr, const HomeFiles& home_files = {})
      : observe_(std::move(observe)) {
    // Writing to a child that has gone must fail, not kill the test.
    ::signal(SIGPIPE, SIG_IGN);
    int in[2], out_pipe[2], err[2];
    if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out_pipe, O_CLOEXEC) != 0 ||
        ::pipe2(err, O_CLOEXEC) != 0)
      throw std::runtime_error("pipe failed");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], STDIN_FILENO);
    posix_spawn_file_actions_adddup2(&actions, out_pipe[1], STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(&actions, err[1], STDERR_FILENO);

    std::vector<std::string> all{DEPTHPANE_HEADLESS_PATH};
    all.insert(all.end(), arguments.begin(), arguments.end());
    std::vector<char*> argv;
    for (auto& a : all)
      argv.push_back(a.data());
    argv.push_back(nullptr);
    auto environment = environment_kind == Environment::private_home ? private_environment()
                                                                     : inherited_environment();
    if (!home_files.empty() && home_.empty())
      throw std::logic_error("home files are for a private home");
    for (const auto& [path, text] : home_files) {
      const auto file = std::filesystem::path(home_) / path;
      std::filesystem::create_directories(file.parent_path());
      std::ofstream(file) << text;
    }
    std::vector<char*> envp;
    for (auto& e : environment)
      envp.push_back(e.data());
    envp.push_back(nullptr);
    int failed = posix_spawn(&pid_, all[0].c_str(), &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    ::close(in[0]);
    ::close(out_pipe[1]);
    ::close(err[1]);
    if (failed != 0)
      throw std::runtime_error("posix_spawn failed");
    stdin_ = in[1];
    stdout_reader_ = std::thread([this, fd = out_pipe[0]] {
      read_lines(fd, [this](std::string line) {
        if (observe_)
          observe_(line, std::chrono::steady_clock::now());
        out.add(line);
      });
    });
    stderr_reader_ = std::thread([this, fd = err[0]] {
      read_lines(fd, [this](std::string line) {
        std::lock_guard lock(mutex_);
        stderr_ += line + "\n";
      });
    });
    waiter_ = std::thread([this] {
      int status = 0;
      ::waitpid(pid_, &status, 0);
      {
        std::lock_guard lock(mutex_);
        exit_status_ = status;
      }
      exited_.notify_all();
    });
  }

  ~HeadlessProcess() {
    close_stdin();
    if (!wait_exit(std::chrono::seconds(10)))
      ::kill(pid_, SIGKILL);
    waiter_.join();
    stdout_reader_.join();
    stderr_reader_.join();
    if (!home_.empty())
      std::filesystem::remove_all(home_);
  }

  void send_line(const std::string& line) { send_lines({line}); }

  // Writes the lines with one write, as a script or a quick user would.
  void send_lines(const std::vector<std::string>& lines) {
    std::string data;
    for (const auto& line : lines)
      data += line + "\n";
    std::size_t done = 0;
    while (done < data.size()) {
      auto n = ::write(stdin_, data.data() + done, data.size() - done);
      if (n <= 0)
        return;
      done += static_cast<std::size_t>(n);
    }
  }

  void close_stdin() {
    if (stdin_ >= 0) {
      ::close(stdin_);
      stdin_ = -1;
    }
  }

  // Sends a command and waits for its reply; the reply and its position in `out`.
  std::pair<Json, std::ptrdiff_t> call(const std::string& cmd, Json args = nullptr) {
    Json id = "c" + std::to_string(next_id_++);
    Json message = Json::object();
    message["id"] = id;
    message["cmd"] = cmd;
    if (!args.is_null())
      message["args"] = std::move(args);
    send_line(message.dump());
    auto index = out.wait_for_line(0, [&](const Json& line) { return is_reply(line, id); });
    return {index >= 0 ? out.lines()[static_cast<std::size_t>(index)] : Json(nullptr), index};
  }

  void send_signal(int signal_number) { ::kill(pid_, signal_number); }

  pid_t pid() const { return pid_; }

  // The exit status as waitpid reports it; none while running.
  bool wait_exit(std::chrono::milliseconds timeout) {
    std::unique_lock lock(mutex_);
    return exited_.wait_for(lock, timeout, [this] { return exit_status_.has_value(); });
  }
  std::optional<int> exit_status() {
    std::lock_guard lock(mutex_);
    return exit_status_;
  }
  std::string standard_error() {
    std::lock_guard lock(mutex_);
    return stderr_;
  }

  OutputLog out;

 private:
  // The test's environment, but with a home folder of its own and a session
  // bus that does not exist: the program reads no saved settings and no key
  // of the user running the tests.
  std::vector<std::string> private_environment() {
    char scratch[] = "/tmp/depthpane-headless-home.XXXXXX";
    if (::mkdtemp(scratch) == nullptr)
      throw std::runtime_error("mkdtemp failed");
    home_ = scratch;
    std::vector<std::string> environment;
    for (char** e = environ; *e != nullptr; ++e) {
      std::string_view entry(*e);
      if (!entry.starts_with("HOME=") && !entry.starts_with("DBUS_SESSION_BUS_ADDRESS=") &&
          !entry.starts_with("XDG_CONFIG_HOME="))
        environment.emplace_back(entry);
    }
    environment.push_back("HOME=" + home_);
    environment.push_back("DBUS_SESSION_BUS_ADDRESS=unix:path=" + home_ + "/no-bus");
    return environment;
  }

  static std::vector<std::string> inherited_environment() {
    std::vector<std::string> environment;
    for (char** e = environ; *e != nullptr; ++e)
      environment.emplace_back(*e);
    return environment;
  }

  template <class Handle>
  static void read_lines(int fd, Handle handle) {
    std::string buffer;
    char chunk[4096];
    for (;;) {
      auto n = ::read(fd, chunk, sizeof chunk);
      if (n <= 0)
        break;
      buffer.append(chunk, static_cast<std::size_t>(n));
      for (auto end = buffer.find('\n'); end != std::string::npos; end = buffer.find('\n')) {
        handle(buffer.substr(0, end));
        buffer.erase(0, end + 1);
      }
    }
    if (!buffer.empty())
      handle(buffer);
    ::close(fd);
  }

  LineObserver observe_;
  std::string home_;
  pid_t pid_ = -1;
  int stdin_ = -1;
  int next_id_ = 1;
  std::mutex mutex_;
  std::condition_variable exited_;
  std::optional<int> exit_status_;
  std::string stderr_;
  std::thread stdout_reader_;
  std::thread stderr_reader_;
  std::thread waiter_;
};

}  // namespace depthpane::testing

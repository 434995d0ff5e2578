#pragma once

// CPU time as the benchmarks report it: the whole process's, and that of the
// threads that ran an io_context or that bear a name.

#include <pthread.h>
#include <sys/resource.h>
#include <boost/asio/io_context.hpp>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace depthpane::bench {

// User and system CPU of the whole process, in seconds.
inline double process_cpu_seconds() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  auto seconds = [](const timeval& t) { return t.tv_sec + t.tv_usec / 1e6; };
  return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

// CPU of the calling thread, in seconds.
inline double thread_cpu_seconds() {
  timespec t{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return t.tv_sec + t.tv_nsec / 1e9;
}

// CPU of another thread of this process, in seconds.
inline double thread_cpu_seconds(std::thread& thread) {
  clockid_t clock{};
  timespec t{};
  if (pthread_getcpuclockid(thread.native_handle(), &clock) != 0 || clock_gettime(clock, &t) != 0)
    return 0;
  return t.tv_sec + t.tv_nsec / 1e9;
}

// CPU of the threads of this process named `name` (as top -H shows them), in
// seconds: for threads that a library starts and keeps to itself.
inline double named_threads_cpu_seconds(std::string_view name) {
  double total = 0;
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
    std::ifstream comm(task.path() / "comm");
    std::string comm_name;
    std::getline(comm, comm_name);
    std::ifstream schedstat(task.path() / "schedstat");
    double ns = 0;  // the first field: nanoseconds run
    if (comm_name == name && schedstat >> ns)
      total += ns / 1e9;
  }
  return total;
}

// Runs `io` on `threads` threads until it runs out of work; returns their CPU.
inline double run_threads(boost::asio::io_context& io, int threads) {
  std::mutex mutex;
  double cpu = 0;
  std::vector<std::thread> pool;
  for (int i = 0; i < threads; ++i)
    pool.emplace_back([&] {
      io.run();
      std::lock_guard lock(mutex);
      cpu += thread_cpu_seconds();
    });
  for (auto& thread : pool)
    thread.join();
  return cpu;
}

}  // namespace depthpane::bench

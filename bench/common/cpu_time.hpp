#pragma once

// CPU time as the benchmarks report it: the whole process's, and that of the
// threads that ran an io_context.

#include <sys/resource.h>
#include <boost/asio/io_context.hpp>
#include <ctime>
#include <mutex>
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

/*
 * Has eight coroutines on two threads contend for one AsyncMutex, each taking it twenty times and
 * suspending while it holds the guard, with atomic counters recording overlaps.
 */
#include "runtime/async_mutex.hpp"

#include <gtest/gtest.h>
#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/thread_pool.hpp>
#include <vector>

namespace depthpane::runtime {
namespace {

namespace asio = boost::asio;

// Holders suspend while holding the lock; no two may be inside at once.
TEST(AsyncMutex, HoldersNeverOverlapAcrossSuspensions) {
  // Two threads let two coroutines really run at the same moment.
  asio::thread_pool pool(2);
  AsyncMutex mutex(pool.get_executor());
  std::atomic<int> inside{0};
  std::atomic<int> overlaps{0};
  std::atomic<int> finished{0};
  constexpr int kTasks = 8;
  for (int i = 0; i < kTasks; ++i) {
    asio::co_spawn(
        pool,
        [&]() -> asio::awaitable<void> {
          for (int round = 0; round < 20; ++round) {
            auto guard = co_await mutex.lock();
            // fetch_add returns the earlier count, so a nonzero value means another holder is
            // still inside.
            if (inside.fetch_add(1) != 0)
              ++overlaps;
            asio::steady_timer pause(co_await asio::this_coro::executor,
                                     std::chrono::microseconds(50));
            co_await pause.async_wait(asio::use_awaitable);
            // Leaves before the guard is released at the end of the round, so the next holder
            // finds zero.
            inside.fetch_sub(1);
          }
          ++finished;
        },
        asio::detached);
  }
  // Waits for the coroutines, which use the locals above by reference.
  pool.join();
  EXPECT_EQ(finished, kTasks);
  EXPECT_EQ(overlaps, 0);
  EXPECT_TRUE(mutex.try_lock()) << "the lock must be free after every guard is gone";
}

}  // namespace
}  // namespace depthpane::runtime

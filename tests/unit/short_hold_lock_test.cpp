#include "runtime/short_hold_lock.hpp"

#include <gtest/gtest.h>
#include <time.h>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <mutex>
#include <thread>
#include <type_traits>
#include <vector>

namespace kestrel {
namespace {

using namespace std::chrono_literals;

std::chrono::nanoseconds thread_cpu_time() {
  timespec now{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
  return std::chrono::seconds(now.tv_sec) + std::chrono::nanoseconds(now.tv_nsec);
}

// Runs `work` on a detached thread: a thread left asleep on a broken lock must not keep the
// test from ending. `work` must own, or share, whatever it uses.
template <typename Work>
auto start_detached(Work work) {
  std::promise<decltype(work())> result;
  auto future = result.get_future();
  std::thread([work = std::move(work), result = std::move(result)]() mutable {
    if constexpr (std::is_void_v<decltype(work())>) {
      work();
      result.set_value();
    } else {
      result.set_value(work());
    }
  }).detach();
  return future;
}

// Threads hammer a plain counter, each increment a read and a write apart: a lost update
// shows a hold that was not exclusive.
TEST(ShortHoldLock, ExcludesUnderContention) {
  struct Shared {
    ShortHoldLock lock;
    long counter = 0;
  };
  auto shared = std::make_shared<Shared>();
  constexpr int threads = 4;
  constexpr int increments = 50'000;
  std::vector<std::future<void>> done;
  for (int t = 0; t < threads; ++t) {
    done.push_back(start_detached([shared] {
      for (int i = 0; i < increments; ++i) {
        std::lock_guard guard(shared->lock);
        long seen = shared->counter;
        if (i % 64 == 0) std::this_thread::yield();
        shared->counter = seen + 1;
      }
    }));
  }
  for (auto& thread : done) {
    ASSERT_EQ(thread.wait_for(60s), std::future_status::ready) << "a thread never got the lock";
  }
  std::lock_guard guard(shared->lock);
  EXPECT_EQ(shared->counter, long{threads} * increments);
}

// A holder that stays (a write blocked on a full pipe) must cost its waiters no CPU beyond the
// brief spin, and every one of them must get the lock once it goes.
TEST(ShortHoldLock, WaitersOfALongHoldSleepAndAllGetThrough) {
  constexpr int waiters = 3;
  struct Shared {
    ShortHoldLock lock;
    std::atomic<int> inside{0};
  };
  auto shared = std::make_shared<Shared>();
  shared->lock.lock();
  std::vector<std::future<std::chrono::nanoseconds>> spent;
  for (int w = 0; w < waiters; ++w) {
    spent.push_back(start_detached([shared] {
      const auto start = thread_cpu_time();
      shared->lock.lock();
      const auto used = thread_cpu_time() - start;
      shared->inside.fetch_add(1);
      std::this_thread::sleep_for(1ms);
      shared->lock.unlock();
      return used;
    }));
  }
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(shared->inside.load(), 0);
  shared->lock.unlock();
  for (auto& waiter : spent) {
    ASSERT_EQ(waiter.wait_for(10s), std::future_status::ready) << "a waiter was never woken";
    // A waiter that kept spinning would have used most of the 300 ms.
    EXPECT_LT(waiter.get(), 100ms);
  }
  EXPECT_EQ(shared->inside.load(), waiters);
  EXPECT_TRUE(shared->lock.try_lock());
  shared->lock.unlock();
}

}  // namespace
}  // namespace kestrel

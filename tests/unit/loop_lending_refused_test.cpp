// When the kernel refuses to lend a loop, the loop's events wait for its worker instead of
// being lost: another connection of a blocked worker is served once the worker is back, and
// lending goes on working for the other loops. The refusal is made real: with more loops
// watching the lending set than the kernel lets watch it two sets deep (100), lending a loop
// that holds a socket fails with EINVAL.
#include <gtest/gtest.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "runtime/blocking_section.hpp"
#include "runtime/event_loop.hpp"
#include "runtime/loop_lending.hpp"

namespace kestrel {
namespace {

using namespace std::chrono_literals;

// Opens until the test lets it go.
class Gate {
 public:
  void open() {
    std::lock_guard hold(mutex_);
    open_ = true;
    changed_.notify_all();
  }
  bool wait(std::chrono::milliseconds timeout) {
    std::unique_lock hold(mutex_);
    return changed_.wait_for(hold, timeout, [&] { return open_; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  bool open_ = false;
};

// A source that reads what arrives; the first source blocks (in a blocking section, so its loop
// is lent) until its gate opens.
class Reader final : public EventSource {
 public:
  Reader(Gate* block_on, Gate& entered) : block_on_(block_on), entered_(entered) {}

  Verdict on_events(std::uint32_t events) noexcept override {
    if (events & EPOLLIN) {
      char buffer[64];
      while (::recv(descriptor(), buffer, sizeof buffer, MSG_DONTWAIT) > 0) {
      }
      served_.store(true);
      if (block_on_) {
        BlockingSection blocking;
        blocking.enter();
        entered_.open();
        block_on_->wait(10s);
        block_on_ = nullptr;
      }
    }
    return Verdict::stay();
  }
  bool served() const { return served_.load(); }

 private:
  Gate* block_on_;
  Gate& entered_;
  std::atomic<bool> served_{false};
};

bool eventually(const std::function<bool()>& condition, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!condition()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

struct LendingCase {
  const char* name;
  std::size_t watcher_cap;
  bool lent;  // whether the blocked loop can be lent
};

class ConcurrencyLoopLendingRefused : public ::testing::TestWithParam<LendingCase> {};

TEST_P(ConcurrencyLoopLendingRefused, ABlockedLoopsOtherSourceIsServedByAnotherOrByItsWorker) {
  const LendingCase& c = GetParam();
  constexpr std::size_t loop_count = 120;
  LoopLending lending(c.watcher_cap);
  std::vector<std::unique_ptr<EventLoop>> loops;
  for (std::size_t i = 0; i < loop_count; ++i) {
    loops.push_back(std::make_unique<EventLoop>(&lending));
  }
  EXPECT_LE(lending.watchers(), c.watcher_cap);

  Gate release;
  Gate entered;
  Gate unused;
  int blocking_pair[2];
  int other_pair[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, blocking_pair), 0);
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, other_pair), 0);
  auto* blocking = new Reader(&release, entered);
  auto* other = new Reader(nullptr, unused);
  ASSERT_EQ(loops[0]->add(blocking_pair[0], *blocking), 0);
  ASSERT_EQ(loops[0]->add(other_pair[0], *other), 0);

  std::vector<std::thread> threads;
  for (auto& loop : loops) threads.emplace_back([&loop] { loop->run(); });

  ASSERT_EQ(::write(blocking_pair[1], "a", 1), 1);
  ASSERT_TRUE(entered.wait(5s)) << "the first source was not served";
  EXPECT_EQ(lending.lent(), c.lent ? 1u : 0u);
  ASSERT_EQ(::write(other_pair[1], "b", 1), 1);
  if (c.lent) {
    EXPECT_TRUE(eventually([&] { return other->served(); }, 5s))
        << "the other source of the lent loop was not served while its worker was blocked";
  } else {
    std::this_thread::sleep_for(200ms);
    EXPECT_FALSE(other->served()) << "served, although the loop could not be lent";
  }
  release.open();
  EXPECT_TRUE(eventually([&] { return other->served(); }, 5s))
      << "the other source was not served once its worker was back";
  EXPECT_TRUE(eventually([&] { return lending.lent() == 0; }, 5s));
  EXPECT_LE(lending.watchers(), c.watcher_cap);

  for (auto& loop : loops) loop->stop();
  for (auto& thread : threads) thread.join();
  ::close(blocking_pair[1]);
  ::close(other_pair[1]);
  // The loops' destructors free nothing registered: the sources are freed here.
  ::close(blocking_pair[0]);
  ::close(other_pair[0]);
  delete blocking;
  delete other;
}

INSTANTIATE_TEST_SUITE_P(
    Caps, ConcurrencyLoopLendingRefused,
    ::testing::Values(LendingCase{"WatchersWithinTheKernelsCap", LoopLending::max_watchers, true},
                      LendingCase{"EveryLoopWatchingBeyondIt", 1000, false}),
    [](const ::testing::TestParamInfo<LendingCase>& param) { return param.param.name; });

}  // namespace
}  // namespace kestrel

// What lending does when the kernel refuses one of its epoll_ctl calls for want of memory
// (ENOMEM) or of watches (ENOSPC, fs.epoll.max_user_watches). Those refusals cannot be provoked
// here, so this binary is linked with --wrap=epoll_ctl: every call of the runtime goes through
// __wrap_epoll_ctl below, which passes it on unless a test has armed a refusal that matches it.
//
// Two loops, each run by a thread of its own, each serving a source that blocks (a print
// waiting for standard output stands for it) and another source.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <limits.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "runtime/blocking_section.hpp"
#include "runtime/event_loop.hpp"
#include "runtime/loop_lending.hpp"

extern "C" int __real_epoll_ctl(int epfd, int op, int fd, epoll_event* event);

namespace kestrel {
namespace {

using namespace std::chrono_literals;

// The refusal armed by a test: matching calls fail with `error`, `times` times.
struct Refusal {
  std::function<bool(int epfd, int op, int fd)> matches;
  int error = 0;
  int times = 0;
};

std::mutex refusal_lock;
Refusal armed;
int refused = 0;

void arm(Refusal refusal) {
  std::lock_guard hold(refusal_lock);
  armed = std::move(refusal);
  refused = 0;
}

int refused_so_far() {
  std::lock_guard hold(refusal_lock);
  return refused;
}

bool is_epoll_set(int fd) {
  char target[PATH_MAX];
  const std::string link = "/proc/self/fd/" + std::to_string(fd);
  const ssize_t length = ::readlink(link.c_str(), target, sizeof target - 1);
  return length > 0 &&
         std::string(target, static_cast<std::size_t>(length)) == "anon_inode:[eventpoll]";
}

}  // namespace
}  // namespace kestrel

extern "C" int __wrap_epoll_ctl(int epfd, int op, int fd, epoll_event* event) {
  using namespace kestrel;
  {
    std::lock_guard hold(refusal_lock);
    if (armed.times > 0 && armed.matches(epfd, op, fd)) {
      --armed.times;
      ++refused;
      errno = armed.error;
      return -1;
    }
  }
  return __real_epoll_ctl(epfd, op, fd, event);
}

namespace kestrel {
namespace {

bool eventually(const std::function<bool()>& condition, std::chrono::milliseconds timeout = 5s) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!condition()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

// A source that counts the inputs it has served; one made to block waits, in a blocking
// section (so that its loop is lent), until the test lets it go.
class Source final : public EventSource {
 public:
  explicit Source(bool blocks) : blocks_(blocks) {}

  Verdict on_events(std::uint32_t events) noexcept override {
    if (!(events & EPOLLIN)) return Verdict::stay();
    char buffer[64];
    while (::recv(descriptor(), buffer, sizeof buffer, MSG_DONTWAIT) > 0) {
    }
    served_on_.store(EventLoop::serving_loop());
    EventLoop* const target = move_to_.load();  // read before the input counts as served
    served_.fetch_add(1);
    if (target) return Verdict::move_to(*target);
    if (blocks_) {
      BlockingSection blocking;
      blocking.enter();
      std::unique_lock hold(lock_);
      blocked_ = true;
      changed_.notify_all();
      changed_.wait_for(hold, 10s, [&] { return released_; });
      blocked_ = false;
      released_ = false;
    }
    return Verdict::stay();
  }

  void move_refused(EventLoop&) noexcept override { refused_moves_.fetch_add(1); }

  int served() const { return served_.load(); }
  // The loop it was last served on.
  EventLoop* served_on() const { return served_on_.load(); }
  // After each input, it asks to move to `target` (none: it stays).
  void keep_moving_to(EventLoop* target) { move_to_.store(target); }
  int refused_moves() const { return refused_moves_.load(); }
  bool wait_blocked() {
    std::unique_lock hold(lock_);
    return changed_.wait_for(hold, 5s, [&] { return blocked_; });
  }
  void release() {
    std::lock_guard hold(lock_);
    released_ = true;
    changed_.notify_all();
  }

 private:
  const bool blocks_;
  std::atomic<int> served_{0};
  std::atomic<EventLoop*> served_on_{nullptr};
  std::atomic<EventLoop*> move_to_{nullptr};
  std::atomic<int> refused_moves_{0};
  std::mutex lock_;
  std::condition_variable changed_;
  bool blocked_ = false;
  bool released_ = false;
};

// A source on a loop, and the test's end of its socket pair.
struct Registered {
  Registered(EventLoop& loop, bool blocks) : source(new Source(blocks)) {
    int pair[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, pair) != 0) {
      throw std::system_error(errno, std::generic_category(), "socketpair");
    }
    peer = pair[1];
    if (loop.add(pair[0], *source) != 0) throw std::runtime_error("cannot register");
  }
  ~Registered() {
    ::close(source->descriptor());
    ::close(peer);
    delete source;
  }
  bool poke() const { return ::write(peer, "x", 1) == 1; }

  Source* source;
  int peer = -1;
};

class ConcurrencyLoopLendingKernelRefusals : public ::testing::Test {
 protected:
  ConcurrencyLoopLendingKernelRefusals() {
    for (auto& loop : loops) loop = std::make_unique<EventLoop>(&lending);
    for (auto& loop : loops) {
      blocking.push_back(std::make_unique<Registered>(*loop, true));
      other.push_back(std::make_unique<Registered>(*loop, false));
    }
    for (auto& loop : loops) threads.emplace_back([&loop = *loop] { loop.run(); });
  }
  ~ConcurrencyLoopLendingKernelRefusals() override {
    arm({});
    for (auto& loop : loops) loop->stop();
    for (auto& thread : threads) thread.join();
  }

  // Blocks loop i's worker in its blocking source.
  void block(std::size_t i) {
    ASSERT_TRUE(blocking[i]->poke());
    ASSERT_TRUE(blocking[i]->source->wait_blocked()) << "loop " << i << "'s worker did not block";
  }
  // Lets it go and waits until lending is back to rest: nothing lent, every loop watching.
  void release(std::size_t i) {
    blocking[i]->source->release();
    EXPECT_TRUE(eventually([&] { return lending.lent() == 0 && lending.watchers() == 2; }))
        << lending.lent() << " lent, " << lending.watchers() << " watching";
  }
  // Lets loop i's worker go: input its other source got meanwhile is then served.
  void release_and_expect_other_served(std::size_t i) {
    const int before = other[i]->source->served();
    release(i);
    EXPECT_TRUE(eventually([&] { return other[i]->source->served() > before; }))
        << "not served once the worker was back";
  }
  // Loop i's other source gets input; whether it is served while loop i's worker is blocked.
  bool served_meanwhile(std::size_t i) {
    const int before = other[i]->source->served();
    if (!other[i]->poke()) return false;
    return eventually([&] { return other[i]->source->served() > before; }, 2s);
  }

  LoopLending lending;
  std::array<std::unique_ptr<EventLoop>, 2> loops;
  std::vector<std::unique_ptr<Registered>> blocking;
  std::vector<std::unique_ptr<Registered>> other;
  std::vector<std::thread> threads;
};

// The lending set joins a loop's set: the watch of loop i.
auto watch_of(const EventLoop& loop) {
  return [fd = loop.descriptor()](int epfd, int op, int target) {
    return epfd == fd && op == EPOLL_CTL_ADD && is_epoll_set(target);
  };
}
// Loop i's set joins, or is armed anew in, the lending set.
auto offer_of(const EventLoop& loop, int op) {
  return [fd = loop.descriptor(), op](int, int call_op, int target) {
    return target == fd && call_op == op;
  };
}

TEST_F(ConcurrencyLoopLendingKernelRefusals, LendingRefusedLeavesTheEventsToTheWorker) {
  arm({offer_of(*loops[0], EPOLL_CTL_ADD), ENOMEM, 1});
  ASSERT_NO_FATAL_FAILURE(block(0));
  EXPECT_EQ(refused_so_far(), 1);
  EXPECT_EQ(lending.lent(), 0u);
  EXPECT_FALSE(served_meanwhile(0)) << "served, although the loop could not be lent";
  release_and_expect_other_served(0);
  // Nothing of the refusal stays: the next block lends the loop.
  ASSERT_NO_FATAL_FAILURE(block(0));
  EXPECT_TRUE(served_meanwhile(0));
  release(0);
}

TEST_F(ConcurrencyLoopLendingKernelRefusals,
       AWatchRefusedOnTakingBackIsAskedAgainAtTheNextLending) {
  ASSERT_NO_FATAL_FAILURE(block(0));
  EXPECT_TRUE(served_meanwhile(0));
  arm({watch_of(*loops[0]), ENOSPC, 1});
  blocking[0]->source->release();
  ASSERT_TRUE(eventually([&] { return lending.lent() == 0 && refused_so_far() == 1; }));
  EXPECT_EQ(lending.watchers(), 1u) << "loop 0 watches although the kernel refused";
  // Loop 1 is lent: loop 0 is asked to watch again, and serves loop 1 while it is blocked.
  ASSERT_NO_FATAL_FAILURE(block(1));
  EXPECT_TRUE(served_meanwhile(1)) << "loop 0 did not watch again";
  release(1);
}

TEST_F(ConcurrencyLoopLendingKernelRefusals, OfferingAgainRefusedIsArmedAnew) {
  ASSERT_NO_FATAL_FAILURE(block(0));
  arm({offer_of(*loops[0], EPOLL_CTL_MOD), ENOMEM, 1});
  EXPECT_TRUE(served_meanwhile(0));
  ASSERT_TRUE(eventually([&] { return refused_so_far() == 1; }));
  EXPECT_EQ(lending.lent(), 1u);
  EXPECT_TRUE(served_meanwhile(0)) << "the loop was not offered again";
  release(0);
}

TEST_F(ConcurrencyLoopLendingKernelRefusals,
       OfferingAgainRefusedAltogetherLeavesTheEventsToTheWorker) {
  ASSERT_NO_FATAL_FAILURE(block(0));
  // A visit that the lending itself may have started is over before the refusals are armed.
  EXPECT_TRUE(served_meanwhile(0));
  arm({[fd = loops[0]->descriptor()](int, int op, int target) {
         return target == fd && (op == EPOLL_CTL_MOD || op == EPOLL_CTL_ADD);
       },
       ENOMEM, 2});
  EXPECT_TRUE(served_meanwhile(0));
  ASSERT_TRUE(eventually([&] { return refused_so_far() == 2; }));
  EXPECT_EQ(lending.lent(), 0u);
  EXPECT_FALSE(served_meanwhile(0)) << "served, although the loop was no longer offered";
  release_and_expect_other_served(0);
}

// Taking back: the lending set refuses to let go of the loop. The loop cannot watch while the
// lending set holds it, but its next lending arms it again where it is.
TEST_F(ConcurrencyLoopLendingKernelRefusals, ARemovalRefusedOnTakingBackCostsNoLaterLending) {
  ASSERT_NO_FATAL_FAILURE(block(0));
  EXPECT_TRUE(served_meanwhile(0));
  arm({offer_of(*loops[0], EPOLL_CTL_DEL), EBADF, 1});
  blocking[0]->source->release();
  ASSERT_TRUE(eventually([&] { return lending.lent() == 0 && refused_so_far() == 1; }));
  arm({});
  for (int lending_round = 0; lending_round < 2; ++lending_round) {
    ASSERT_NO_FATAL_FAILURE(block(0));
    EXPECT_EQ(lending.lent(), 1u);
    EXPECT_TRUE(served_meanwhile(0)) << "not lent again, round " << lending_round;
    release(0);  // back to rest: every loop watches again
  }
}

// Offering again: neither re-arming nor removing is accepted, so the loop stays in the lending
// set, no longer counted as lent. Its next lending arms it again.
TEST_F(ConcurrencyLoopLendingKernelRefusals, ARemovalRefusedOnOfferingAgainCostsNoLaterLending) {
  ASSERT_NO_FATAL_FAILURE(block(0));
  EXPECT_TRUE(served_meanwhile(0));
  arm({[fd = loops[0]->descriptor()](int, int op, int target) {
         return target == fd && (op == EPOLL_CTL_MOD || op == EPOLL_CTL_DEL);
       },
       EBADF, 2});
  EXPECT_TRUE(served_meanwhile(0));
  ASSERT_TRUE(eventually([&] { return refused_so_far() == 2 && lending.lent() == 0; }));
  arm({});
  EXPECT_FALSE(served_meanwhile(0)) << "served, although the loop was no longer offered";
  release_and_expect_other_served(0);
  ASSERT_NO_FATAL_FAILURE(block(0));
  EXPECT_TRUE(served_meanwhile(0)) << "not lent again";
  release(0);
}

// A move refused for want of memory for the registration (a memory-limited cgroup refuses every
// registration for a while) leaves the source registered and served where it is, and tells it
// so; the next move is made.
TEST_F(ConcurrencyLoopLendingKernelRefusals, AMoveTheKernelRefusesLeavesTheSourceWhereItIs) {
  Source& mover = *other[0]->source;
  arm({[fd = mover.descriptor()](int, int op, int target) {
         return op == EPOLL_CTL_ADD && target == fd;
       },
       ENOMEM, 2});
  mover.keep_moving_to(loops[1].get());
  EXPECT_TRUE(served_meanwhile(0));
  ASSERT_TRUE(eventually([&] { return mover.refused_moves() == 1; }));
  arm({});
  mover.keep_moving_to(nullptr);
  EXPECT_TRUE(served_meanwhile(0)) << "no longer served after the refused move";
  EXPECT_EQ(mover.served_on(), loops[0].get());

  mover.keep_moving_to(loops[1].get());
  EXPECT_TRUE(served_meanwhile(0));
  mover.keep_moving_to(nullptr);
  EXPECT_TRUE(served_meanwhile(0)) << "not served after the move";
  EXPECT_EQ(mover.served_on(), loops[1].get());
  EXPECT_EQ(mover.refused_moves(), 1);
}

TEST(ConcurrencyLoopLendingKernelRefusalsJoin, ALoopThatCannotJoinIsNotMade) {
  LoopLending lending;
  EventLoop first(&lending);
  arm({[](int, int op, int target) { return op == EPOLL_CTL_ADD && is_epoll_set(target); }, ENOSPC,
       1});
  try {
    EventLoop refused_loop(&lending);
    ADD_FAILURE() << "made, although the kernel refused its watch";
  } catch (const std::system_error& error) {
    EXPECT_EQ(error.code().value(), ENOSPC);
  }
  arm({});
  EXPECT_EQ(lending.watchers(), 1u);
  // The lending goes on with the loops it has.
  EventLoop second(&lending);
  EXPECT_EQ(lending.watchers(), 2u);
}

}  // namespace
}  // namespace kestrel

// What lending does when the kernel refuses one of its epoll_ctl calls: for want of memory
// (ENOMEM) or of watches (ENOSPC, fs.epoll.max_user_watches), which cannot be provoked here, so
// this binary is linked with --wrap=epoll_ctl: every call of the runtime goes through
// __wrap_epoll_ctl below, which passes it on unless a test has armed a refusal that matches it;
// and beyond the kernel's cap on nested wake-up paths, a refusal that is real.
//
// The loops and sources are the loop rig's (tests/support/loop_rig.hpp): every loop on a thread
// of its own; a source that blocks (a print waiting for standard output stands for it) and
// another source on each of the first two loops.
#include <gtest/gtest.h>
#include <limits.h>
#include <sys/epoll.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <cstddef>
#include <functional>
#include <mutex>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "loop_rig.hpp"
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
// Every call so far, refused or not: its operation and target.
std::vector<std::pair<int, int>> calls;

void arm(Refusal refusal) {
  std::lock_guard hold(refusal_lock);
  armed = std::move(refusal);
  refused = 0;
}

int refused_so_far() {
  std::lock_guard hold(refusal_lock);
  return refused;
}

// How many calls so far did `op` on `target`.
int calls_so_far(int op, int target) {
  std::lock_guard hold(refusal_lock);
  return static_cast<int>(std::count(calls.begin(), calls.end(), std::pair(op, target)));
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
    calls.emplace_back(op, fd);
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

using testing::always;
using testing::Hold;
using testing::LoopRig;
using testing::ScriptedSource;
using testing::Step;
using testing::steps;

// Loops of one lending, each run by a thread of its own; loops 0 and 1 each serve a source that
// blocks on every input until released, and another source.
class LendingUnderRefusals : public ::testing::Test {
 protected:
  explicit LendingUnderRefusals(std::size_t loop_count = 2,
                                std::size_t watcher_cap = LoopLending::max_watchers)
      : rig(loop_count, watcher_cap),
        lending(rig.lending()),
        all_watching(std::min(loop_count, watcher_cap)) {
    for (std::size_t i = 0; i < 2; ++i) {
      blocking.push_back(&rig.add(i, always({.hold = Hold::blocked})));
      other.push_back(&rig.add(i, [this, i](int) {
        offers_when_served[i] = offers_so_far(i);
        return Step{};
      }));
    }
    rig.start();
  }
  ~LendingUnderRefusals() override {
    arm({});
    rig.stop();
  }

  // Blocks loop i's worker in its blocking source.
  void block(std::size_t i) {
    rig.write(*blocking[i]);
    const bool blocked = rig.eventually([&] { return blocking[i]->record.holding == 1; });
    ASSERT_TRUE(blocked) << "loop " << i << "'s worker did not block";
  }
  // Lets it go and waits until lending is back to rest: nothing lent, every loop watching (up
  // to the cap).
  void release(std::size_t i) {
    rig.release(*blocking[i]);
    const bool at_rest =
        rig.eventually([&] { return lending.lent() == 0 && lending.watchers() == all_watching; });
    EXPECT_TRUE(at_rest) << lending.lent() << " lent, " << lending.watchers() << " watching";
  }
  // Lets loop i's worker go: input its other source got meanwhile is then served.
  void release_and_expect_other_served(std::size_t i) {
    const int before = served(*other[i]);
    release(i);
    EXPECT_TRUE(rig.eventually([&] { return other[i]->record.served() > before; }))
        << "not served once the worker was back";
  }
  // Loop i's other source gets input; whether it is served, within `bound`, while loop i's
  // worker is blocked. If it was served on a visit to the lent loop, the visitor has offered the
  // loop again by then, so that a refusal armed next meets the next visit's offer.
  bool served_meanwhile(std::size_t i, std::chrono::milliseconds bound = 2s) {
    const int before = served(*other[i]);
    rig.write(*other[i]);
    return rig.eventually(
        [&] {
          return other[i]->record.served() > before &&
                 (lending.lent() == 0 || offers_so_far(i) > offers_when_served[i]);
        },
        bound);
  }
  // The lending's offers of loop i again (served on a visit, it is armed anew in the lending set).
  int offers_so_far(std::size_t i) { return calls_so_far(EPOLL_CTL_MOD, rig.loop(i).descriptor()); }
  int served(const ScriptedSource& source) {
    return rig.read([&] { return source.record.served(); });
  }

  LoopRig rig;
  LoopLending& lending;
  const std::size_t all_watching;  // how many loops watch the lending set at rest
  std::vector<ScriptedSource*> blocking;
  std::vector<ScriptedSource*> other;
  std::array<int, 2> offers_when_served{};  // guarded by the rig's lock
};

using ConcurrencyLoopLendingKernelRefusals = LendingUnderRefusals;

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
  arm({offer_of(rig.loop(0), EPOLL_CTL_ADD), ENOMEM, 1});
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
  arm({watch_of(rig.loop(0)), ENOSPC, 1});
  rig.release(*blocking[0]);
  ASSERT_TRUE(rig.eventually([&] { return lending.lent() == 0 && refused_so_far() == 1; }));
  EXPECT_EQ(lending.watchers(), 1u) << "loop 0 watches although the kernel refused";
  // Loop 1 is lent: loop 0 is asked to watch again, and serves loop 1 while it is blocked.
  ASSERT_NO_FATAL_FAILURE(block(1));
  EXPECT_TRUE(served_meanwhile(1)) << "loop 0 did not watch again";
  release(1);
}

TEST_F(ConcurrencyLoopLendingKernelRefusals, OfferingAgainRefusedIsArmedAnew) {
  ASSERT_NO_FATAL_FAILURE(block(0));
  arm({offer_of(rig.loop(0), EPOLL_CTL_MOD), ENOMEM, 1});
  EXPECT_TRUE(served_meanwhile(0));
  ASSERT_TRUE(rig.eventually([&] { return refused_so_far() == 1; }));
  EXPECT_EQ(lending.lent(), 1u);
  EXPECT_TRUE(served_meanwhile(0)) << "the loop was not offered again";
  release(0);
}

TEST_F(ConcurrencyLoopLendingKernelRefusals,
       OfferingAgainRefusedAltogetherLeavesTheEventsToTheWorker) {
  ASSERT_NO_FATAL_FAILURE(block(0));
  // A visit that the lending itself may have started is over before the refusals are armed.
  EXPECT_TRUE(served_meanwhile(0));
  arm({[fd = rig.loop(0).descriptor()](int, int op, int target) {
         return target == fd && (op == EPOLL_CTL_MOD || op == EPOLL_CTL_ADD);
       },
       ENOMEM, 2});
  EXPECT_TRUE(served_meanwhile(0));
  ASSERT_TRUE(rig.eventually([&] { return refused_so_far() == 2; }));
  EXPECT_EQ(lending.lent(), 0u);
  EXPECT_FALSE(served_meanwhile(0)) << "served, although the loop was no longer offered";
  release_and_expect_other_served(0);
}

// Taking back: the lending set refuses to let go of the loop. The loop cannot watch while the
// lending set holds it, but its next lending arms it again where it is.
TEST_F(ConcurrencyLoopLendingKernelRefusals, ARemovalRefusedOnTakingBackCostsNoLaterLending) {
  ASSERT_NO_FATAL_FAILURE(block(0));
  EXPECT_TRUE(served_meanwhile(0));
  arm({offer_of(rig.loop(0), EPOLL_CTL_DEL), EBADF, 1});
  rig.release(*blocking[0]);
  ASSERT_TRUE(rig.eventually([&] { return lending.lent() == 0 && refused_so_far() == 1; }));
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
  arm({[fd = rig.loop(0).descriptor()](int, int op, int target) {
         return target == fd && (op == EPOLL_CTL_MOD || op == EPOLL_CTL_DEL);
       },
       EBADF, 2});
  EXPECT_TRUE(served_meanwhile(0));
  ASSERT_TRUE(rig.eventually([&] { return refused_so_far() == 2 && lending.lent() == 0; }));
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
  ScriptedSource& mover = *other[0];
  const auto moving_to = [&](EventLoop& target) {
    rig.set_script(mover, always({.verdict = Verdict::move_to(target)}));
  };
  const auto last_served_on = [&] {
    return rig.read([&] { return mover.record.inputs().back().loop; });
  };
  const auto refused_moves = [&] { return rig.read([&] { return mover.record.refused_moves; }); };
  arm({[fd = mover.descriptor()](int, int op, int target) {
         return op == EPOLL_CTL_ADD && target == fd;
       },
       ENOMEM, 2});
  moving_to(rig.loop(1));
  EXPECT_TRUE(served_meanwhile(0));
  ASSERT_TRUE(rig.eventually([&] { return mover.record.refused_moves.size() == 1; }));
  arm({});
  rig.set_script(mover, steps({}));
  EXPECT_TRUE(served_meanwhile(0)) << "no longer served after the refused move";
  EXPECT_EQ(last_served_on(), &rig.loop(0));

  moving_to(rig.loop(1));
  EXPECT_TRUE(served_meanwhile(0));
  rig.set_script(mover, steps({}));
  EXPECT_TRUE(served_meanwhile(0)) << "not served after the move";
  EXPECT_EQ(last_served_on(), &rig.loop(1));
  EXPECT_EQ(refused_moves(), std::vector<EventLoop*>{&rig.loop(0)});
}

// Beyond the kernel's cap on nested wake-up paths (more loops watching the lending set than it
// lets watch it two sets deep: 100), lending a loop that holds a socket fails with EINVAL: the
// loop's events then wait for its worker instead of being lost, and lending goes on working for
// the other loops.
class ConcurrencyLoopLendingBeyondTheNestingCap : public LendingUnderRefusals {
 protected:
  ConcurrencyLoopLendingBeyondTheNestingCap() : LendingUnderRefusals(120, 1000) {}
};

TEST_F(ConcurrencyLoopLendingBeyondTheNestingCap, LendingRefusedLeavesTheEventsToTheWorker) {
  EXPECT_EQ(lending.watchers(), 120u);
  ASSERT_NO_FATAL_FAILURE(block(0));
  EXPECT_EQ(lending.lent(), 0u);
  EXPECT_FALSE(served_meanwhile(0, 200ms)) << "served, although the loop could not be lent";
  release_and_expect_other_served(0);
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

// The event loop and the lending of a blocked worker's loop: which thread serves which source,
// and when, while a thread serving a source is blocked. The loops and sources are the loop rig's
// (tests/support/loop_rig.hpp): every loop on a thread of its own, every source one end of a
// socket pair, every wait bounded.
#include "runtime/event_loop.hpp"

#include <gtest/gtest.h>
#include <sys/epoll.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <optional>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "loop_rig.hpp"
#include "runtime/loop_lending.hpp"

namespace kestrel {
namespace {

using namespace std::chrono_literals;
using testing::Call;
using testing::Hold;
using testing::LoopRig;
using testing::Script;
using testing::ScriptedSource;
using testing::Step;
using testing::steps;

// Samples how many loops watch the lending set, from a thread of its own, until destroyed.
class WatcherSampler {
 public:
  explicit WatcherSampler(const LoopLending& lending)
      : thread_([this, &lending] {
          while (!done_.load()) {
            std::size_t now = lending.watchers();
            std::size_t seen = most_.load();
            while (now > seen && !most_.compare_exchange_weak(seen, now)) {
            }
            std::this_thread::sleep_for(100us);
          }
        }) {}
  ~WatcherSampler() {
    done_.store(true);
    thread_.join();
  }
  std::size_t most() const { return most_.load(); }

 private:
  std::atomic<bool> done_{false};
  std::atomic<std::size_t> most_{0};
  std::thread thread_;
};

// How many loops watch the lending set while `lent` of `loops` are lent: every loop that is not
// lent, up to the cap.
std::size_t expected_watchers(std::size_t loops, std::size_t lent) {
  return std::min(LoopLending::max_watchers, loops - lent);
}

// Sources of one loop, the first `blockers` of them to be served block in turn; the last one is
// served by a thread that is not blocked, while all the others still are.
struct LentLoopCase {
  const char* name;
  std::size_t loops;
  std::size_t home;  // the loop of the sources
  int blockers;
  bool one_batch;  // every source is readable before the loop's first fetch
};

void PrintTo(const LentLoopCase& c, std::ostream* out) {
  *out << c.loops << " loops, sources on loop " << c.home << ", " << c.blockers << " blocking, "
       << (c.one_batch ? "one batch" : "one at a time");
}

std::string name_of_case(const ::testing::TestParamInfo<LentLoopCase>& info) {
  return info.param.name;
}

class ConcurrencyEventLoopLent : public ::testing::TestWithParam<LentLoopCase> {};

TEST_P(ConcurrencyEventLoopLent, TheLastSourceIsServedWhileTheOthersAreBlocked) {
  const LentLoopCase& c = GetParam();
  LoopRig rig(c.loops);
  WatcherSampler sampler(rig.lending());
  int tickets = c.blockers;  // guarded by the rig's lock, as the script runs under it
  const Script first_served_block = [&tickets](int input) {
    if (input != 0 || tickets == 0) return Step{};
    --tickets;
    return Step{.hold = Hold::blocked};
  };
  std::vector<ScriptedSource*> sources;
  for (int i = 0; i <= c.blockers; ++i) sources.push_back(&rig.add(c.home, first_served_block));
  auto count_holding = [&] {
    int holding = 0;
    for (const ScriptedSource* source : sources) holding += source->record.holding;
    return holding;
  };

  if (c.one_batch) {
    for (ScriptedSource* source : sources) rig.write(*source);
    rig.start();
  } else {
    rig.start();
    for (int i = 0; i < c.blockers; ++i) {
      rig.write(*sources[static_cast<std::size_t>(i)]);
      ASSERT_TRUE(rig.eventually([&] { return count_holding() == i + 1; })) << "blocker " << i;
    }
    rig.write(*sources.back());
  }

  // The unblocked one has been served and has returned while every blocker is still held.
  ASSERT_TRUE(rig.eventually([&] {
    int returned = 0;
    for (const ScriptedSource* source : sources) returned += source->record.returned;
    return count_holding() == c.blockers && returned == 1;
  }));
  rig.read([&] {
    std::vector<std::thread::id> blocked_threads;
    std::optional<Call> free_call;
    for (const ScriptedSource* source : sources) {
      const std::vector<Call> inputs = source->record.inputs();
      ASSERT_EQ(inputs.size(), 1u);
      EXPECT_EQ(inputs[0].loop, &rig.loop(c.home));
      if (inputs[0].hold == Hold::blocked) {
        blocked_threads.push_back(inputs[0].thread);
      } else {
        free_call = inputs[0];
      }
    }
    ASSERT_EQ(blocked_threads.size(), static_cast<std::size_t>(c.blockers));
    EXPECT_EQ(std::count(blocked_threads.begin(), blocked_threads.end(), rig.thread(c.home)), 1)
        << "the loop's own worker was not the first to block";
    std::sort(blocked_threads.begin(), blocked_threads.end());
    EXPECT_EQ(std::adjacent_find(blocked_threads.begin(), blocked_threads.end()),
              blocked_threads.end())
        << "two blockers on one thread";
    ASSERT_TRUE(free_call);
    EXPECT_EQ(std::count(blocked_threads.begin(), blocked_threads.end(), free_call->thread), 0)
        << "served by a blocked thread";
  });
  const auto lent = static_cast<std::size_t>(c.blockers);
  EXPECT_EQ(rig.lending().lent(), lent);
  EXPECT_EQ(rig.lending().watchers(), expected_watchers(c.loops, lent));

  for (ScriptedSource* source : sources) rig.release(*source);
  ASSERT_TRUE(rig.eventually([&] {
    int returned = 0;
    for (const ScriptedSource* source : sources) returned += source->record.returned;
    return returned == c.blockers + 1;
  }));
  EXPECT_EQ(rig.lending().lent(), 0u);
  EXPECT_EQ(rig.lending().watchers(), expected_watchers(c.loops, 0));
  rig.stop();
  EXPECT_LE(sampler.most(), LoopLending::max_watchers);
}

INSTANTIATE_TEST_SUITE_P(
    ConcurrencyEventLoop, ConcurrencyEventLoopLent,
    ::testing::Values(LentLoopCase{"AnotherSourceOfTheBlockedLoop", 2, 0, 1, false},
                      LentLoopCase{"TheRestOfTheBlockedBatch", 2, 0, 1, true},
                      LentLoopCase{"AVisitorBlocksMidBatch", 3, 0, 2, true},
                      LentLoopCase{"AVisitorBlocksThenMoreArrive", 3, 0, 2, false},
                      // Beyond the kernel's cap on nested wake-up paths: the blocked loop watches
                      // (it hands its watch on), or it is one of those that do not.
                      LentLoopCase{"ManyLoopsAWatcherBlocks", 120, 0, 1, false},
                      LentLoopCase{"ManyLoopsALoopThatDoesNotWatchBlocks", 120, 119, 1, false}),
    name_of_case);

// Events for a source that arrive while the thread serving it is blocked wait for that thread:
// served to it once after it returns, or taken by it with take_missed(), and then not served.
// The parameter: whether the handler takes them itself.
class ConcurrencyEventLoopMissed : public ::testing::TestWithParam<bool> {};

std::string name_of_way(const ::testing::TestParamInfo<bool>& info) {
  return info.param ? "TakenByTheHandler" : "ServedAfterItReturns";
}

TEST_P(ConcurrencyEventLoopMissed, EventsOfTheBlockedSourceWaitForItsThread) {
  const bool take_missed = GetParam();
  LoopRig rig(2);
  ScriptedSource& blocked =
      rig.add(0, steps({{.hold = Hold::blocked, .take_missed = take_missed}}));
  ScriptedSource& marker = rig.add(0);
  rig.start();
  rig.write(blocked);
  ASSERT_TRUE(rig.eventually([&] { return blocked.record.holding == 1; }));
  rig.write(blocked);
  // The marker became ready after the blocked source: once a visitor has served it, the
  // blocked source's event has been fetched too.
  rig.write(marker);
  ASSERT_TRUE(rig.eventually([&] { return marker.record.returned == 1; }));
  EXPECT_EQ(rig.read([&] { return marker.record.inputs().at(0).thread; }), rig.thread(1));

  rig.release(blocked);
  const int expected_inputs = take_missed ? 1 : 2;
  ASSERT_TRUE(rig.eventually([&] { return blocked.record.returned >= expected_inputs; }));
  const std::thread::id home = rig.thread(0);
  rig.stop();
  const std::vector<Call> inputs = blocked.record.inputs();
  ASSERT_EQ(inputs.size(), static_cast<std::size_t>(expected_inputs));
  for (const Call& call : inputs) {
    EXPECT_EQ(call.thread, home);
    EXPECT_EQ(call.loop, &rig.loop(0));
  }
  if (take_missed) {
    ASSERT_TRUE(blocked.record.missed);
    EXPECT_TRUE(blocked.record.missed->blocked);
    EXPECT_NE(blocked.record.missed->events & EPOLLIN, 0u);
  }
}

INSTANTIATE_TEST_SUITE_P(ConcurrencyEventLoop, ConcurrencyEventLoopMissed, ::testing::Bool(),
                         name_of_way);

// A source that a visitor serves, and that closes, while its loop's worker is blocked: its
// descriptor is closed and it is freed once.
TEST(ConcurrencyEventLoopClose, ASourceClosedWhileItsLoopIsLentIsFreedOnce) {
  int freed = 0;  // guarded by the rig's lock while the rig lives
  {
    LoopRig rig(2);
    ScriptedSource& blocked = rig.add(0, steps({{.hold = Hold::blocked}}));
    ScriptedSource& closing = rig.add(0, steps({{.verdict = Verdict::close()}}), &freed);
    const int peer = rig.peer(closing);
    rig.start();
    rig.write(blocked);
    ASSERT_TRUE(rig.eventually([&] { return blocked.record.holding == 1; }));
    rig.write(closing);
    ASSERT_TRUE(rig.eventually([&] { return closing.record.returned == 1; }));
    EXPECT_EQ(rig.read([&] { return closing.record.inputs().at(0).thread; }), rig.thread(1));

    rig.release(blocked);
    ASSERT_TRUE(rig.eventually([&] { return freed == 1; })) << "never freed";
    char byte;
    EXPECT_EQ(::recv(peer, &byte, 1, MSG_DONTWAIT), 0) << "its descriptor is still open";
  }
  EXPECT_EQ(freed, 1);
}

// A source whose thread blocked while serving it stays on its loop when it asks to move; once
// served without blocking, it moves.
TEST(ConcurrencyEventLoopMove, AMoveIsRefusedWhileTheSourceIsClaimed) {
  LoopRig rig(2);
  ScriptedSource& source =
      rig.add(0, steps({{.hold = Hold::blocked, .verdict = Verdict::move_to(rig.loop(1))},
                        {.verdict = Verdict::move_to(rig.loop(1))}}));
  rig.start();
  rig.write(source);
  ASSERT_TRUE(rig.eventually([&] { return source.record.holding == 1; }));
  rig.release(source);
  ASSERT_TRUE(rig.eventually([&] { return source.record.returned == 1; }));

  // It is told, so that it can undo what it did in view of the move.
  ASSERT_TRUE(rig.eventually([&] { return source.record.refused_moves.size() == 1; }));
  EXPECT_EQ(rig.read([&] { return source.record.refused_moves[0]; }), &rig.loop(0));

  rig.write(source);
  ASSERT_TRUE(rig.eventually([&] { return source.record.returned == 2; }))
      << "a source whose move was refused is never served again";
  rig.write(source);
  ASSERT_TRUE(rig.eventually([&] { return source.record.returned == 3; }));
  const std::vector<Call> inputs = rig.read([&] { return source.record.inputs(); });
  EXPECT_EQ(inputs[1].thread, rig.thread(0));
  EXPECT_EQ(inputs[1].loop, &rig.loop(0));
  EXPECT_EQ(inputs[2].thread, rig.thread(1));
  EXPECT_EQ(inputs[2].loop, &rig.loop(1));
  EXPECT_EQ(rig.read([&] { return source.record.refused_moves.size(); }), 1u)
      << "a move that was made was reported refused";
}

// Input that arrives while a source is being moved is served by the target: whether the target
// fetched its event before the source had left its loop (and was held off) or after.
TEST(ConcurrencyEventLoopMove, InputArrivingDuringAMoveIsServedByTheTarget) {
  LoopRig rig(2);
  ScriptedSource& source =
      rig.add(0, steps({{.hold = Hold::busy, .verdict = Verdict::move_to(rig.loop(1))}}));
  rig.start();
  for (int round = 0; round < 50; ++round) {
    const int before = rig.read([&] { return source.record.returned; });
    rig.write(source);
    if (round == 0) {
      ASSERT_TRUE(rig.eventually([&] { return source.record.holding == 1; }));
      rig.write(source);  // arrives while it is held, before it moves
      rig.release(source);
    }
    ASSERT_TRUE(rig.eventually([&] { return source.record.returned > before; }))
        << "input not served in round " << round;
  }
  const std::vector<Call> inputs = rig.read([&] { return source.record.inputs(); });
  EXPECT_EQ(inputs.at(0).loop, &rig.loop(0));
  EXPECT_EQ(inputs.at(1).loop, &rig.loop(1));
  EXPECT_EQ(inputs.back().loop, &rig.loop(1));
  EXPECT_TRUE(rig.read([&] { return source.record.refused_moves.empty(); }));
}

// A worker that visits a lent loop and blocks there lends its own loop in turn: the events of
// its own batch behind the lending notice are served by another worker.
TEST(ConcurrencyEventLoopOwnBatch, AVisitorThatBlocksLendsTheRestOfItsOwnBatch) {
  LoopRig rig(3);
  ScriptedSource& first_blocked = rig.add(0, steps({{.hold = Hold::blocked}}));
  ScriptedSource& visited = rig.add(0, steps({{.hold = Hold::blocked}}));
  ScriptedSource& keeps_1_busy = rig.add(1, steps({{.hold = Hold::busy}}));
  ScriptedSource& behind_notice = rig.add(1);
  ScriptedSource& keeps_2_busy = rig.add(2, steps({{.hold = Hold::busy}}));
  rig.start();
  // Every source has had the event of its registration (writable): nothing else is pending.
  ASSERT_TRUE(rig.eventually([&] {
    for (const ScriptedSource* source :
         {&first_blocked, &visited, &keeps_1_busy, &behind_notice, &keeps_2_busy}) {
      if (source->record.calls.empty()) return false;
    }
    return true;
  }));

  rig.write(keeps_1_busy);
  rig.write(keeps_2_busy);
  rig.write(first_blocked);
  ASSERT_TRUE(rig.eventually([&] {
    return keeps_1_busy.record.holding == 1 && keeps_2_busy.record.holding == 1 &&
           first_blocked.record.holding == 1;
  }));
  // Loop 1's next batch: the notice of lent loop 0, then its own source.
  rig.write(visited);
  rig.write(behind_notice);
  rig.release(keeps_1_busy);
  ASSERT_TRUE(rig.eventually([&] { return visited.record.holding == 1; }));
  EXPECT_EQ(rig.read([&] { return visited.record.inputs().at(0).thread; }), rig.thread(1));
  EXPECT_EQ(rig.read([&] { return behind_notice.record.returned; }), 0);

  rig.release(keeps_2_busy);
  ASSERT_TRUE(rig.eventually([&] { return behind_notice.record.returned == 1; }));
  const Call served = rig.read([&] { return behind_notice.record.inputs().at(0); });
  EXPECT_EQ(served.thread, rig.thread(2));
  EXPECT_EQ(served.loop, &rig.loop(1));
  EXPECT_EQ(rig.read([&] { return visited.record.holding + first_blocked.record.holding; }), 2);
}

}  // namespace
}  // namespace kestrel

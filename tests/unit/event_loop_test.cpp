// The event loop and the lending of a blocked worker's loop: which thread serves which source,
// and when, while a thread serving a source is blocked. Descriptors are socket pairs: the loop
// holds one end, the test writes a byte to the other to make a source readable. Every loop runs
// on a thread of its own; every wait has a bound, so a broken loop fails the test instead of
// hanging it.
#include "runtime/event_loop.hpp"

#include <gtest/gtest.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "runtime/blocking_section.hpp"
#include "runtime/loop_lending.hpp"

namespace kestrel {
namespace {

using namespace std::chrono_literals;

// How long a test waits for something to happen.
constexpr auto wait_bound = 5s;
// How long a held source waits to be released: longer than any wait of the test, so that a
// test that fails part-way still ends.
constexpr auto hold_bound = 2 * wait_bound;

// What a source does while it serves its events.
enum class Hold {
  none,
  busy,     // waits to be released without entering a blocking section (a long computation)
  blocked,  // enters a blocking section, then waits to be released
};

// What a source does on one call that brings input.
struct Step {
  Hold hold = Hold::none;
  bool take_missed = false;  // takes the events missed while it was held, once released
  Verdict verdict = Verdict::stay();
};

// The steps of a source's calls with input, by their index.
using Script = std::function<Step(int input)>;

Script steps(std::vector<Step> list) {
  return [list = std::move(list)](int input) {
    return static_cast<std::size_t>(input) < list.size() ? list[static_cast<std::size_t>(input)]
                                                         : Step{};
  };
}

// One call of on_events.
struct Call {
  std::thread::id thread;
  std::uint32_t events;
  EventLoop* loop;  // EventLoop::serving_loop() during the call
  Hold hold;
};

// What the test knows of every source, behind one lock.
struct Monitor {
  std::mutex lock;
  std::condition_variable changed;
  bool open = false;  // every hold, present or to come, is released
  int ran_out = 0;    // holds that were never released
};

// A source that records its calls and, on calls with input, follows its script.
class Probe final : public EventSource {
 public:
  // Guarded by the monitor's lock.
  struct Record {
    std::vector<Call> calls;
    int holding = 0;   // calls now held
    int returned = 0;  // calls with input that have returned
    int releases = 0;  // releases granted and not yet used
    std::optional<EventLoop::Missed> missed;
    std::vector<EventLoop*> refused_moves;  // the loop it stayed on, for each move refused

    std::vector<Call> inputs() const {
      std::vector<Call> with_input;
      std::copy_if(calls.begin(), calls.end(), std::back_inserter(with_input),
                   [](const Call& call) { return (call.events & EPOLLIN) != 0; });
      return with_input;
    }
  };

  Probe(Monitor& monitor, Script script, std::atomic<int>* freed)
      : monitor_(monitor), script_(std::move(script)), freed_(freed) {}
  ~Probe() override {
    if (!freed_) return;
    std::lock_guard guard(monitor_.lock);
    ++*freed_;
    monitor_.changed.notify_all();
  }

  Verdict on_events(std::uint32_t events) noexcept override {
    // Reads only when told of input: the events of a batch are those of the time it was
    // fetched, so a call that reports none may come after the input arrived, and the input's
    // own event follows it.
    if (events & EPOLLIN) {
      char bytes[64];
      while (::read(descriptor(), bytes, sizeof bytes) > 0) {
      }
    }
    Step step;
    {
      std::lock_guard guard(monitor_.lock);
      if (events & EPOLLIN) step = script_(inputs_++);
      record.calls.push_back(
          {std::this_thread::get_id(), events, EventLoop::serving_loop(), step.hold});
      monitor_.changed.notify_all();
    }
    if (!(events & EPOLLIN)) return Verdict::stay();
    if (step.hold != Hold::none) hold(step.hold);
    const std::optional<EventLoop::Missed> missed =
        step.take_missed ? std::optional(EventLoop::take_missed()) : std::nullopt;
    std::lock_guard guard(monitor_.lock);
    if (missed) record.missed = missed;
    ++record.returned;
    monitor_.changed.notify_all();
    return step.verdict;
  }

  void move_refused(EventLoop& here) noexcept override {
    std::lock_guard guard(monitor_.lock);
    record.refused_moves.push_back(&here);
    monitor_.changed.notify_all();
  }

  Record record;

 private:
  void hold(Hold how) {
    BlockingSection section;
    if (how == Hold::blocked) section.enter();
    // Let go of the monitor before the section ends: taking the loop back may wait for a
    // visitor that is recording a call.
    std::unique_lock guard(monitor_.lock);
    ++record.holding;
    monitor_.changed.notify_all();
    if (monitor_.changed.wait_for(guard, hold_bound,
                                  [&] { return monitor_.open || record.releases > 0; })) {
      if (!monitor_.open) --record.releases;
    } else {
      ++monitor_.ran_out;
    }
    --record.holding;
    monitor_.changed.notify_all();
  }

  Monitor& monitor_;
  Script script_;
  std::atomic<int>* freed_;
  int inputs_ = 0;  // guarded by the monitor's lock
};

// Loops sharing one lending set, each run on its own thread, and the sources on them.
class Rig {
 public:
  explicit Rig(std::size_t loop_count) {
    for (std::size_t i = 0; i < loop_count; ++i) {
      loops_.push_back(std::make_unique<EventLoop>(&lending_));
    }
  }

  ~Rig() {
    stop();
    loops_.clear();
    for (const int fd : descriptors_) ::close(fd);
  }

  // A source on loop `index`. `freed` counts its destruction; with it, the source belongs to
  // the loop, which frees it when it closes.
  Probe& add(std::size_t index, Script script = steps({}), std::atomic<int>* freed = nullptr) {
    int ends[2];
    EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, ends), 0);
    auto probe = std::make_unique<Probe>(monitor_, std::move(script), freed);
    Probe& added = *probe;
    peers_.emplace_back(&added, ends[1]);
    descriptors_.push_back(ends[1]);
    if (freed) {
      probe.release();
    } else {
      descriptors_.push_back(ends[0]);
      owned_.push_back(std::move(probe));
    }
    EXPECT_EQ(loops_[index]->add(ends[0], added), 0);
    return added;
  }

  // Makes the source readable: one byte from its peer.
  void write(Probe& probe) { EXPECT_EQ(::send(peer(probe), "x", 1, MSG_NOSIGNAL), 1); }
  int peer(const Probe& probe) const {
    for (const auto& [owner, fd] : peers_) {
      if (owner == &probe) return fd;
    }
    return -1;
  }

  void start() {
    for (auto& loop : loops_) threads_.emplace_back([&loop = *loop] { loop.run(); });
  }

  // Releases every hold, stops the loops and waits for their threads.
  void stop() {
    {
      std::lock_guard hold(monitor_.lock);
      monitor_.open = true;
      monitor_.changed.notify_all();
    }
    for (auto& loop : loops_) loop->stop();
    for (auto& thread : threads_) thread.join();
    threads_.clear();
    EXPECT_EQ(monitor_.ran_out, 0) << "a held source was never released";
  }

  // Lets one held call of `probe`, present or to come, return.
  void release(Probe& probe) {
    std::lock_guard hold(monitor_.lock);
    ++probe.record.releases;
    monitor_.changed.notify_all();
  }

  // Waits, with the bound, until `condition` holds; it runs with the monitor's lock held.
  template <typename Condition>
  [[nodiscard]] bool wait(Condition condition) {
    std::unique_lock hold(monitor_.lock);
    return monitor_.changed.wait_for(hold, wait_bound, condition);
  }

  // Runs `look` with the monitor's lock held.
  template <typename Look>
  auto read(Look look) {
    std::lock_guard hold(monitor_.lock);
    return look();
  }

  EventLoop& loop(std::size_t index) { return *loops_[index]; }
  std::thread::id thread(std::size_t index) const { return threads_[index].get_id(); }
  LoopLending& lending() { return lending_; }

 private:
  Monitor monitor_;
  std::vector<std::unique_ptr<Probe>> owned_;
  std::vector<std::pair<Probe*, int>> peers_;
  std::vector<int> descriptors_;
  LoopLending lending_;
  std::vector<std::unique_ptr<EventLoop>> loops_;
  std::vector<std::thread> threads_;
};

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

std::string name_of_case(const testing::TestParamInfo<LentLoopCase>& info) {
  return info.param.name;
}

class ConcurrencyEventLoopLent : public testing::TestWithParam<LentLoopCase> {};

TEST_P(ConcurrencyEventLoopLent, TheLastSourceIsServedWhileTheOthersAreBlocked) {
  const LentLoopCase& c = GetParam();
  Rig rig(c.loops);
  WatcherSampler sampler(rig.lending());
  int tickets = c.blockers;  // guarded by the monitor's lock, as the script runs under it
  const Script first_served_block = [&tickets](int input) {
    if (input != 0 || tickets == 0) return Step{};
    --tickets;
    return Step{.hold = Hold::blocked};
  };
  std::vector<Probe*> sources;
  for (int i = 0; i <= c.blockers; ++i) sources.push_back(&rig.add(c.home, first_served_block));
  auto count_holding = [&] {
    int holding = 0;
    for (const Probe* source : sources) holding += source->record.holding;
    return holding;
  };

  if (c.one_batch) {
    for (Probe* source : sources) rig.write(*source);
    rig.start();
  } else {
    rig.start();
    for (int i = 0; i < c.blockers; ++i) {
      rig.write(*sources[static_cast<std::size_t>(i)]);
      ASSERT_TRUE(rig.wait([&] { return count_holding() == i + 1; })) << "blocker " << i;
    }
    rig.write(*sources.back());
  }

  // The unblocked one has been served and has returned while every blocker is still held.
  ASSERT_TRUE(rig.wait([&] {
    int returned = 0;
    for (const Probe* source : sources) returned += source->record.returned;
    return count_holding() == c.blockers && returned == 1;
  }));
  rig.read([&] {
    std::vector<std::thread::id> blocked_threads;
    std::optional<Call> free_call;
    for (const Probe* source : sources) {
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

  for (Probe* source : sources) rig.release(*source);
  ASSERT_TRUE(rig.wait([&] {
    int returned = 0;
    for (const Probe* source : sources) returned += source->record.returned;
    return returned == c.blockers + 1;
  }));
  EXPECT_EQ(rig.lending().lent(), 0u);
  EXPECT_EQ(rig.lending().watchers(), expected_watchers(c.loops, 0));
  rig.stop();
  EXPECT_LE(sampler.most(), LoopLending::max_watchers);
}

INSTANTIATE_TEST_SUITE_P(
    ConcurrencyEventLoop, ConcurrencyEventLoopLent,
    testing::Values(LentLoopCase{"AnotherSourceOfTheBlockedLoop", 2, 0, 1, false},
                    LentLoopCase{"TheRestOfTheBlockedBatch", 2, 0, 1, true},
                    LentLoopCase{"AVisitorBlocksMidBatch", 3, 0, 2, true},
                    LentLoopCase{"AVisitorBlocksThenMoreArrive", 3, 0, 2, false},
                    // Beyond the kernel's cap on nested wake-up paths: the blocked loop watches (it
                    // hands its watch on), or it is one of those that do not.
                    LentLoopCase{"ManyLoopsAWatcherBlocks", 120, 0, 1, false},
                    LentLoopCase{"ManyLoopsALoopThatDoesNotWatchBlocks", 120, 119, 1, false}),
    name_of_case);

// Events for a source that arrive while the thread serving it is blocked wait for that thread:
// served to it once after it returns, or taken by it with take_missed(), and then not served.
// The parameter: whether the handler takes them itself.
class ConcurrencyEventLoopMissed : public testing::TestWithParam<bool> {};

std::string name_of_way(const testing::TestParamInfo<bool>& info) {
  return info.param ? "TakenByTheHandler" : "ServedAfterItReturns";
}

TEST_P(ConcurrencyEventLoopMissed, EventsOfTheBlockedSourceWaitForItsThread) {
  const bool take_missed = GetParam();
  Rig rig(2);
  Probe& blocked = rig.add(0, steps({{.hold = Hold::blocked, .take_missed = take_missed}}));
  Probe& marker = rig.add(0);
  rig.start();
  rig.write(blocked);
  ASSERT_TRUE(rig.wait([&] { return blocked.record.holding == 1; }));
  rig.write(blocked);
  // The marker became ready after the blocked source: once a visitor has served it, the
  // blocked source's event has been fetched too.
  rig.write(marker);
  ASSERT_TRUE(rig.wait([&] { return marker.record.returned == 1; }));
  EXPECT_EQ(rig.read([&] { return marker.record.inputs().at(0).thread; }), rig.thread(1));

  rig.release(blocked);
  const int expected_inputs = take_missed ? 1 : 2;
  ASSERT_TRUE(rig.wait([&] { return blocked.record.returned >= expected_inputs; }));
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

INSTANTIATE_TEST_SUITE_P(ConcurrencyEventLoop, ConcurrencyEventLoopMissed, testing::Bool(),
                         name_of_way);

// A source that a visitor serves, and that closes, while its loop's worker is blocked: its
// descriptor is closed and it is freed once.
TEST(ConcurrencyEventLoopClose, ASourceClosedWhileItsLoopIsLentIsFreedOnce) {
  std::atomic<int> freed{0};
  {
    Rig rig(2);
    Probe& blocked = rig.add(0, steps({{.hold = Hold::blocked}}));
    Probe& closing = rig.add(0, steps({{.verdict = Verdict::close()}}), &freed);
    const int peer = rig.peer(closing);
    rig.start();
    rig.write(blocked);
    ASSERT_TRUE(rig.wait([&] { return blocked.record.holding == 1; }));
    rig.write(closing);
    ASSERT_TRUE(rig.wait([&] { return closing.record.returned == 1; }));
    EXPECT_EQ(rig.read([&] { return closing.record.inputs().at(0).thread; }), rig.thread(1));

    rig.release(blocked);
    ASSERT_TRUE(rig.wait([&] { return freed.load() == 1; })) << "never freed";
    char byte;
    EXPECT_EQ(::recv(peer, &byte, 1, MSG_DONTWAIT), 0) << "its descriptor is still open";
  }
  EXPECT_EQ(freed.load(), 1);
}

// A source whose thread blocked while serving it stays on its loop when it asks to move; once
// served without blocking, it moves.
TEST(ConcurrencyEventLoopMove, AMoveIsRefusedWhileTheSourceIsClaimed) {
  Rig rig(2);
  Probe& source =
      rig.add(0, steps({{.hold = Hold::blocked, .verdict = Verdict::move_to(rig.loop(1))},
                        {.verdict = Verdict::move_to(rig.loop(1))}}));
  rig.start();
  rig.write(source);
  ASSERT_TRUE(rig.wait([&] { return source.record.holding == 1; }));
  rig.release(source);
  ASSERT_TRUE(rig.wait([&] { return source.record.returned == 1; }));

  // It is told, so that it can undo what it did in view of the move.
  ASSERT_TRUE(rig.wait([&] { return source.record.refused_moves.size() == 1; }));
  EXPECT_EQ(rig.read([&] { return source.record.refused_moves[0]; }), &rig.loop(0));

  rig.write(source);
  ASSERT_TRUE(rig.wait([&] { return source.record.returned == 2; }))
      << "a source whose move was refused is never served again";
  rig.write(source);
  ASSERT_TRUE(rig.wait([&] { return source.record.returned == 3; }));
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
  Rig rig(2);
  Probe& source =
      rig.add(0, steps({{.hold = Hold::busy, .verdict = Verdict::move_to(rig.loop(1))}}));
  rig.start();
  for (int round = 0; round < 50; ++round) {
    const int before = rig.read([&] { return source.record.returned; });
    rig.write(source);
    if (round == 0) {
      ASSERT_TRUE(rig.wait([&] { return source.record.holding == 1; }));
      rig.write(source);  // arrives while it is held, before it moves
      rig.release(source);
    }
    ASSERT_TRUE(rig.wait([&] { return source.record.returned > before; }))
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
  Rig rig(3);
  Probe& first_blocked = rig.add(0, steps({{.hold = Hold::blocked}}));
  Probe& visited = rig.add(0, steps({{.hold = Hold::blocked}}));
  Probe& keeps_1_busy = rig.add(1, steps({{.hold = Hold::busy}}));
  Probe& behind_notice = rig.add(1);
  Probe& keeps_2_busy = rig.add(2, steps({{.hold = Hold::busy}}));
  rig.start();
  // Every source has had the event of its registration (writable): nothing else is pending.
  ASSERT_TRUE(rig.wait([&] {
    for (const Probe* probe :
         {&first_blocked, &visited, &keeps_1_busy, &behind_notice, &keeps_2_busy}) {
      if (probe->record.calls.empty()) return false;
    }
    return true;
  }));

  rig.write(keeps_1_busy);
  rig.write(keeps_2_busy);
  rig.write(first_blocked);
  ASSERT_TRUE(rig.wait([&] {
    return keeps_1_busy.record.holding == 1 && keeps_2_busy.record.holding == 1 &&
           first_blocked.record.holding == 1;
  }));
  // Loop 1's next batch: the notice of lent loop 0, then its own source.
  rig.write(visited);
  rig.write(behind_notice);
  rig.release(keeps_1_busy);
  ASSERT_TRUE(rig.wait([&] { return visited.record.holding == 1; }));
  EXPECT_EQ(rig.read([&] { return visited.record.inputs().at(0).thread; }), rig.thread(1));
  EXPECT_EQ(rig.read([&] { return behind_notice.record.returned; }), 0);

  rig.release(keeps_2_busy);
  ASSERT_TRUE(rig.wait([&] { return behind_notice.record.returned == 1; }));
  const Call served = rig.read([&] { return behind_notice.record.inputs().at(0); });
  EXPECT_EQ(served.thread, rig.thread(2));
  EXPECT_EQ(served.loop, &rig.loop(1));
  EXPECT_EQ(rig.read([&] { return visited.record.holding + first_blocked.record.holding; }), 2);
}

}  // namespace
}  // namespace kestrel

// Event loops under test, each run by a thread of its own and sharing one lending, with sources
// that follow a script: what each call with input does (return at once, stay busy, block in a
// blocking section until released) and what it asks of its loop. Every source is one end of a
// socket pair; the test writes a byte to the other end to make it readable. Every wait has a
// bound, so that a broken loop fails the test instead of hanging it.
#pragma once

#include <sys/epoll.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

#include "runtime/event_loop.hpp"
#include "runtime/event_source.hpp"
#include "runtime/loop_lending.hpp"

namespace kestrel::testing {

using namespace std::chrono_literals;

// How long a test waits for something to happen.
constexpr std::chrono::milliseconds wait_bound = 5s;
// How long a held source waits to be released: longer than any wait of a test, so that a test
// that fails part-way still ends.
constexpr std::chrono::milliseconds hold_bound = 2 * wait_bound;

// What a source does while it serves its input.
enum class Hold {
  none,
  busy,     // waits to be released without entering a blocking section (a long computation)
  blocked,  // enters a blocking section (its loop is lent), then waits to be released
};

// What a source does on one call that brings input.
struct Step {
  Hold hold = Hold::none;
  bool take_missed = false;  // takes the events missed while it was held, once released
  Verdict verdict = Verdict::stay();
};

// The steps of a source's calls with input, by their index (from 0). It runs with the rig's
// lock held, so it may read and change what the test guards with that lock.
using Script = std::function<Step(int input)>;

// The listed steps, then calls that return at once.
Script steps(std::vector<Step> list);
// The same step on every call.
Script always(Step step);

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
class ScriptedSource final : public EventSource {
 public:
  // Guarded by the monitor's lock.
  struct Record {
    std::vector<Call> calls;
    int holding = 0;   // calls now held
    int returned = 0;  // calls with input that have returned
    int releases = 0;  // releases granted and not yet used
    std::optional<EventLoop::Missed> missed;
    std::vector<EventLoop*> refused_moves;  // the loop it stayed on, for each move refused

    std::vector<Call> inputs() const;
    // Calls with input so far, counted as they begin.
    int served() const;
  };

  // `freed`, if given, counts the source's destruction.
  ScriptedSource(Monitor& monitor, Script script, int* freed);
  ~ScriptedSource() override;

  Verdict on_events(std::uint32_t events) noexcept override;
  void move_refused(EventLoop& here) noexcept override;

  Record record;

 private:
  friend class LoopRig;
  void hold(Hold how);

  Monitor& monitor_;
  Script script_;
  int* freed_;
  int inputs_ = 0;  // guarded by the monitor's lock
};

// Loops sharing one lending, each run on a thread of its own once started, and the sources on
// them.
class LoopRig {
 public:
  explicit LoopRig(std::size_t loop_count, std::size_t watcher_cap = LoopLending::max_watchers);
  ~LoopRig();
  LoopRig(const LoopRig&) = delete;
  LoopRig& operator=(const LoopRig&) = delete;

  // A source on loop `index`. With `freed` (guarded by the rig's lock), the source belongs to
  // the loop, which frees it when the source says close; otherwise to the rig.
  ScriptedSource& add(std::size_t index, Script script = steps({}), int* freed = nullptr);
  // Follows `script` from its next call with input on, counting inputs from 0 again.
  void set_script(ScriptedSource& source, Script script);

  // Makes the source readable: one byte from its peer.
  void write(const ScriptedSource& source);
  // The test's end of the source's socket pair.
  int peer(const ScriptedSource& source) const;

  // Runs every loop on a thread of its own.
  void start();
  // Releases every hold, stops the loops and waits for their threads.
  void stop();

  // Lets one held call of `source`, present or to come, return.
  void release(ScriptedSource& source);

  // Waits, within `bound`, until `condition` holds. It runs with the rig's lock held, at once,
  // whenever a source records something, and at least every millisecond (for what no source
  // records: the lending's counts, what a test arranged outside the rig).
  template <typename Condition>
  [[nodiscard]] bool eventually(Condition condition, std::chrono::milliseconds bound = wait_bound) {
    const auto deadline = std::chrono::steady_clock::now() + bound;
    std::unique_lock hold(monitor_.lock);
    while (!condition()) {
      if (std::chrono::steady_clock::now() >= deadline) return false;
      monitor_.changed.wait_for(hold, 1ms);
    }
    return true;
  }

  // Runs `look` with the rig's lock held.
  template <typename Look>
  auto read(Look look) {
    std::lock_guard hold(monitor_.lock);
    return look();
  }

  std::size_t loop_count() const { return loops_.size(); }
  EventLoop& loop(std::size_t index) { return *loops_[index]; }
  std::thread::id thread(std::size_t index) const { return threads_[index].get_id(); }
  LoopLending& lending() { return lending_; }

 private:
  Monitor monitor_;
  std::vector<std::unique_ptr<ScriptedSource>> owned_;
  std::vector<std::pair<const ScriptedSource*, int>> peers_;
  std::vector<int> descriptors_;
  LoopLending lending_;
  std::vector<std::unique_ptr<EventLoop>> loops_;
  std::vector<std::thread> threads_;
};

}  // namespace kestrel::testing

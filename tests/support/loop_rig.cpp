/*
 * Runs event loops on threads and feeds them sources that act out a script, with one monitor
 * guarding what the test and the sources share. A write to a peer makes a loop call on_events,
 * which records the call, takes its step from the script, holds if told to, and then records its
 * return. Each change notifies the condition variable on which eventually() and held calls wait.
 */
#include "loop_rig.hpp"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <iterator>

#include "runtime/blocking_section.hpp"

namespace kestrel::testing {

Script steps(std::vector<Step> list) {
  return [list = std::move(list)](int input) {
    return static_cast<std::size_t>(input) < list.size() ? list[static_cast<std::size_t>(input)]
                                                         : Step{};
  };
}

Script always(Step step) {
  return [step](int) { return step; };
}

std::vector<Call> ScriptedSource::Record::inputs() const {
  std::vector<Call> with_input;
  std::copy_if(calls.begin(), calls.end(), std::back_inserter(with_input),
               [](const Call& call) { return (call.events & EPOLLIN) != 0; });
  return with_input;
}

int ScriptedSource::Record::served() const {
  return static_cast<int>(std::count_if(
      calls.begin(), calls.end(), [](const Call& call) { return (call.events & EPOLLIN) != 0; }));
}

ScriptedSource::ScriptedSource(Monitor& monitor, Script script, int* freed)
    : monitor_(monitor), script_(std::move(script)), freed_(freed) {}

ScriptedSource::~ScriptedSource() {
  if (!freed_) return;
  std::lock_guard guard(monitor_.lock);
  ++*freed_;
  monitor_.changed.notify_all();
}

Verdict ScriptedSource::on_events(std::uint32_t events) noexcept {
  // Reads only when told of input: the events of a batch are those of the time it was fetched,
  // so a call that reports none may come after the input arrived, and the input's own event
  // follows it.
  if (events & EPOLLIN) {
    // Empties the socket, so several bytes written before a call count as one input.
    char bytes[64];
    while (::recv(descriptor(), bytes, sizeof bytes, MSG_DONTWAIT) > 0) {
    }
  }
  Step step;
  {
    std::lock_guard guard(monitor_.lock);
    // The script runs under the lock, so set_script can swap it and restart its count between two
    // calls, not during one.
    if (events & EPOLLIN) step = script_(inputs_++);
    record.calls.push_back(
        {std::this_thread::get_id(), events, EventLoop::serving_loop(), step.hold});
    monitor_.changed.notify_all();
  }
  if (!(events & EPOLLIN)) return Verdict::stay();
  if (step.hold != Hold::none) hold(step.hold);
  // Taken after the hold and before the lock: what was missed while held belongs to this call, and
  // the loop is not called with the monitor locked.
  const std::optional<EventLoop::Missed> missed =
      step.take_missed ? std::optional(EventLoop::take_missed()) : std::nullopt;
  std::lock_guard guard(monitor_.lock);
  if (missed) record.missed = missed;
  ++record.returned;
  monitor_.changed.notify_all();
  return step.verdict;
}

void ScriptedSource::move_refused(EventLoop& here) noexcept {
  std::lock_guard guard(monitor_.lock);
  record.refused_moves.push_back(&here);
  monitor_.changed.notify_all();
}

// Releases are counted, so one granted before the hold begins is not lost: the predicate sees it
// at once. Once `open` is set, a hold leaves the count untouched.
void ScriptedSource::hold(Hold how) {
  BlockingSection section;
  if (how == Hold::blocked) section.enter();
  // Let go of the monitor before the section ends: taking the loop back may wait for a visitor
  // that is recording a call.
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

LoopRig::LoopRig(std::size_t loop_count, std::size_t watcher_cap) : lending_(watcher_cap) {
  for (std::size_t i = 0; i < loop_count; ++i) {
    loops_.push_back(std::make_unique<EventLoop>(&lending_));
  }
}

LoopRig::~LoopRig() {
  stop();
  // The loops go before the descriptors and the rig's own sources, so no loop outlives what it was
  // given. stop() may have run already: with threads_ empty it joins nothing.
  loops_.clear();
  for (const int fd : descriptors_) ::close(fd);
}

ScriptedSource& LoopRig::add(std::size_t index, Script script, int* freed) {
  int ends[2];
  EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, ends), 0);
  auto source = std::make_unique<ScriptedSource>(monitor_, std::move(script), freed);
  ScriptedSource& added = *source;
  peers_.emplace_back(&added, ends[1]);
  descriptors_.push_back(ends[1]);
  if (freed) {
    // From here the loop alone owns the source, so the rig keeps neither it nor its descriptor;
    // the peer's end stays with the rig in both cases.
    source.release();
  } else {
    descriptors_.push_back(ends[0]);
    owned_.push_back(std::move(source));
  }
  EXPECT_EQ(loops_[index]->add(ends[0], added), 0);
  return added;
}

void LoopRig::set_script(ScriptedSource& source, Script script) {
  std::lock_guard hold(monitor_.lock);
  source.script_ = std::move(script);
  source.inputs_ = 0;
}

void LoopRig::write(const ScriptedSource& source) {
  EXPECT_EQ(::send(peer(source), "x", 1, MSG_NOSIGNAL), 1);
}

int LoopRig::peer(const ScriptedSource& source) const {
  for (const auto& [owner, fd] : peers_) {
    if (owner == &source) return fd;
  }
  return -1;
}

void LoopRig::start() {
  for (auto& loop : loops_) threads_.emplace_back([&loop = *loop] { loop.run(); });
}

void LoopRig::stop() {
  {
    // Holds are opened before the joins. Otherwise a held call would keep its thread until
    // hold_bound, 10 s, and count in ran_out.
    std::lock_guard hold(monitor_.lock);
    monitor_.open = true;
    monitor_.changed.notify_all();
  }
  for (auto& loop : loops_) loop->stop();
  for (auto& thread : threads_) thread.join();
  threads_.clear();
  EXPECT_EQ(monitor_.ran_out, 0) << "a held source was never released";
}

void LoopRig::release(ScriptedSource& source) {
  std::lock_guard hold(monitor_.lock);
  ++source.record.releases;
  monitor_.changed.notify_all();
}

}  // namespace kestrel::testing

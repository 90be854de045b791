// A stretch of code in which the current thread may block outside its event loop (a print
// waiting for standard output or for its lock). A worker entering one lends its loop to the
// other workers, so that no connection waits on this thread; it takes the loop back on leaving.
#pragma once

#include "runtime/event_loop.hpp"

namespace kestrel {

class BlockingSection {
 public:
  BlockingSection() = default;
  BlockingSection(const BlockingSection&) = delete;
  BlockingSection& operator=(const BlockingSection&) = delete;
  ~BlockingSection() {
    if (entered_) EventLoop::take_back_after_blocking();
  }

  // Called once it is known that the thread is about to block; later calls do nothing.
  void enter() noexcept {
    if (entered_) return;
    entered_ = true;
    EventLoop::lend_while_blocked();
  }
  bool entered() const { return entered_; }

 private:
  bool entered_ = false;
};

// Takes a lock that is held for about one write (ShortHoldLock). A thread that finds it still
// held after the short spin has to sleep for it, since the holder's write is blocked: it lends
// its loop first.
template <typename Lock>
void lock_lending_loop(Lock& lock, BlockingSection& blocking) {
  if (lock.try_lock_briefly()) return;
  blocking.enter();
  lock.lock_sleeping();
}

}  // namespace kestrel

// Where the loops of blocked workers are lent to the other workers.
//
// One epoll set of its own holds the epoll set of every loop whose worker is blocked (a print
// waiting for standard output), each armed for one notice at a time. Every worker's own set
// watches this one, so a lent loop with events ready wakes a worker, which borrows it for one
// batch and offers it again. While no worker is blocked the set is empty and costs nothing.
// A loop's set and this one never hold each other at the same time: a loop stops watching this
// set while it is lent.
#pragma once

namespace kestrel {

class EventLoop;

class LoopLending {
 public:
  // Throws std::system_error when the epoll set cannot be made.
  LoopLending();
  ~LoopLending();
  LoopLending(const LoopLending&) = delete;
  LoopLending& operator=(const LoopLending&) = delete;

  // Makes `loop` watch for lent loops. Returns 0 or the errno of the failure.
  int watch_from(EventLoop& loop) noexcept;

  // Lends `loop`, whose worker is about to block.
  void lend(EventLoop& loop) noexcept;
  // Takes it back once its worker is back.
  void take_back(EventLoop& loop) noexcept;
  // Offers a borrowed loop again, once one batch of it has been served.
  void offer_again(EventLoop& loop) noexcept;
  // A lent loop with events ready, now offered to the caller alone; nothing if there is none.
  EventLoop* next_ready() noexcept;

 private:
  int epoll_fd_ = -1;
};

}  // namespace kestrel

// Where the loops of blocked workers are lent to the other workers.
//
// One epoll set of its own holds the epoll set of every loop whose worker is blocked (a print
// waiting for standard output), each armed for one notice at a time. The sets of up to
// `max_watchers` loops watch this one, so a lent loop with events ready wakes a worker, which
// borrows it for one batch and offers it again. While no worker is blocked the set is empty and
// costs nothing.
//
// The kernel allows at most 100 wake-up paths two sets deep from one descriptor (a socket in a
// lent loop, that loop in this set, this set in the watching loops): beyond that, lending a
// loop or registering a socket in a lent loop fails. So only some loops watch; a watcher that
// is lent hands its watch to a loop that neither watches nor is lent, and a loop taken back
// watches again while there are fewer watchers than the cap.
//
// A loop's set and this one never hold each other at the same time: a loop stops watching this
// set while it is lent.
//
// The lending knows a loop only by its address, which it hands back (next_ready), and its epoll
// set; whether a loop watches and whether it is lent is the lending's own state. A loop that
// has events of a fetched batch still to serve, which its set no longer reports, makes its set
// report itself ready before it is lent or offered again, so that the notice comes even if
// nothing new arrives.
#pragma once

#include <cstddef>
#include <mutex>
#include <vector>

namespace kestrel {

class EventLoop;

class LoopLending {
 public:
  // Below the kernel's 100 paths, with room for the lent loop itself.
  static constexpr std::size_t max_watchers = 64;

  // Throws std::system_error when the epoll set cannot be made. `watcher_cap` above the
  // kernel's cap makes lending fail with many loops (tests use it to see that failure).
  explicit LoopLending(std::size_t watcher_cap = max_watchers);
  ~LoopLending();
  LoopLending(const LoopLending&) = delete;
  LoopLending& operator=(const LoopLending&) = delete;

  // Makes `loop`, whose epoll set is `set`, one of the loops that can be lent and borrow,
  // watching for lent loops while there are fewer watchers than the cap. Returns 0 or the errno
  // of the failure.
  int join(EventLoop& loop, int set) noexcept;

  // Lends `loop`, whose worker is about to block. Returns whether it is lent: if the kernel
  // refuses, it is not, and its events wait for its worker to come back.
  bool lend(EventLoop& loop) noexcept;
  // Takes it back once its worker is back.
  void take_back(EventLoop& loop) noexcept;
  // Offers a borrowed loop again, once one batch of it has been served. Returns whether it is
  // still lent (its worker may have taken it back).
  bool offer_again(EventLoop& loop) noexcept;
  // A lent loop with events ready, now offered to the caller alone; nothing if there is none.
  EventLoop* next_ready() noexcept;

  // How many loops watch for lent loops now, and how many are lent (for tests).
  std::size_t watchers() const;
  std::size_t lent() const;

 private:
  struct Member {
    EventLoop* loop;
    int set;
    bool watching = false;  // its set holds this one
    bool lent = false;      // this set holds its set, counted as lent
  };

  // With the lock held.
  Member& member(const EventLoop& loop) noexcept;
  // False, with errno set, when the kernel refuses.
  bool watch_from(Member& member) noexcept;
  void stop_watching_from(Member& member) noexcept;
  // Makes loops that neither watch nor are lent watch, up to the cap.
  void recruit_watchers() noexcept;

  int epoll_fd_ = -1;
  mutable std::mutex lock_;
  std::vector<Member> members_;
  std::size_t watcher_cap_;
  std::size_t watchers_ = 0;
  std::size_t lent_ = 0;
};

}  // namespace kestrel

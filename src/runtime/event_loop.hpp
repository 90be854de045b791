// One epoll set and the sources registered with it, run by one worker thread.
//
// Every source is registered once, edge-triggered, for input, output and the peer's shutdown,
// and is never re-armed: its events are served straight from the batch that epoll_wait
// returned. A loop is run by one thread at a time. When its worker blocks (a print waiting for
// standard output), the loop is lent to the other workers until the worker comes back
// (LoopLending).
#pragma once

#include <sys/epoll.h>

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <mutex>

#include "runtime/event_source.hpp"

namespace kestrel {

class LoopLending;

class EventLoop {
 public:
  // Builds the epoll set; `lending` is where the loop is offered while its worker is blocked
  // (none: it is never lent). Throws std::system_error when the set cannot be made.
  explicit EventLoop(LoopLending* lending = nullptr);
  ~EventLoop();
  EventLoop(const EventLoop&) = delete;
  EventLoop& operator=(const EventLoop&) = delete;

  // Registers `fd` with `source`, once, for the life of the descriptor. Safe from any thread;
  // everything written to the source before this call is visible to its first events. Returns
  // 0 or the errno of the failure.
  int add(int fd, EventSource& source) noexcept;

  // Serves the loop on the calling thread until stop() is called from any thread. Nothing
  // stops a worker's loop: it runs for the life of the process.
  void run() noexcept;
  void stop() noexcept;

  // Serves whatever is ready, without sleeping, until nothing is; returns how many events it
  // served. For a loop that no worker runs.
  std::size_t run_ready() noexcept;

  int descriptor() const { return epoll_fd_; }

  // Makes the set report itself ready (the wake eventfd): a worker waiting on it wakes, and a
  // lending set that holds it is told.
  void wake() noexcept;

  // The loop of the source that the calling thread is serving (nothing outside on_events).
  static EventLoop* serving_loop() noexcept;

  // For the source that the calling thread is serving: whether the thread has blocked while
  // serving it, and the events that arrived for it meanwhile, which are taken now (they are
  // not served to it again). A source calls it after a call that may have blocked.
  struct Missed {
    bool blocked = false;
    std::uint32_t events = 0;
  };
  static Missed take_missed() noexcept;

  // Called by the current thread before and after it blocks outside the loop (see
  // BlockingSection): the loops it holds are lent out meanwhile.
  static void lend_while_blocked() noexcept;
  static void take_back_after_blocking() noexcept;

 private:
  // Fetches the next batch of events; `timeout` as for epoll_wait.
  void fetch(int timeout) noexcept;
  // Serves the rest of the batch; returns early if the calling thread lost the loop meanwhile.
  void serve_batch() noexcept;
  void serve(EventSource* source, std::uint32_t events) noexcept;
  // Runs the source once and carries out its verdict; returns whether it is still registered.
  bool run_source(EventSource* source, std::uint32_t events) noexcept;
  // Moves the source to `target`; returns whether it left this loop. Refused while the source
  // is claimed, or when `target` does not take the descriptor: the source then stays here.
  bool move(EventSource& source, EventLoop& target) noexcept;
  // Closes the source's descriptor and frees the source once no event for it can still be on
  // its way.
  void close_source(EventSource& source) noexcept;
  // Whether events fetched in the batch are still to be served.
  bool batch_pending() const { return batch_next_ < batch_size_; }
  // Before the loop is lent or offered again: events of a fetched batch that are still to be
  // served, which the set no longer reports, are announced by making the set report itself
  // ready, so that a worker is woken to serve them.
  void announce_pending_batch() noexcept {
    if (batch_pending()) wake();
  }
  // A worker whose loop is ready to be lent to it: runs one batch of that loop.
  void visit_lent_loop() noexcept;
  void free_retired() noexcept;

  int epoll_fd_ = -1;
  // An eventfd in the set, written to make the set report itself ready: when the loop is lent
  // with events of a fetched batch still to serve, which the set itself no longer reports, so
  // that a worker is woken to serve them; and by stop().
  int wake_fd_ = -1;
  LoopLending* lending_;
  std::mutex runner_;            // held by the thread that runs the loop
  bool worker_blocked_ = false;  // guarded by runner_: the loop is lent out
  std::array<epoll_event, 64> batch_{};
  int batch_size_ = 0;
  int batch_next_ = 0;
  std::atomic<EventSource*> retired_{nullptr};
  std::atomic<bool> stopping_{false};
};

}  // namespace kestrel

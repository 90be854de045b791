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
#include <mutex>

#include "runtime/event_source.hpp"

namespace kestrel {

class CpuPlacement;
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

  enum class Move : unsigned char { moved, stayed, lost };

  // Moves the source now being served on this thread, whose descriptor is `fd`, to `target`:
  // its later events are served there. Called from the source's own on_events, between two
  // of its requests; after `moved`, the caller returns without touching the source again (the
  // other loop may already be serving it). `stayed`: nothing changed (the source is not the
  // one this thread serves freely, or the other set refused it and this one took it back).
  // `lost`: neither set holds the descriptor any more; the source must close.
  Move move(int fd, EventSource& source, EventLoop& target) noexcept;

  // Where connections go by the CPU of their packets; none when the workers are not pinned.
  const CpuPlacement* placement() const { return placement_; }
  void set_placement(const CpuPlacement* placement) { placement_ = placement; }

  // Takes over a source whose descriptor has been closed: it is deleted once no event for it
  // can still be on its way. Safe from any thread.
  void retire(EventSource* source) noexcept;

  // The worker's loop, on the calling thread, for ever.
  [[noreturn]] void run() noexcept;

  // Serves whatever is ready, without sleeping, until nothing is; returns how many events it
  // served. For a loop that no worker runs.
  std::size_t run_ready() noexcept;

  int descriptor() const { return epoll_fd_; }

  // Called by the current thread before and after it blocks outside the loop (see
  // BlockingSection): the loops it holds are lent out meanwhile.
  static void lend_while_blocked() noexcept;
  static void take_back_after_blocking() noexcept;

 private:
  friend class LoopLending;

  // Fetches the next batch of events; `timeout` as for epoll_wait.
  void fetch(int timeout) noexcept;
  // Serves the rest of the batch; returns early if the calling thread lost the loop meanwhile.
  void serve_batch() noexcept;
  void serve(EventSource* source, std::uint32_t events) noexcept;
  // A worker whose loop is ready to be lent to it: runs one batch of that loop.
  void visit_lent_loop() noexcept;
  void free_retired() noexcept;

  int epoll_fd_ = -1;
  LoopLending* lending_;
  const CpuPlacement* placement_ = nullptr;
  std::mutex runner_;            // held by the thread that runs the loop
  bool worker_blocked_ = false;  // guarded by runner_: the loop is lent out
  std::array<epoll_event, 64> batch_{};
  int batch_size_ = 0;
  int batch_next_ = 0;
  std::atomic<EventSource*> retired_{nullptr};
};

}  // namespace kestrel

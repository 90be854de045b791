// The task scheduler's workers: a fixed set of named threads, each running an event loop of its
// own, and the lending of a blocked worker's loop to the others.
#pragma once

#include <cstddef>
#include <memory>
#include <thread>
#include <vector>

#include "runtime/cpu_placement.hpp"
#include "runtime/event_loop.hpp"
#include "runtime/loop_lending.hpp"

namespace kestrel {

class WorkerPool {
 public:
  // Builds every worker's epoll set. Ends the process with the fatal-error report when that
  // fails, or when the count is beyond the threads the system lets the process create.
  explicit WorkerPool(std::size_t worker_count);
  // Starts the worker threads. Ends the process with the fatal-error report when one cannot be
  // created. With one worker for each CPU the process may run on, worker i is pinned to the
  // i-th of those CPUs and connections are placed by the CPU of their packets (CpuPlacement);
  // with any other count, or when a worker cannot be pinned, nothing is pinned.
  void start();

  std::size_t size() const { return loops_.size(); }
  EventLoop& loop(std::size_t index) { return *loops_[index]; }
  // Whether connections are placed by the CPU of their packets.
  bool placed() const { return placement_ != nullptr; }

  // The loop for a newly accepted socket: as the placement seats it by the CPU that processed
  // its handshake (`seat` filled), or else the next worker in turn. Called by the accept loop
  // only.
  EventLoop& loop_for_new_connection(int fd, CpuPlacement::Seat& seat) noexcept;

 private:
  std::size_t worker_count_;
  std::unique_ptr<LoopLending> lending_;
  std::vector<std::unique_ptr<EventLoop>> loops_;
  std::vector<std::thread> threads_;
  std::unique_ptr<CpuPlacement> placement_;
  std::size_t next_in_turn_ = 0;
};

// How many threads this process may still create, as far as the system's limits say (the
// kernel's thread and mapping limits, RLIMIT_NPROC); nothing when they cannot be read.
std::size_t creatable_thread_limit();

}  // namespace kestrel

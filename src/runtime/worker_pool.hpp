// The task scheduler's workers: a fixed set of named threads, each running an event loop of its
// own, and the lending of a blocked worker's loop to the others.
#pragma once

#include <cstddef>
#include <memory>
#include <thread>
#include <vector>

#include "runtime/event_loop.hpp"
#include "runtime/loop_lending.hpp"

namespace kestrel {

class WorkerPool {
 public:
  // Builds every worker's epoll set. Ends the process with the fatal-error report when that
  // fails, or when the count is beyond the threads the system lets the process create.
  explicit WorkerPool(std::size_t worker_count);
  // Starts the worker threads. Ends the process with the fatal-error report when one cannot be
  // created.
  void start();

  std::size_t size() const { return loops_.size(); }
  EventLoop& loop(std::size_t index) { return *loops_[index]; }

 private:
  std::size_t worker_count_;
  std::unique_ptr<LoopLending> lending_;
  std::vector<std::unique_ptr<EventLoop>> loops_;
  std::vector<std::thread> threads_;
};

// How many threads this process may still create, as far as the system's limits say (the
// kernel's thread and mapping limits, RLIMIT_NPROC); nothing when they cannot be read.
std::size_t creatable_thread_limit();

}  // namespace kestrel

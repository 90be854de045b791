// The task scheduler's workers: a fixed set of named threads running one shared context.
#pragma once

#include <asio/io_context.hpp>
#include <cstddef>
#include <memory>
#include <thread>
#include <vector>

namespace kestrel {

class WorkerPool {
 public:
  // Builds the context with its readiness driver and timers. Ends the process with the
  // fatal-error report when that fails.
  explicit WorkerPool(std::size_t worker_count);
  // Starts the worker threads. Ends the process with the fatal-error report when one cannot be
  // created.
  void start();

  asio::io_context& context() { return *context_; }

 private:
  std::size_t worker_count_;
  std::unique_ptr<asio::io_context> context_;
  std::vector<std::thread> threads_;
};

// The scheduler's concurrency hint for a worker count: the count itself, saturated so that a
// huge count never wraps into a special hint value.
int concurrency_hint(std::size_t worker_count);

// Builds a context's readiness driver and timer queue now rather than on first use, so that a
// lack of descriptors or memory shows at start-up. Throws std::system_error when it fails.
void build_readiness_driver(asio::io_context& context);

// How many threads this process may still create, as far as the system's limits say (the
// kernel's thread and mapping limits, RLIMIT_NPROC); nothing when they cannot be read.
std::size_t creatable_thread_limit();

}  // namespace kestrel

// The task scheduler's workers: a fixed set of named threads running one shared context.
#pragma once

#include <asio/io_context.hpp>
#include <cstddef>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace kestrel {

class WorkerPool {
 public:
  // Builds the context (its readiness driver and timers). Ends the process with the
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

}  // namespace kestrel

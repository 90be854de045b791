#include "runtime/worker_pool.hpp"

#include <asio/executor_work_guard.hpp>
#include <system_error>

#include "runtime/fatal_error.hpp"
#include "runtime/thread_name.hpp"

namespace kestrel {

WorkerPool::WorkerPool(std::size_t worker_count) : worker_count_(worker_count) {
  try {
    context_ = std::make_unique<asio::io_context>(static_cast<int>(worker_count));
  } catch (const std::system_error& error) {
    exit_with_fatal_error("Failed building the Runtime: " +
                          describe_os_error_with_kind(error.code().value()));
  }
}

void WorkerPool::start() {
  threads_.reserve(worker_count_);
  for (std::size_t i = 0; i < worker_count_; ++i) {
    try {
      threads_.emplace_back([context = context_.get()] {
        auto work = asio::make_work_guard(*context);
        for (;;) {
          context->run();  // returns only if every piece of work ended; keep serving
          context->restart();
        }
      });
      // Named from here, so that every worker carries its name before start-up goes on.
      set_thread_name(threads_.back().native_handle(), worker_thread_name);
    } catch (const std::system_error& error) {
      exit_with_fatal_error("OS can't spawn worker thread: " +
                            describe_os_error_with_kind(error.code().value()));
    }
  }
}

}  // namespace kestrel

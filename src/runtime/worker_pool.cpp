#include "runtime/worker_pool.hpp"

#include <sys/resource.h>
#include <unistd.h>

#include <asio/executor_work_guard.hpp>
#include <asio/steady_timer.hpp>
#include <cerrno>
#include <climits>
#include <exception>
#include <fstream>
#include <new>
#include <string>
#include <system_error>

#include "runtime/fatal_error.hpp"
#include "runtime/thread_name.hpp"

namespace kestrel {
namespace {

// A worker serves for the life of the process. A failure that escapes a handler ends at most
// the connection that handler belonged to (its state is released as the exception unwinds): it
// is reported, and the worker goes back to the shared context.
void run_worker(asio::io_context& context) {
  auto work = asio::make_work_guard(context);
  for (;;) {
    try {
      context.run();  // with the work guard, returns only by an exception
    } catch (...) {
      report_task_failure(std::current_exception());
    }
  }
}

std::size_t read_number(const char* path) {
  std::ifstream file(path);
  std::size_t value = 0;
  if (!(file >> value)) return SIZE_MAX;
  return value;
}

[[noreturn]] void exit_cannot_spawn(int error_number,
                                    SourcePosition where = SourcePosition::here()) {
  exit_with_fatal_error(
      "OS can't spawn worker thread: " + describe_os_error_with_kind(error_number), where);
}

}  // namespace

int concurrency_hint(std::size_t worker_count) {
  return worker_count > static_cast<std::size_t>(INT_MAX) ? INT_MAX
                                                          : static_cast<int>(worker_count);
}

void build_readiness_driver(asio::io_context& context) {
  // A timer needs the context's reactor (epoll, wake-up and timer descriptors) and its timer
  // queue; constructing one creates both.
  asio::steady_timer timer(context);
}

std::size_t creatable_thread_limit() {
  std::size_t limit = read_number("/proc/sys/kernel/threads-max");
  // Every thread's stack takes two mappings (the stack and its guard page).
  std::size_t maps = read_number("/proc/sys/vm/max_map_count");
  if (maps != SIZE_MAX) limit = std::min(limit, maps / 2);
  rlimit processes{};
  if (::getrlimit(RLIMIT_NPROC, &processes) == 0 && processes.rlim_cur != RLIM_INFINITY &&
      ::geteuid() != 0) {
    limit = std::min<std::size_t>(limit, processes.rlim_cur);
  }
  return limit;
}

WorkerPool::WorkerPool(std::size_t worker_count) : worker_count_(worker_count) {
  try {
    context_ = std::make_unique<asio::io_context>(concurrency_hint(worker_count));
    build_readiness_driver(*context_);
  } catch (const std::system_error& error) {
    exit_with_fatal_error("Failed building the Runtime: " +
                          describe_os_error_with_kind(error.code().value()));
  } catch (const std::bad_alloc&) {
    exit_with_fatal_error("Failed building the Runtime: " + describe_os_error_with_kind(ENOMEM));
  }
}

void WorkerPool::start() {
  // A count beyond what the system lets this process create would fail part-way, after
  // starting thousands of threads: refuse it before starting any.
  if (worker_count_ > creatable_thread_limit()) exit_cannot_spawn(EAGAIN);
  for (std::size_t i = 0; i < worker_count_; ++i) {
    try {
      threads_.emplace_back(run_worker, std::ref(*context_));
      // Named from here, so that every worker carries its name before start-up goes on.
      set_thread_name(threads_.back().native_handle(), worker_thread_name);
    } catch (const std::system_error& error) {
      exit_cannot_spawn(error.code().value());
    } catch (const std::bad_alloc&) {
      exit_cannot_spawn(ENOMEM);
    } catch (const std::length_error&) {
      exit_cannot_spawn(ENOMEM);
    }
  }
}

}  // namespace kestrel

#include "runtime/worker_pool.hpp"

#include <sys/resource.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <exception>
#include <fstream>
#include <new>
#include <string>
#include <system_error>

#include "runtime/cpu_affinity.hpp"
#include "runtime/fatal_error.hpp"
#include "runtime/thread_name.hpp"

namespace kestrel {
namespace {

// A worker serves its loop for the life of the process; every source catches its own
// failures, so nothing leaves the loop.
void run_worker(EventLoop* loop) {
  record_current_thread_name(worker_thread_name);
  loop->run();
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
  // A count beyond what the system lets this process create would fail part-way, after
  // building thousands of loops and threads: refuse it before building any.
  if (worker_count_ > creatable_thread_limit()) exit_cannot_spawn(EAGAIN);
  try {
    lending_ = std::make_unique<LoopLending>();
    loops_.reserve(worker_count_);
    for (std::size_t i = 0; i < worker_count_; ++i) {
      loops_.push_back(std::make_unique<EventLoop>(lending_.get()));
    }
  } catch (const std::system_error& error) {
    exit_with_fatal_error("Failed building the Runtime: " +
                          describe_os_error_with_kind(error.code().value()));
  } catch (const std::bad_alloc&) {
    exit_with_fatal_error("Failed building the Runtime: " + describe_os_error_with_kind(ENOMEM));
  } catch (const std::length_error&) {
    exit_with_fatal_error("Failed building the Runtime: " + describe_os_error_with_kind(ENOMEM));
  }
}

#ifndef KESTREL_LOCALITY
#define KESTREL_LOCALITY 1
#endif

void WorkerPool::start() {
  // Pinned only with one worker per allowed CPU: other counts leave placement to the system.
  std::vector<int> cpus;
  if constexpr (KESTREL_LOCALITY != 0) {
    if (worker_count_ > 1) cpus = allowed_cpu_list();
    if (cpus.size() != worker_count_) cpus.clear();
  }
  bool pinned = !cpus.empty();
  for (std::size_t i = 0; i < worker_count_; ++i) {
    try {
      threads_.emplace_back(run_worker, loops_[i].get());
      // Named from here, so that every worker carries its name before start-up goes on.
      set_thread_name(threads_.back().native_handle(), worker_thread_name);
      if (pinned && pin_thread(threads_.back().native_handle(), cpus[i]) != 0) pinned = false;
    } catch (const std::system_error& error) {
      exit_cannot_spawn(error.code().value());
    } catch (const std::bad_alloc&) {
      exit_cannot_spawn(ENOMEM);
    } catch (const std::length_error&) {
      exit_cannot_spawn(ENOMEM);
    }
  }
  if (!pinned) {
    // Some workers may have been pinned before one refused: let every one run anywhere.
    if (!cpus.empty()) {
      for (auto& thread : threads_) unpin_thread(thread.native_handle(), cpus);
    }
    return;
  }
  try {
    std::vector<EventLoop*> loops;
    for (auto& loop : loops_) loops.push_back(loop.get());
    placement_ = std::make_unique<CpuPlacement>(cpus, loops);
  } catch (const std::bad_alloc&) {
    // Without the table, connections go to the workers in turn; the pinning does no harm.
    return;
  }
  CpuPlacement::install_for_workers(placement_.get());
}

EventLoop& WorkerPool::loop_for_new_connection(int fd, CpuPlacement::Seat& seat) noexcept {
  if (placement_) {
    if (EventLoop* loop = placement_->seat(incoming_cpu(fd), seat)) return *loop;
  }
  EventLoop& loop = *loops_[next_in_turn_];
  next_in_turn_ = next_in_turn_ + 1 == loops_.size() ? 0 : next_in_turn_ + 1;
  return loop;
}

}  // namespace kestrel

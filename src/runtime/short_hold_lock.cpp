#include "runtime/short_hold_lock.hpp"

#include <linux/futex.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <chrono>

namespace kestrel {
namespace {

static_assert(sizeof(std::atomic<std::uint32_t>) == sizeof(std::uint32_t) &&
                  std::atomic<std::uint32_t>::is_always_lock_free,
              "the futex calls treat the lock's state as a plain 32-bit word");

// About what a futex sleep and wake-up cost on a virtual machine, and several times the usual
// hold (one write to standard output).
constexpr auto spin_limit = std::chrono::microseconds(8);
// Pauses between two looks at the clock.
constexpr int pauses_per_clock_read = 16;

void pause_cpu() noexcept {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#elif defined(__aarch64__)
  asm volatile("yield" ::: "memory");
#endif
}

std::uint32_t* futex_word(std::atomic<std::uint32_t>& state) {
  return reinterpret_cast<std::uint32_t*>(&state);
}

}  // namespace

bool ShortHoldLock::spin_until_taken() noexcept {
  // Only a load is repeated, so the waiting thread leaves the cache line with the holder until
  // the lock is free.
  const auto give_up = std::chrono::steady_clock::now() + spin_limit;
  for (;;) {
    for (int i = 0; i < pauses_per_clock_read; ++i) {
      pause_cpu();
      if (state_.load(std::memory_order_relaxed) == free_ && try_lock()) return true;
    }
    if (std::chrono::steady_clock::now() >= give_up) return false;
  }
}

void ShortHoldLock::lock_sleeping() noexcept {
  // Sleep until the lock is free. A thread that takes it on this path marks it as having
  // sleepers, since others may still be asleep: no unlock then forgets to wake one.
  while (state_.exchange(held_with_sleepers_, std::memory_order_acquire) != free_) {
    // EINTR and EAGAIN (the word changed before the sleep began) both mean: look again.
    ::syscall(SYS_futex, futex_word(state_), FUTEX_WAIT_PRIVATE, held_with_sleepers_, nullptr,
              nullptr, 0);
  }
}

void ShortHoldLock::wake_one() noexcept {
  ::syscall(SYS_futex, futex_word(state_), FUTEX_WAKE_PRIVATE, 1, nullptr, nullptr, 0);
}

}  // namespace kestrel

// A mutex for critical sections that last about one system call.
#pragma once

#include <atomic>
#include <cstdint>

namespace kestrel {

// A lock whose holder is usually gone within a microsecond or two: a thread that finds it held
// first waits on the CPU for a few microseconds, and sleeps in the kernel only if the holder
// is still there then. Sleeping on a contended std::mutex costs a futex wait, two context
// switches and the holder's futex wake, several times the wait itself; a holder that stays
// long (a write blocked on a full pipe) still costs the waiters no CPU. Meets Lockable.
class ShortHoldLock {
 public:
  ShortHoldLock() = default;
  ShortHoldLock(const ShortHoldLock&) = delete;
  ShortHoldLock& operator=(const ShortHoldLock&) = delete;

  void lock() noexcept {
    if (!try_lock_briefly()) lock_sleeping();
  }

  // Takes the lock if it is free or becomes free within a few microseconds.
  bool try_lock_briefly() noexcept { return try_lock() || spin_until_taken(); }
  // Takes the lock, sleeping until the holder lets go.
  void lock_sleeping() noexcept;

  bool try_lock() noexcept {
    std::uint32_t expected = free_;
    return state_.compare_exchange_strong(expected, held_, std::memory_order_acquire,
                                          std::memory_order_relaxed);
  }

  void unlock() noexcept {
    if (state_.exchange(free_, std::memory_order_release) == held_with_sleepers_) wake_one();
  }

 private:
  static constexpr std::uint32_t free_ = 0;
  static constexpr std::uint32_t held_ = 1;
  // Held, and some thread may be asleep on it: the unlock must wake one.
  static constexpr std::uint32_t held_with_sleepers_ = 2;

  // Waits on the CPU for a few microseconds; true if the lock was taken meanwhile.
  bool spin_until_taken() noexcept;
  void wake_one() noexcept;

  std::atomic<std::uint32_t> state_{free_};
};

}  // namespace kestrel

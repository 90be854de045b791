#include "runtime/loop_lending.hpp"

#include <sys/epoll.h>
#include <unistd.h>

#include <cerrno>
#include <new>
#include <system_error>

#include "runtime/event_loop.hpp"

namespace kestrel {
namespace {

// A lent loop is announced once; it is armed again only after a worker has served a batch of
// it, so that two workers never wake for the same loop and nothing spins on it.
constexpr std::uint32_t lent_loop_events = EPOLLIN | EPOLLONESHOT;

epoll_event event_for(std::uint32_t events, void* data) {
  epoll_event event{};
  event.events = events;
  event.data.ptr = data;
  return event;
}

}  // namespace

LoopLending::LoopLending(std::size_t watcher_cap)
    : epoll_fd_(::epoll_create1(EPOLL_CLOEXEC)), watcher_cap_(watcher_cap) {
  if (epoll_fd_ < 0) throw std::system_error(errno, std::generic_category(), "epoll_create1");
}

LoopLending::~LoopLending() {
  ::close(epoll_fd_);
}

int LoopLending::join(EventLoop& loop) noexcept {
  std::lock_guard hold(lock_);
  try {
    loops_.push_back(&loop);
  } catch (const std::bad_alloc&) {
    return ENOMEM;
  }
  if (watchers_ >= watcher_cap_) return 0;
  if (!watch_from(loop)) {
    const int error = errno;
    loops_.pop_back();
    return error;
  }
  return 0;
}

bool LoopLending::watch_from(EventLoop& loop) noexcept {
  // Level-triggered: the set stays readable while a lent loop waits for a worker.
  epoll_event event = event_for(EPOLLIN, nullptr);
  if (::epoll_ctl(loop.descriptor(), EPOLL_CTL_ADD, epoll_fd_, &event) != 0) return false;
  loop.watching_lent_loops_ = true;
  ++watchers_;
  return true;
}

void LoopLending::stop_watching_from(EventLoop& loop) noexcept {
  // Fails only if the set does not hold this one, which then holds nothing to stop.
  ::epoll_ctl(loop.descriptor(), EPOLL_CTL_DEL, epoll_fd_, nullptr);
  loop.watching_lent_loops_ = false;
  --watchers_;
}

void LoopLending::recruit_watchers() noexcept {
  for (EventLoop* loop : loops_) {
    if (watchers_ >= watcher_cap_) return;
    // A loop that fails to watch (no memory, the watch limit) is asked again next time.
    if (!loop->watching_lent_loops_ && !loop->lent_) watch_from(*loop);
  }
}

bool LoopLending::lend(EventLoop& loop, bool announce) noexcept {
  std::lock_guard hold(lock_);
  // The loop stops watching this set first: epoll refuses two sets that hold each other.
  if (loop.watching_lent_loops_) stop_watching_from(loop);
  // The set reports itself ready while it holds a fetched batch's events, so the notice comes
  // even if nothing new arrives.
  if (announce) loop.wake();
  epoll_event event = event_for(lent_loop_events, &loop);
  bool lent = ::epoll_ctl(epoll_fd_, EPOLL_CTL_ADD, loop.descriptor(), &event) == 0;
  // Still held from an earlier lending whose removal failed (taking it back, or offering it
  // again): armed anew where it is, so that one failed removal costs no later lending.
  if (!lent && errno == EEXIST) {
    lent = ::epoll_ctl(epoll_fd_, EPOLL_CTL_MOD, loop.descriptor(), &event) == 0;
  }
  if (lent) {
    loop.lent_ = true;
    ++lent_;
  }
  recruit_watchers();
  return lent;
}

void LoopLending::take_back(EventLoop& loop) noexcept {
  std::lock_guard hold(lock_);
  // Removed even when it no longer counts as lent: offering it again may have failed to remove
  // it. If the set refuses to let go of it, the loop stays there, harmless (a worker woken for
  // it finds it taken back); it cannot watch meanwhile, and its next lending arms it again.
  (void)::epoll_ctl(epoll_fd_, EPOLL_CTL_DEL, loop.descriptor(), nullptr);
  if (loop.lent_) {
    loop.lent_ = false;
    --lent_;
  }
  // Watches again if there is room, or else stays free of the lending set: another loop took
  // its place while it was lent.
  recruit_watchers();
}

void LoopLending::offer_again(EventLoop& loop, bool announce) noexcept {
  std::lock_guard hold(lock_);
  // Its worker may have taken it back meanwhile.
  if (!loop.lent_) return;
  if (announce) loop.wake();
  epoll_event event = event_for(lent_loop_events, &loop);
  if (::epoll_ctl(epoll_fd_, EPOLL_CTL_MOD, loop.descriptor(), &event) == 0) return;
  // Armed anew, or, if even that is refused, left out: its events then wait for its worker.
  // A removal that fails leaves it held, disarmed, until its next lending arms it again.
  (void)::epoll_ctl(epoll_fd_, EPOLL_CTL_DEL, loop.descriptor(), nullptr);
  if (::epoll_ctl(epoll_fd_, EPOLL_CTL_ADD, loop.descriptor(), &event) != 0) {
    loop.lent_ = false;
    --lent_;
  }
}

EventLoop* LoopLending::next_ready() noexcept {
  epoll_event event{};
  if (::epoll_wait(epoll_fd_, &event, 1, 0) != 1) return nullptr;
  return static_cast<EventLoop*>(event.data.ptr);
}

std::size_t LoopLending::watchers() const {
  std::lock_guard hold(lock_);
  return watchers_;
}

std::size_t LoopLending::lent() const {
  std::lock_guard hold(lock_);
  return lent_;
}

}  // namespace kestrel

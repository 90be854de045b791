#include "runtime/loop_lending.hpp"

#include <sys/epoll.h>
#include <unistd.h>

#include <cerrno>
#include <exception>
#include <new>
#include <system_error>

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

LoopLending::Member& LoopLending::member(const EventLoop& loop) noexcept {
  // Only joined loops call in; there are a few per CPU.
  for (Member& member : members_) {
    if (member.loop == &loop) return member;
  }
  std::terminate();
}

int LoopLending::join(EventLoop& loop, int set) noexcept {
  std::lock_guard hold(lock_);
  try {
    members_.push_back(Member{&loop, set});
  } catch (const std::bad_alloc&) {
    return ENOMEM;
  }
  if (watchers_ >= watcher_cap_) return 0;
  if (!watch_from(members_.back())) {
    const int error = errno;
    members_.pop_back();
    return error;
  }
  return 0;
}

bool LoopLending::watch_from(Member& member) noexcept {
  // Level-triggered: the set stays readable while a lent loop waits for a worker.
  epoll_event event = event_for(EPOLLIN, nullptr);
  if (::epoll_ctl(member.set, EPOLL_CTL_ADD, epoll_fd_, &event) != 0) return false;
  member.watching = true;
  ++watchers_;
  return true;
}

void LoopLending::stop_watching_from(Member& member) noexcept {
  // Fails only if the set does not hold this one, which then holds nothing to stop.
  (void)::epoll_ctl(member.set, EPOLL_CTL_DEL, epoll_fd_, nullptr);
  member.watching = false;
  --watchers_;
}

void LoopLending::recruit_watchers() noexcept {
  for (Member& member : members_) {
    if (watchers_ >= watcher_cap_) return;
    // A loop that fails to watch (no memory, the watch limit) is asked again next time.
    if (!member.watching && !member.lent) watch_from(member);
  }
}

bool LoopLending::lend(EventLoop& loop) noexcept {
  std::lock_guard hold(lock_);
  Member& lending = member(loop);
  // The loop stops watching this set first: epoll refuses two sets that hold each other.
  if (lending.watching) stop_watching_from(lending);
  epoll_event event = event_for(lent_loop_events, &loop);
  bool lent = ::epoll_ctl(epoll_fd_, EPOLL_CTL_ADD, lending.set, &event) == 0;
  // Still held from an earlier lending whose removal failed (taking it back, or offering it
  // again): armed anew where it is, so that one failed removal costs no later lending.
  if (!lent && errno == EEXIST) {
    lent = ::epoll_ctl(epoll_fd_, EPOLL_CTL_MOD, lending.set, &event) == 0;
  }
  if (lent) {
    lending.lent = true;
    ++lent_;
  }
  recruit_watchers();
  return lent;
}

void LoopLending::take_back(EventLoop& loop) noexcept {
  std::lock_guard hold(lock_);
  Member& taken = member(loop);
  // Removed even when it no longer counts as lent: offering it again may have failed to remove
  // it. If the set refuses to let go of it, the loop stays there, harmless (a worker woken for
  // it finds it taken back); it cannot watch meanwhile, and its next lending arms it again.
  (void)::epoll_ctl(epoll_fd_, EPOLL_CTL_DEL, taken.set, nullptr);
  if (taken.lent) {
    taken.lent = false;
    --lent_;
  }
  // Watches again if there is room, or else stays free of the lending set: another loop took
  // its place while it was lent.
  recruit_watchers();
}

bool LoopLending::offer_again(EventLoop& loop) noexcept {
  std::lock_guard hold(lock_);
  Member& offered = member(loop);
  // Its worker may have taken it back meanwhile.
  if (!offered.lent) return false;
  epoll_event event = event_for(lent_loop_events, &loop);
  if (::epoll_ctl(epoll_fd_, EPOLL_CTL_MOD, offered.set, &event) == 0) return true;
  // Armed anew, or, if even that is refused, left out: its events then wait for its worker.
  // A removal that fails leaves it held, disarmed, until its next lending arms it again.
  (void)::epoll_ctl(epoll_fd_, EPOLL_CTL_DEL, offered.set, nullptr);
  if (::epoll_ctl(epoll_fd_, EPOLL_CTL_ADD, offered.set, &event) == 0) return true;
  offered.lent = false;
  --lent_;
  return false;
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

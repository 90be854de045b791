#include "runtime/loop_lending.hpp"

#include <sys/epoll.h>
#include <unistd.h>

#include <cerrno>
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

LoopLending::LoopLending() : epoll_fd_(::epoll_create1(EPOLL_CLOEXEC)) {
  if (epoll_fd_ < 0) throw std::system_error(errno, std::generic_category(), "epoll_create1");
}

LoopLending::~LoopLending() {
  ::close(epoll_fd_);
}

int LoopLending::watch_from(EventLoop& loop) noexcept {
  // Level-triggered: the set stays readable while a lent loop waits for a worker.
  epoll_event event = event_for(EPOLLIN, nullptr);
  return ::epoll_ctl(loop.descriptor(), EPOLL_CTL_ADD, epoll_fd_, &event) == 0 ? 0 : errno;
}

void LoopLending::lend(EventLoop& loop) noexcept {
  // The loop stops watching this set first: epoll refuses two sets that hold each other.
  ::epoll_ctl(loop.descriptor(), EPOLL_CTL_DEL, epoll_fd_, nullptr);
  epoll_event event = event_for(lent_loop_events, &loop);
  ::epoll_ctl(epoll_fd_, EPOLL_CTL_ADD, loop.descriptor(), &event);
}

void LoopLending::take_back(EventLoop& loop) noexcept {
  ::epoll_ctl(epoll_fd_, EPOLL_CTL_DEL, loop.descriptor(), nullptr);
  watch_from(loop);
}

void LoopLending::offer_again(EventLoop& loop) noexcept {
  epoll_event event = event_for(lent_loop_events, &loop);
  ::epoll_ctl(epoll_fd_, EPOLL_CTL_MOD, loop.descriptor(), &event);
}

EventLoop* LoopLending::next_ready() noexcept {
  epoll_event event{};
  if (::epoll_wait(epoll_fd_, &event, 1, 0) != 1) return nullptr;
  return static_cast<EventLoop*>(event.data.ptr);
}

}  // namespace kestrel

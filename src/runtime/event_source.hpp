// Something registered with an event loop: a descriptor and the object that serves its events.
#pragma once

#include <atomic>
#include <cstdint>

namespace kestrel {

class EventLoop;

class EventSource {
 public:
  EventSource() = default;
  EventSource(const EventSource&) = delete;
  EventSource& operator=(const EventSource&) = delete;
  virtual ~EventSource() = default;

  // Serves the epoll events that arrived (EPOLLIN, EPOLLOUT, EPOLLRDHUP, ...). Runs on whichever
  // thread runs the loop at that moment, never on two threads at once. A source that is done
  // closes its descriptor and hands itself to EventLoop::retire.
  virtual void on_events(std::uint32_t events) noexcept = 0;

 private:
  friend class EventLoop;
  // 0 while nobody is blocked serving it. Otherwise: `busy` (a thread serving it is blocked, or
  // has just come back), `dead` (retired), and the events that arrived meanwhile, which the
  // thread serving it takes on when it is done.
  std::atomic<std::uint32_t> claim_{0};
  EventSource* next_retired_ = nullptr;
};

}  // namespace kestrel

// Something registered with an event loop: a descriptor and the object that serves its events.
#pragma once

#include <atomic>
#include <cstdint>

namespace kestrel {

class EventLoop;

// What a source asks of its loop once it has served its events. The loop carries it out after
// on_events has returned, so that no code runs on a source that another thread may already be
// serving (a moved source) or that is about to be freed (a closed one).
class Verdict {
 public:
  enum class Kind : unsigned char {
    stay,   // keep the source registered where it is
    close,  // the source is done: its descriptor is closed and the source freed
    move,   // serve its later events on `target`
  };

  static Verdict stay() { return Verdict(Kind::stay, nullptr); }
  static Verdict close() { return Verdict(Kind::close, nullptr); }
  static Verdict move_to(EventLoop& target) { return Verdict(Kind::move, &target); }

  Kind kind() const { return kind_; }
  EventLoop* target() const { return target_; }

 private:
  Verdict(Kind kind, EventLoop* target) : target_(target), kind_(kind) {}
  EventLoop* target_;
  Kind kind_;
};

class EventSource {
 public:
  EventSource() = default;
  EventSource(const EventSource&) = delete;
  EventSource& operator=(const EventSource&) = delete;
  virtual ~EventSource() = default;

  // Serves the epoll events that arrived (EPOLLIN, EPOLLOUT, EPOLLRDHUP, ...). Runs on whichever
  // thread runs the loop at that moment, never on two threads at once. Returns what the loop
  // is to do with the source; a source that is done returns Verdict::close() and leaves the
  // closing of its descriptor to the loop.
  virtual Verdict on_events(std::uint32_t events) noexcept = 0;

  // The move it asked for was not made (its thread blocked while serving it, or `target` would
  // not take its descriptor): it stays registered with `here` and is served there as before.
  // Called by the thread that served it, right after on_events.
  virtual void move_refused(EventLoop& here) noexcept { (void)here; }

  // The descriptor registered for it (EventLoop::add), or -1 before that.
  int descriptor() const { return fd_; }

 private:
  friend class EventLoop;
  // 0 while nobody is blocked serving it. Otherwise: `busy` (a thread serving it is blocked, or
  // has just come back), `dead` (retired), and the events that arrived meanwhile, which the
  // thread serving it takes on when it is done.
  std::atomic<std::uint32_t> claim_{0};
  int fd_ = -1;
  EventSource* next_retired_ = nullptr;
};

}  // namespace kestrel

#include "runtime/event_loop.hpp"

#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <system_error>
#include <thread>

#include "runtime/loop_lending.hpp"

namespace kestrel {
namespace {

// EventSource::claim_: the events of epoll fit in the low bits.
constexpr std::uint32_t busy_bit = 1u << 31;
constexpr std::uint32_t dead_bit = 1u << 30;

constexpr std::uint32_t registered_events = EPOLLIN | EPOLLOUT | EPOLLRDHUP | EPOLLET;

// The wake eventfd's entry in the set: neither a source nor the lending set (nullptr).
char wake_marker;
void* const wake_token = &wake_marker;

// What the current thread holds and serves.
struct ThreadLoops {
  EventLoop* own = nullptr;       // the loop this thread runs (its worker's, or run_ready's)
  EventLoop* visiting = nullptr;  // a lent loop this thread is serving a batch of
  EventSource* serving = nullptr;
  EventLoop* serving_loop = nullptr;  // the loop of `serving`
  bool serving_claimed = false;       // `serving` was marked busy: the thread blocked while on it
  bool blocked = false;               // between lend_while_blocked and take_back_after_blocking
};

thread_local ThreadLoops this_thread;

}  // namespace

EventLoop::EventLoop(LoopLending* lending)
    : epoll_fd_(::epoll_create1(EPOLL_CLOEXEC)), lending_(lending) {
  if (epoll_fd_ < 0) throw std::system_error(errno, std::generic_category(), "epoll_create1");
  int error = 0;
  wake_fd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (wake_fd_ < 0) {
    error = errno;
  } else {
    epoll_event event{};
    event.events = EPOLLIN | EPOLLET;
    event.data.ptr = wake_token;
    if (::epoll_ctl(epoll_fd_, EPOLL_CTL_ADD, wake_fd_, &event) != 0) error = errno;
  }
  if (error == 0 && lending_) error = lending_->join(*this, epoll_fd_);
  if (error != 0) {
    if (wake_fd_ >= 0) ::close(wake_fd_);
    ::close(epoll_fd_);
    throw std::system_error(error, std::generic_category(), "epoll_ctl");
  }
}

EventLoop::~EventLoop() {
  free_retired();
  if (wake_fd_ >= 0) ::close(wake_fd_);
  ::close(epoll_fd_);
}

int EventLoop::add(int fd, EventSource& source) noexcept {
  // Publishes the source to the thread that will serve it: its first event reads claim_.
  source.fd_ = fd;
  source.claim_.store(0, std::memory_order_release);
  epoll_event event{};
  event.events = registered_events;
  event.data.ptr = &source;
  return ::epoll_ctl(epoll_fd_, EPOLL_CTL_ADD, fd, &event) == 0 ? 0 : errno;
}

bool EventLoop::move(EventSource& source, EventLoop& target) noexcept {
  // A source whose thread blocked while on it may have events waiting in its claim word: it
  // stays until it is served freely again.
  if (&target == this || this_thread.serving_claimed) return false;
  const int fd = source.fd_;
  // Registered with the target first, so that a target that refuses (no memory, no watches
  // left) leaves the source where it is, registered and served as before. Until this set has
  // let go of it, the source is held busy: an event the target fetches meanwhile waits in its
  // claim word, so the target can neither serve it twice over nor close the descriptor (whose
  // number could then be reused) while this set still names it. The claim is taken before
  // the target's set holds the source, and published with the registration.
  source.claim_.store(busy_bit, std::memory_order_release);
  epoll_event event{};
  event.events = registered_events;
  event.data.ptr = &source;
  if (::epoll_ctl(target.epoll_fd_, EPOLL_CTL_ADD, fd, &event) != 0) {
    source.claim_.store(0, std::memory_order_relaxed);
    return false;
  }
  // Fails only for a descriptor this set does not hold: then it has left it all the same.
  (void)::epoll_ctl(epoll_fd_, EPOLL_CTL_DEL, fd, nullptr);
  // Let go. Events that the target fetched meanwhile are reported again: re-registering the
  // events (the descriptor is still open, the source being held) makes the set report what is
  // ready now, which is what they reported, since nothing has served the source since.
  std::uint32_t claim = busy_bit;
  while (!source.claim_.compare_exchange_strong(claim, 0, std::memory_order_release,
                                                std::memory_order_relaxed)) {
    source.claim_.store(busy_bit, std::memory_order_relaxed);
    claim = busy_bit;
    (void)::epoll_ctl(target.epoll_fd_, EPOLL_CTL_MOD, fd, &event);
  }
  return true;
}

void EventLoop::close_source(EventSource& source) noexcept {
  ::close(source.fd_);
  source.claim_.store(dead_bit, std::memory_order_release);
  EventSource* head = retired_.load(std::memory_order_relaxed);
  do {
    source.next_retired_ = head;
  } while (!retired_.compare_exchange_weak(head, &source, std::memory_order_release,
                                           std::memory_order_relaxed));
}

bool EventLoop::run_source(EventSource* source, std::uint32_t events) noexcept {
  ThreadLoops& thread = this_thread;
  thread.serving = source;
  thread.serving_loop = this;
  const Verdict verdict = source->on_events(events);
  thread.serving = nullptr;
  thread.serving_loop = nullptr;
  switch (verdict.kind()) {
    case Verdict::Kind::stay:
      return true;
    case Verdict::Kind::close:
      close_source(*source);
      return false;
    case Verdict::Kind::move:
      // Once moved, not touched again by this thread: the target loop may be serving it
      // already. A refused move leaves it here, served as before, and it is told so.
      if (move(*source, *verdict.target())) return false;
      source->move_refused(*this);
      return true;
  }
  return true;
}

void EventLoop::wake() noexcept {
  // Fails only when the counter would overflow, and a counter that high already wakes the set.
  (void)::eventfd_write(wake_fd_, 1);
}

void EventLoop::free_retired() noexcept {
  // Called only between batches: every event fetched for these sources has been served.
  EventSource* source = retired_.exchange(nullptr, std::memory_order_acquire);
  while (source) {
    EventSource* next = source->next_retired_;
    delete source;
    source = next;
  }
}

void EventLoop::fetch(int timeout) noexcept {
  free_retired();
  batch_next_ = 0;
  batch_size_ = ::epoll_wait(epoll_fd_, batch_.data(), static_cast<int>(batch_.size()), timeout);
  if (batch_size_ >= 0) return;
  const int error = errno;
  batch_size_ = 0;
  // Only a broken set fails other than by a signal; pausing keeps such a loop from spinning.
  if (error != EINTR && timeout != 0) std::this_thread::sleep_for(std::chrono::seconds(1));
}

void EventLoop::serve(EventSource* source, std::uint32_t events) noexcept {
  std::uint32_t claim = source->claim_.load(std::memory_order_acquire);
  while (claim != 0) {
    if (claim & dead_bit) return;
    // A thread that blocked while serving it is still on it: it takes these events when done.
    if (source->claim_.compare_exchange_weak(claim, claim | events, std::memory_order_acq_rel,
                                             std::memory_order_acquire)) {
      return;
    }
  }
  ThreadLoops& thread = this_thread;
  thread.serving_claimed = false;
  if (!run_source(source, events) || !thread.serving_claimed) {
    thread.serving_claimed = false;
    return;
  }
  // This thread blocked while serving it: other threads may have left events for it. Serve
  // them until none is left, then let it go.
  for (;;) {
    claim = source->claim_.load(std::memory_order_acquire);
    if (claim == busy_bit) {
      if (source->claim_.compare_exchange_weak(claim, 0, std::memory_order_release,
                                               std::memory_order_relaxed)) {
        thread.serving_claimed = false;
        return;
      }
      continue;
    }
    if (!source->claim_.compare_exchange_weak(claim, busy_bit, std::memory_order_acq_rel,
                                              std::memory_order_acquire)) {
      continue;
    }
    thread.serving_claimed = true;
    if (!run_source(source, claim & ~busy_bit)) {
      thread.serving_claimed = false;
      return;
    }
  }
}

void EventLoop::serve_batch() noexcept {
  ThreadLoops& thread = this_thread;
  while (batch_next_ < batch_size_) {
    const epoll_event event = batch_[static_cast<std::size_t>(batch_next_++)];
    if (event.data.ptr == wake_token) {
      // Only wakes the set: the events it stands for are in the batch being served.
      eventfd_t count;
      (void)::eventfd_read(wake_fd_, &count);
    } else if (event.data.ptr == nullptr) {
      // The lending set: a lent loop has events. A batch fetched before this loop was lent may
      // still hold this notice; a thread visiting this loop leaves it alone (one visit at a time).
      if (thread.own == this) visit_lent_loop();
    } else {
      serve(static_cast<EventSource*>(event.data.ptr), event.events);
    }
    // A visitor that blocked has given the loop back; its owner takes its own back itself.
    if (thread.own != this && thread.visiting != this) return;
  }
}

void EventLoop::visit_lent_loop() noexcept {
  EventLoop* lent = lending_->next_ready();
  if (!lent || lent == this) return;
  if (!lent->runner_.try_lock()) return;  // its worker is back
  if (!lent->worker_blocked_) {
    lent->runner_.unlock();
    return;
  }
  this_thread.visiting = lent;
  if (lent->batch_next_ == lent->batch_size_) lent->fetch(0);
  lent->serve_batch();
  if (this_thread.visiting != lent) return;  // this thread blocked and gave it back
  this_thread.visiting = nullptr;
  // Let go first: a worker woken by the new offer must find the loop free.
  lent->announce_pending_batch();
  lent->runner_.unlock();
  lending_->offer_again(*lent);
}

void EventLoop::run() noexcept {
  this_thread.own = this;
  runner_.lock();
  while (!stopping_.load(std::memory_order_acquire)) {
    if (batch_next_ == batch_size_) fetch(-1);
    serve_batch();
  }
  runner_.unlock();
  this_thread.own = nullptr;
}

void EventLoop::stop() noexcept {
  stopping_.store(true, std::memory_order_release);
  wake();
}

std::size_t EventLoop::run_ready() noexcept {
  EventLoop* outer = this_thread.own;
  this_thread.own = this;
  std::size_t served = 0;
  {
    std::lock_guard hold(runner_);
    for (;;) {
      if (batch_next_ == batch_size_) {
        fetch(0);
        if (batch_size_ == 0) break;
      }
      served += static_cast<std::size_t>(batch_size_ - batch_next_);
      serve_batch();
    }
    free_retired();
  }
  this_thread.own = outer;
  return served;
}

EventLoop* EventLoop::serving_loop() noexcept {
  return this_thread.serving_loop;
}

EventLoop::Missed EventLoop::take_missed() noexcept {
  const ThreadLoops& thread = this_thread;
  if (!thread.serving || !thread.serving_claimed) return {};
  // The busy bit stays: the thread is still on the source, and later events wait for it.
  const std::uint32_t claim = thread.serving->claim_.exchange(busy_bit, std::memory_order_acq_rel);
  return {true, claim & ~(busy_bit | dead_bit)};
}

void EventLoop::lend_while_blocked() noexcept {
  ThreadLoops& thread = this_thread;
  if (!thread.own || !thread.own->lending_ || thread.blocked) return;
  thread.blocked = true;
  // The source being served stays with this thread: events for it wait until it is back.
  if (thread.serving && !thread.serving_claimed) {
    thread.serving->claim_.store(busy_bit, std::memory_order_relaxed);
    thread.serving_claimed = true;
  }
  // Events of a fetched batch that this thread has not served yet are no longer reported by
  // the loop's set: the offers announce them, so that another worker serves them now.
  if (EventLoop* visited = thread.visiting) {
    thread.visiting = nullptr;
    visited->announce_pending_batch();
    visited->runner_.unlock();
    visited->lending_->offer_again(*visited);
  }
  EventLoop& own = *thread.own;
  own.worker_blocked_ = true;
  own.announce_pending_batch();
  own.runner_.unlock();
  own.lending_->lend(own);
}

void EventLoop::take_back_after_blocking() noexcept {
  ThreadLoops& thread = this_thread;
  if (!thread.blocked) return;
  thread.blocked = false;
  EventLoop& own = *thread.own;
  own.runner_.lock();
  own.worker_blocked_ = false;
  own.lending_->take_back(own);
}

}  // namespace kestrel

/*
 * Wraps one socket's reads, peeks and writes around a few cached flags, so that a system call can
 * be skipped when its answer is already known. Epoll events switch the flags on through
 * note_events; a read or peek that finds the socket drained, or a write that finds it full,
 * switches the matching one off. After a handler call, resume_after_call has to run before the
 * flags are relied on, since events may have come in meanwhile.
 */
#include "server/connection_socket.hpp"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/socket.h>

#include <cerrno>

#include "runtime/event_loop.hpp"

namespace kestrel {

void ConnectionSocket::note_events(std::uint32_t events) {
  // Hang-ups and errors count as readable and writable too, so that the next read or write runs
  // and meets the condition. No flag is cleared here: EPOLLIN with EPOLLRDHUP sets both readable_
  // and peer_shut_, as input may lie ahead of the end.
  if (events & (EPOLLIN | EPOLLRDHUP | EPOLLHUP | EPOLLERR)) readable_ = true;
  if (events & (EPOLLRDHUP | EPOLLHUP)) peer_shut_ = true;
  if (events & (EPOLLOUT | EPOLLHUP | EPOLLERR)) writable_ = true;
}

bool ConnectionSocket::resume_after_call() {
  fresh_ = false;
  const EventLoop::Missed missed = EventLoop::take_missed();
  note_events(missed.events);
  return missed.blocked;
}

ConnectionSocket::Read ConnectionSocket::read(ConnectionInput& input) {
  if (end_read_) return Read::end;
  if (!readable_) {
    // The socket is drained; if its end of stream was reported, nothing more can come.
    if (!peer_shut_) return Read::nothing;
    end_read_ = true;
    return Read::end;
  }
  return take(input);
}

ConnectionSocket::Read ConnectionSocket::read_now(ConnectionInput& input) {
  if (end_read_) return Read::end;
  return take(input);
}

ConnectionSocket::Read ConnectionSocket::take(ConnectionInput& input) {
  const Received received = input.receive(fd_);
  switch (received.outcome) {
    case ReceiveOutcome::received:
      if (received.drained) {
        readable_ = false;
        fresh_ = true;
      }
      // The end is noted but not yet read. If the socket was drained as well, the next read()
      // returns end without a system call.
      if (received.end_behind) peer_shut_ = true;
      return Read::got;
    case ReceiveOutcome::end:
      end_read_ = true;
      peer_shut_ = true;
      readable_ = false;
      return Read::end;
    case ReceiveOutcome::would_block:
      readable_ = false;
      fresh_ = true;
      return Read::nothing;
    case ReceiveOutcome::failed:
      return Read::failed;
  }
  return Read::failed;
}

ConnectionSocket::Look ConnectionSocket::look() {
  char byte;
  ssize_t count;
  do {
    count = ::recv(fd_, &byte, 1, MSG_PEEK | MSG_DONTWAIT);
  } while (count < 0 && errno == EINTR);
  if (count > 0) return Look::input;
  if (count == 0) return Look::end;
  if (errno != EAGAIN && errno != EWOULDBLOCK) return Look::failed;
  readable_ = false;
  fresh_ = true;
  return Look::nothing;
}

bool ConnectionSocket::peer_gone() {
  if (end_read_) return true;
  // The peek is spared when the last read or peek found the socket empty and nothing has happened
  // since.
  if (readable_ || !fresh_) {
    switch (look()) {
      case Look::input:
        return false;  // more input: a request sent ahead, not an end
      case Look::end:
      case Look::failed:
        return true;
      case Look::nothing:
        break;
    }
  }
  // Nothing is left in the socket: the end of stream, if it was reported, is all that follows.
  return peer_shut_;
}

WriteOutcome ConnectionSocket::write(ResponseWrite& write, const ResponseBody& body) {
  fresh_ = false;
  const WriteOutcome outcome = write.write_available(fd_, body);
  if (outcome == WriteOutcome::blocked) writable_ = false;
  return outcome;
}

std::size_t ConnectionSocket::send_some(std::string_view bytes) {
  fresh_ = false;
  ssize_t sent;
  do {
    // MSG_NOSIGNAL makes a send to a closed connection return an error instead of raising SIGPIPE.
    sent = ::send(fd_, bytes.data(), bytes.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
  } while (sent < 0 && errno == EINTR);
  const std::size_t count = sent > 0 ? static_cast<std::size_t>(sent) : 0;
  // If 10 of 25 bytes are taken, 10 is returned and writable_ stays false until an event sets it.
  // An error counts as 0 sent.
  if (count < bytes.size()) writable_ = false;
  return count;
}

void ConnectionSocket::send_without_delay() {
  if (no_delay_) return;
  const int on = 1;
  ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
  no_delay_ = true;
}

bool ConnectionSocket::shut_down_sending() {
  return ::shutdown(fd_, SHUT_WR) == 0;
}

ConnectionSocket::Discard ConnectionSocket::discard_input(std::uint32_t& discarded,
                                                          std::uint32_t limit) {
  if (end_read_) return Discard::end;
  if (!readable_) return peer_shut_ ? Discard::end : Discard::nothing_more_now;
  const std::span<char> buffer = ConnectionInput::scratch_buffer();
  for (;;) {
    const ssize_t count = ::recv(fd_, buffer.data(), buffer.size(), MSG_DONTWAIT);
    if (count > 0) {
      const std::size_t size = static_cast<std::size_t>(count);
      // `discarded` must not exceed `limit` on entry, as the subtraction is unsigned. With a limit
      // of 100 and 90 already dropped, a read of 20 fails and `discarded` stays at 90.
      if (size > limit - discarded) return Discard::failed;
      discarded += static_cast<std::uint32_t>(size);
      continue;
    }
    if (count == 0) {
      end_read_ = true;
      return Discard::end;
    }
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) return Discard::failed;
    readable_ = false;
    return peer_shut_ ? Discard::end : Discard::nothing_more_now;
  }
}

}  // namespace kestrel

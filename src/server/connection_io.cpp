#include "server/connection_io.hpp"

#include <limits.h>
#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <asio/experimental/deferred.hpp>
#include <asio/experimental/parallel_group.hpp>
#include <asio/redirect_error.hpp>
#include <cerrno>
#include <cstring>

#include "http/response_head_writer.hpp"
#include "routing/task.hpp"
#include "runtime/io_vectors.hpp"

namespace kestrel {
namespace {

constexpr std::size_t receive_buffer_size = 64 * 1024;
// Room for bytes that arrive while a receive is under way (see receive_now).
constexpr std::size_t receive_spill_size = 4 * 1024;

struct ThreadBuffers {
  alignas(64) std::array<char, receive_buffer_size + receive_spill_size> received;
  alignas(64) std::array<char, response_head_capacity> response_head;
};

thread_local ThreadBuffers thread_buffers_storage;

// Reached through a call that is never inlined, so that a coroutine that resumed on another
// thread cannot use an address computed on the thread it left.
[[gnu::noinline]] ThreadBuffers& this_thread_buffers() {
  return thread_buffers_storage;
}

bool points_into(std::string_view view, const char* begin, std::size_t size) {
  return view.data() >= begin && view.data() < begin + size;
}

bool in_receive_buffer(std::string_view view) {
  return points_into(view, this_thread_buffers().received.data(),
                     receive_buffer_size + receive_spill_size);
}

}  // namespace

ConnectionIo::ConnectionIo(ConnectionIo&& other) noexcept
    : socket_(other.socket_),
      last_received_(other.last_received_),
      peer_closed_(other.peer_closed_),
      // What a receive saw as quiet is stale once the connection has moved on; an end of
      // stream stays known.
      behind_(other.behind_ == Behind::end_of_stream ? Behind::end_of_stream : Behind::unknown) {
  // A short string moves its bytes, so a view into it is taken again at the same offset.
  const bool in_owned = points_into(other.unread_, other.owned_.data(), other.owned_.size());
  const std::size_t offset =
      in_owned ? static_cast<std::size_t>(other.unread_.data() - other.owned_.data()) : 0;
  owned_ = std::move(other.owned_);
  unread_ =
      in_owned ? std::string_view(owned_).substr(offset, other.unread_.size()) : other.unread_;
  other.unread_ = {};
}

std::span<char> ConnectionIo::response_head_buffer() {
  return this_thread_buffers().response_head;
}

void ConnectionIo::keep_unread() {
  if (unread_.empty()) {
    owned_.clear();
    unread_ = {};
  } else if (in_receive_buffer(unread_)) {
    owned_.assign(unread_);
    unread_ = owned_;
  }
}

ReceiveOutcome ConnectionIo::receive_now() {
  keep_unread();
  if (behind_ == Behind::end_of_stream) {
    peer_closed_ = true;
    return ReceiveOutcome::end_of_input;
  }
  behind_ = Behind::unknown;
  // Two messages in one call: the first takes what has arrived, and the second tells what is
  // behind it: nothing yet (it fails, and the call returns one message), the end of the stream
  // (it comes back empty), or bytes that arrived meanwhile (they go into the spill room).
  char* into = this_thread_buffers().received.data();
  std::array<iovec, 2> vectors{iovec{into, receive_buffer_size},
                               iovec{into + receive_buffer_size, receive_spill_size}};
  std::array<mmsghdr, 2> messages{};
  for (std::size_t i = 0; i < messages.size(); ++i) {
    messages[i].msg_hdr.msg_iov = &vectors[i];
    messages[i].msg_hdr.msg_iovlen = 1;
  }
  int count;
  do {
    count = ::recvmmsg(socket_.native_handle(), messages.data(), messages.size(), MSG_DONTWAIT,
                       nullptr);
  } while (count < 0 && errno == EINTR);
  if (count < 0) {
    return errno == EAGAIN || errno == EWOULDBLOCK ? ReceiveOutcome::would_block
                                                   : ReceiveOutcome::failed;
  }
  std::size_t taken = messages[0].msg_len;
  if (taken == 0) {
    peer_closed_ = true;
    return ReceiveOutcome::end_of_input;
  }
  if (count == 1) {
    behind_ = Behind::nothing;
  } else if (messages[1].msg_len == 0) {
    behind_ = Behind::end_of_stream;
  } else {
    std::memmove(into + taken, into + receive_buffer_size, messages[1].msg_len);
    taken += messages[1].msg_len;
  }
  last_received_ = taken;
  std::string_view received(into, taken);
  if (unread_.empty()) {
    unread_ = received;
  } else {
    // Earlier unread bytes live in owned_: drop what was consumed, then join the new bytes.
    owned_.erase(0, static_cast<std::size_t>(unread_.data() - owned_.data()));
    owned_.append(received);
    unread_ = owned_;
  }
  return ReceiveOutcome::received;
}

ConnectionIo::PeerState ConnectionIo::peek_peer() {
  if (peer_closed_) return PeerState::gone;
  switch (behind_) {
    case Behind::end_of_stream:
      peer_closed_ = true;
      return PeerState::gone;
    case Behind::nothing:
      // The receive that found nothing behind its bytes was just now: nothing has been
      // written or waited for since. It answers for this one check.
      behind_ = Behind::unknown;
      return PeerState::quiet;
    case Behind::unknown:
      break;
  }
  char byte;
  ssize_t count;
  do {
    count = ::recv(socket_.native_handle(), &byte, 1, MSG_PEEK);
  } while (count < 0 && errno == EINTR);
  if (count > 0) return PeerState::input_waiting;
  if (count == 0) {
    peer_closed_ = true;
    return PeerState::gone;
  }
  return errno == EAGAIN || errno == EWOULDBLOCK ? PeerState::quiet : PeerState::gone;
}

ReceiveOutcome ConnectionIo::receive_available() {
  if (peer_closed_) return ReceiveOutcome::end_of_input;
  return receive_now();
}

Task<ReceiveOutcome> ConnectionIo::receive() {
  if (peer_closed_) co_return ReceiveOutcome::end_of_input;
  if (behind_ == Behind::end_of_stream) co_return receive_now();  // ends without waiting
  for (;;) {
    keep_unread();
    forget_quiet();
    std::error_code error;
    co_await socket_.async_wait(ConnectionSocket::wait_read, asio::redirect_error(use_task, error));
    if (error) co_return ReceiveOutcome::failed;
    ReceiveOutcome outcome = receive_now();
    if (outcome != ReceiveOutcome::would_block) co_return outcome;
  }
}

Task<bool> ConnectionIo::wait_writable(bool& watch_peer) {
  forget_quiet();
  // Input that is already buffered is a request sent ahead, not an end of stream.
  if (watch_peer && !unread_.empty()) watch_peer = false;
  while (watch_peer) {
    switch (peek_peer()) {
      case PeerState::gone:
        co_return false;
      case PeerState::input_waiting:
        watch_peer = false;  // stop watching the read side until this write completes
        continue;
      case PeerState::quiet:
        break;
    }
    auto [order, write_error, read_error] =
        co_await asio::experimental::make_parallel_group(
            socket_.async_wait(ConnectionSocket::wait_write, asio::experimental::deferred),
            socket_.async_wait(ConnectionSocket::wait_read, asio::experimental::deferred))
            .async_wait(asio::experimental::wait_for_one(), use_task);
    if (order[0] == 0) co_return !write_error;
    if (read_error) co_return false;
    // Readable: the peer went away, or sent more input; peek_peer tells which.
  }
  std::error_code error;
  co_await socket_.async_wait(ConnectionSocket::wait_write, asio::redirect_error(use_task, error));
  co_return !error;
}

WriteOutcome ConnectionIo::write_available(iovec*& next, std::size_t& count, std::size_t& written) {
  advance_io_vectors(next, count, 0);
  while (count > 0) {
    ssize_t sent = ::writev(socket_.native_handle(), next,
                            static_cast<int>(std::min<std::size_t>(count, IOV_MAX)));
    if (sent >= 0) {
      written += static_cast<std::size_t>(sent);
      advance_io_vectors(next, count, static_cast<std::size_t>(sent));
      continue;
    }
    if (errno == EINTR) continue;
    return errno == EAGAIN || errno == EWOULDBLOCK ? WriteOutcome::blocked : WriteOutcome::failed;
  }
  return WriteOutcome::done;
}

Task<bool> ConnectionIo::write_all(std::span<iovec> pieces, bool watch_peer) {
  iovec* next = pieces.data();
  std::size_t count = pieces.size();
  std::size_t written = 0;
  for (;;) {
    switch (write_available(next, count, written)) {
      case WriteOutcome::done:
        co_return true;
      case WriteOutcome::failed:
        co_return false;
      case WriteOutcome::blocked:
        break;
    }
    keep_unread();
    if (!co_await wait_writable(watch_peer)) co_return false;
  }
}

}  // namespace kestrel

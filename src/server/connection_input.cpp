#include "server/connection_input.hpp"

#include <sys/socket.h>
#include <sys/uio.h>

#include <array>
#include <cerrno>
#include <cstring>

#include "http/response_head_writer.hpp"

namespace kestrel {
namespace {

constexpr std::size_t receive_buffer_size = 64 * 1024;
// Room behind the buffer for bytes that arrive while a read is under way (see receive).
constexpr std::size_t receive_spill_size = 4 * 1024;
// Less room than this after the unread bytes: they are moved to owned storage instead.
constexpr std::size_t min_receive_room = 4 * 1024;

struct ThreadBuffers {
  alignas(64) std::array<char, receive_buffer_size + receive_spill_size> received;
  alignas(64) std::array<char, response_head_capacity> response_head;
};

thread_local ThreadBuffers thread_buffers;

// Whether the bytes lie in the thread's buffer, spill room included: a read that filled both
// leaves unread bytes behind the buffer's end.
bool in_receive_buffer(std::string_view view) {
  const char* begin = thread_buffers.received.data();
  return view.data() >= begin && view.data() < begin + thread_buffers.received.size();
}

}  // namespace

std::span<char> ConnectionInput::response_head_buffer() {
  return thread_buffers.response_head;
}

std::span<char> ConnectionInput::scratch_buffer() {
  return std::span<char>(thread_buffers.received.data(), receive_buffer_size);
}

bool ConnectionInput::in_thread_buffer() const {
  return !unread_.empty() && in_receive_buffer(unread_);
}

void ConnectionInput::keep() {
  if (unread_.empty()) {
    owned_.clear();
    unread_ = {};
  } else if (in_receive_buffer(unread_)) {
    owned_.assign(unread_);
    unread_ = owned_;
  }
}

Received ConnectionInput::receive(int fd) {
  char* const buffer = thread_buffers.received.data();
  char* into = buffer;
  std::size_t room = receive_buffer_size;
  if (!unread_.empty() && in_receive_buffer(unread_)) {
    // Unread bytes of this event are still in the thread's buffer: read behind them.
    char* end = const_cast<char*>(unread_.data() + unread_.size());
    char* const limit = buffer + receive_buffer_size;
    const std::size_t left = end < limit ? static_cast<std::size_t>(limit - end) : 0;
    if (left >= min_receive_room) {
      into = end;
      room = left;
    } else {
      keep();
    }
  }
  // Two messages in one call: the first takes what has arrived, and the second tells what is
  // behind it: nothing yet (it fails, and the call returns one message), the end of the stream
  // (it comes back empty), or bytes that arrived meanwhile (they go into the spill room). So a
  // client that sent its request and shut down its side is known to have gone at once.
  char* const spill = buffer + receive_buffer_size;
  std::array<iovec, 2> vectors{iovec{into, room}, iovec{spill, receive_spill_size}};
  std::array<mmsghdr, 2> messages{};
  for (std::size_t i = 0; i < messages.size(); ++i) {
    messages[i].msg_hdr.msg_iov = &vectors[i];
    messages[i].msg_hdr.msg_iovlen = 1;
  }
  int count;
  do {
    count = ::recvmmsg(fd, messages.data(), messages.size(), MSG_DONTWAIT, nullptr);
  } while (count < 0 && errno == EINTR);
  if (count < 0) {
    return {errno == EAGAIN || errno == EWOULDBLOCK ? ReceiveOutcome::would_block
                                                    : ReceiveOutcome::failed};
  }
  std::size_t taken = messages[0].msg_len;
  if (taken == 0) return {ReceiveOutcome::end};
  Received result{ReceiveOutcome::received};
  if (count == 1) {
    result.drained = true;
  } else if (messages[1].msg_len == 0) {
    result.drained = true;
    result.end_behind = true;
  } else {
    // into + taken is at most the end of the buffer, so the spill fits behind the bytes.
    std::memmove(into + taken, spill, messages[1].msg_len);
    taken += messages[1].msg_len;
  }
  const std::string_view fresh(into, taken);
  if (into != buffer) {
    unread_ = std::string_view(unread_.data(), unread_.size() + taken);
  } else if (unread_.empty()) {
    unread_ = fresh;
  } else {
    // Earlier unread bytes live in owned_: drop what was used, then join the new bytes.
    owned_.erase(0, static_cast<std::size_t>(unread_.data() - owned_.data()));
    owned_.append(fresh);
    unread_ = owned_;
  }
  return result;
}

}  // namespace kestrel

// The bytes a connection has received and not used yet.
//
// Bytes are received into the thread's buffer and used from there. Only what is still unused
// when the connection stops to wait (part of a head or body, requests sent ahead) is copied
// into storage of the connection's own.
#pragma once

#include <cstddef>
#include <span>
#include <string>
#include <string_view>

namespace kestrel {

enum class ReceiveOutcome : unsigned char {
  received,     // new bytes were appended
  end,          // the peer has shut down its sending side and nothing is left to read
  would_block,  // nothing to read now
  failed,       // a socket error
};

struct Received {
  ReceiveOutcome outcome;
  // With `received`: the socket held nothing more, so its next input comes with a new event.
  bool drained = false;
  // With `received`: the end of the stream came right behind the bytes.
  bool end_behind = false;
};

class ConnectionInput {
 public:
  std::string_view unread() const { return unread_; }
  bool empty() const { return unread_.empty(); }
  void consume(std::size_t count) { unread_.remove_prefix(count); }

  // One non-blocking read from `fd`, appended to the unread bytes, which also tells what is
  // behind them: nothing yet, or the end of the stream. Views of the unread bytes taken before
  // it are invalid after it.
  Received receive(int fd);

  // Copies unread bytes out of the thread's buffer; called before the connection stops to
  // wait, since the buffer then serves other connections.
  void keep();
  // Whether unread bytes still lie in the thread's buffer.
  bool in_thread_buffer() const;

  // Per-thread room for rendering one response head; its bytes must be copied before a wait.
  static std::span<char> response_head_buffer();
  // The thread's receive buffer, for bytes that are read only to be dropped.
  static std::span<char> scratch_buffer();

 private:
  std::string owned_;  // unread bytes that outlive an event
  std::string_view unread_;
};

}  // namespace kestrel

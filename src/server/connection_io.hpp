// Moves bytes between one connection's socket and its input buffer.
//
// While a connection waits for its next request it holds no buffer: bytes are received into a
// per-thread buffer and only what stays unparsed across a suspension is copied into the
// connection's own storage.
#pragma once

#include <sys/uio.h>

#include <cstddef>
#include <span>
#include <string>
#include <string_view>

#include "routing/task.hpp"
#include "server/connection_socket.hpp"

namespace kestrel {

enum class ReceiveOutcome {
  received,      // new bytes were appended to the unread input
  end_of_input,  // the peer has shut down its sending side
  would_block,   // nothing available right now (only without waiting)
  failed,        // a socket error: the connection is done
};

enum class WriteOutcome {
  done,     // every byte went
  blocked,  // the socket takes no more right now
  failed,   // a socket error: the connection is done
};

class ConnectionIo {
 public:
  explicit ConnectionIo(ConnectionSocket& socket) : socket_(socket) {}
  // The unread input must not be in this thread's receive buffer unless the new object stays on
  // this thread until its next receive (keep_unread() moves it out).
  ConnectionIo(ConnectionIo&& other) noexcept;
  ConnectionIo& operator=(ConnectionIo&&) = delete;

  // Bytes received and not yet consumed. The view, and any view of bytes consumed from it,
  // is valid until the next receive or suspension of this connection.
  std::string_view unread() const { return unread_; }
  void consume(std::size_t count) { unread_.remove_prefix(count); }
  // The bytes appended by the last successful receive (the tail of unread()).
  std::size_t last_received() const { return last_received_; }
  bool peer_closed() const { return peer_closed_; }

  // Waits until the socket is readable, then appends what arrived to the unread input.
  Task<ReceiveOutcome> receive();
  // Appends whatever is available without waiting.
  ReceiveOutcome receive_available();

  // What the socket holds beyond the unread input, checked without waiting and without touching
  // any buffer (so views of the input stay valid).
  enum class PeerState {
    quiet,          // nothing to read yet
    input_waiting,  // bytes have arrived
    gone,           // the peer has shut down its sending side with nothing left to read, or the
                    // socket failed
  };
  PeerState peek_peer();
  bool peer_has_gone() { return peek_peer() == PeerState::gone; }

  // Writes as much of the vectors from `next` on as the socket takes now, stepping `next` and
  // `count` past what went and adding its size to `written`.
  WriteOutcome write_available(iovec*& next, std::size_t& count, std::size_t& written);

  // Waits until the socket is writable. With `watch_peer`, it also watches for the peer going
  // away (end of stream with no input buffered) until new input arrives, and then clears
  // `watch_peer`. Returns false when the connection failed or the peer went away.
  Task<bool> wait_writable(bool& watch_peer);

  // Writes all of `pieces` (which may be changed and must stay valid across waits), waiting for
  // the socket as needed, watching the peer as wait_writable does.
  Task<bool> write_all(std::span<iovec> pieces, bool watch_peer);

  // Copies unread bytes out of the per-thread receive buffer; called before anything that may
  // suspend this connection or move it to another thread.
  void keep_unread();

  // Per-thread room for rendering one response head; its bytes must be copied before a wait.
  static std::span<char> response_head_buffer();

 private:
  ReceiveOutcome receive_now();
  // A quiet socket seen by the last receive no longer says anything once the connection has
  // written or waited; the end of the stream stays known.
  void forget_quiet() {
    if (behind_ == Behind::nothing) behind_ = Behind::unknown;
  }

  ConnectionSocket& socket_;
  std::string owned_;  // unread bytes that must survive a suspension
  std::string_view unread_;
  std::size_t last_received_ = 0;
  bool peer_closed_ = false;
  // What the last receive saw behind the bytes it took.
  enum class Behind : unsigned char { unknown, nothing, end_of_stream };
  Behind behind_ = Behind::unknown;
};

}  // namespace kestrel

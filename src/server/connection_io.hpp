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

class ConnectionIo {
 public:
  explicit ConnectionIo(ConnectionSocket& socket) : socket_(socket) {}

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

  // Writes all of `pieces` (which may be changed), waiting for the socket as needed. Pieces
  // that point into per-thread storage are copied before any wait. With `watch_peer`, a blocked
  // write also watches for the peer going away (end of stream with no input buffered) until
  // new input arrives. Returns false when the connection failed or the peer went away.
  Task<bool> write_all(std::span<iovec> pieces, bool watch_peer);

  // Per-thread room for rendering one response head; write_all copies what is left of it
  // before it waits.
  static std::span<char> response_head_buffer();

 private:
  void keep_unread();  // copies unread bytes out of the per-thread buffer
  ReceiveOutcome receive_now();
  // Waits until the socket is writable; with `watch_peer`, also until it is readable. Returns
  // false when the connection is done.
  Task<bool> wait_writable(bool& watch_peer);

  ConnectionSocket& socket_;
  std::string owned_;         // unread bytes that must survive a suspension
  std::string pending_head_;  // unwritten response-head bytes, while a write is blocked
  std::string_view unread_;
  std::size_t last_received_ = 0;
  bool peer_closed_ = false;
};

}  // namespace kestrel

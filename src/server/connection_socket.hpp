// A connection's socket and everything the connection knows of it: whether input may be
// waiting, whether it takes more output, whether the peer has shut down its side, and what a
// thread that blocked while serving it missed. Every read, peek and write goes through here,
// so what is known is updated in one place.
//
// What is known of the peer is fresh only right after a read or a peek found the socket
// drained. Anything else the connection does (a write, a handler that may block) lets time
// pass in which the peer may have moved without an event having reached the connection yet:
// asking then costs a peek, never a wrong answer.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "server/connection_input.hpp"
#include "server/response_write.hpp"

namespace kestrel {

class ConnectionSocket {
 public:
  explicit ConnectionSocket(int fd) : fd_(fd) {}

  int fd() const { return fd_; }

  // Takes in the epoll events that arrived.
  void note_events(std::uint32_t events);

  // Called after a call that may have blocked this thread (a handler): the events that arrived
  // for the socket meanwhile are taken in at once. Returns whether the thread blocked.
  bool resume_after_call();

  // --- Input.
  enum class Read : unsigned char { got, end, nothing, failed };
  // One read into `input` of what is waiting: new bytes (the end of the stream may have come
  // right behind them), the end of the stream, nothing yet, or a socket error. No system call
  // when no event has reported input since the socket was drained.
  Read read(ConnectionInput& input);
  // One read without waiting, even if no event has reported input: the socket may hold input
  // that a blocked thread's events did not report yet.
  Read read_now(ConnectionInput& input);
  // A read has returned the end of the stream: nothing more can come.
  bool end_read() const { return end_read_; }
  // Input or the end of the stream may be waiting in the socket, as far as is known.
  bool input_reported() const { return readable_; }
  // The peer's end of stream (or a reset) has been reported, maybe behind unread input.
  bool end_reported() const { return peer_shut_; }
  // Whether the peer has shut down its sending side with nothing left unread in the socket.
  // Peeks unless what is known is fresh.
  bool peer_gone();

  enum class Look : unsigned char { input, end, nothing, failed };
  // What the socket holds, looked at without taking anything.
  Look look();

  // --- Output.
  bool writable() const { return writable_; }
  WriteOutcome write(ResponseWrite& write, const ResponseBody& body);
  // Sends what the socket takes now of `bytes`; returns how many went.
  std::size_t send_some(std::string_view bytes);
  // Answers go out without waiting for earlier ones to be acknowledged (set once).
  void send_without_delay();

  // --- Closing.
  // Stops sending: what is queued still goes, followed by the end of the stream.
  bool shut_down_sending();
  enum class Discard : unsigned char { nothing_more_now, end, failed };
  // Reads and drops what is waiting, adding its size to `discarded`, until nothing is left
  // now, the stream ends, or more than `limit` bytes have been dropped (failed).
  Discard discard_input(std::uint32_t& discarded, std::uint32_t limit);

 private:
  Read take(ConnectionInput& input);

  int fd_;
  // Input may be waiting: an event said so and no read has drained the socket since. A socket
  // that already holds input when it is registered reports it in its first event.
  bool readable_ = false;
  bool writable_ = true;    // the socket may take more: no write has been refused since
  bool peer_shut_ = false;  // the peer's end of stream (or a reset) was reported
  bool end_read_ = false;   // a read returned the end of the stream
  bool fresh_ = false;      // the last read or peek found the socket drained, and nothing since
  bool no_delay_ = false;
};

}  // namespace kestrel

// A response on its way to the socket: the head rendered for it, the pieces of its body, and how
// far the write has got.
#pragma once

#include <sys/uio.h>

#include <cstddef>
#include <string>
#include <string_view>

#include "http/response.hpp"

namespace kestrel {

enum class WriteOutcome : unsigned char {
  done,     // every byte went
  blocked,  // the socket takes no more right now
  failed,   // a socket error: the connection is done
};

class ResponseWrite {
 public:
  // `head` is in this thread's head buffer; the body follows it when `with_body`. `watch_peer`:
  // while the write is blocked, a peer that goes away ends the connection. `persistent`: the
  // connection goes on after this response.
  ResponseWrite(std::string_view head, bool with_body, bool watch_peer, bool persistent)
      : head_(head), with_body_(with_body), watch_peer_(watch_peer), persistent_(persistent) {}

  // Writes what the socket takes now of what is left, in one writev where it can. The write
  // keeps no pointer into `body` between calls.
  WriteOutcome write_available(int fd, const ResponseBody& body);

  // Copies the unsent head bytes out of the thread's buffer, before the connection waits.
  void keep_head();
  // Whether the unsent head still lies in the thread's buffer.
  bool head_in_thread_buffer() const { return !head_kept_ && !head_.empty(); }

  bool watch_peer() const { return watch_peer_; }
  void stop_watching_peer() { watch_peer_ = false; }
  bool persistent() const { return persistent_; }

 private:
  std::string_view head_;  // unsent head bytes in this thread's head buffer, before any wait
  std::string kept_head_;  // unsent head bytes once the write has had to wait
  std::size_t body_sent_ = 0;
  bool head_kept_ = false;
  bool with_body_;
  bool watch_peer_;
  bool persistent_;
};

// Writes as much of the vectors from `next` on as the socket takes now, stepping `next` and
// `count` past what went and adding its size to `written`.
WriteOutcome write_vectors(int fd, iovec*& next, std::size_t& count, std::size_t& written);

}  // namespace kestrel

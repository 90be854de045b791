// A response on its way to the socket: the head rendered for it, the pieces of its body, and how
// far the write has got.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "http/response.hpp"
#include "server/connection_io.hpp"

namespace kestrel {

class ResponseWrite {
 public:
  // `head` is in this thread's head buffer; the body follows it when `with_body`. `watch_peer`:
  // a blocked write also watches for the peer going away. `persistent`: the connection goes on
  // after this response.
  ResponseWrite(std::string_view head, bool with_body, bool watch_peer, bool persistent)
      : head_(head), with_body_(with_body), watch_peer_(watch_peer), persistent_(persistent) {}

  // Writes what the socket takes now of what is left. The write keeps no pointer into `body`
  // between calls, so the response may move while the write waits; when it has to wait, the
  // unsent head bytes are copied out of the thread's buffer.
  WriteOutcome write_available(ConnectionIo& io, const ResponseBody& body);

  bool& watch_peer() { return watch_peer_; }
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

}  // namespace kestrel

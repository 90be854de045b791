// The body of a request as a handler reads it: pieces after the transfer coding is removed.
#pragma once

#include <optional>
#include <string_view>

#include "routing/task.hpp"

namespace kestrel {

inline constexpr std::string_view body_read_error_text = "error reading a body from connection";

class BodyStream {
 public:
  enum class Status { data, end, error };
  struct Piece {
    Status status;
    std::string_view data;  // for Status::data; valid until the next read
  };

  // The next piece of body data, the end of the body, or a failure (the peer closed early,
  // malformed chunked framing). The first read sends "100 Continue" when the client asked.
  virtual Task<Piece> read() = 0;

  // The whole rest of the body, when it has already arrived in one piece and reading it needs
  // no interim response; it is then consumed. The view is valid until the handler returns.
  // Nothing otherwise: read() is the way.
  virtual std::optional<std::string_view> take_whole() = 0;

 protected:
  ~BodyStream() = default;
};

}  // namespace kestrel

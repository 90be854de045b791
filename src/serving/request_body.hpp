// The body of one request, delivered in pieces after the transfer coding is removed.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "serving/chunked_decoder.hpp"
#include "serving/connection_io.hpp"
#include "serving/request_framing.hpp"
#include "serving/task.hpp"

namespace kestrel {

inline constexpr std::string_view body_read_error_text = "error reading a body from connection";

class RequestBody {
 public:
  enum class Status { data, end, error };
  struct Piece {
    Status status;
    std::string_view data;  // for Status::data; valid until the next read
  };

  RequestBody(ConnectionIo& io, BodyFraming framing, bool expects_continue);

  // The next piece of body data, the end of the body, or a failure (the peer closed early,
  // malformed chunked framing). The first read sends "100 Continue" when the client asked.
  Task<Piece> read();

  // Whether every byte of the body has been received and consumed.
  bool complete() const { return state_ == State::complete; }
  bool failed() const { return state_ == State::failed; }
  // How many bytes of the connection's unread input the rest of the body takes, when all of it
  // has arrived; nothing while more is to come (or the framing is malformed).
  std::optional<std::size_t> buffered_rest() const;

  // The peer went away once the body had arrived, while the handler waited for it: the read
  // that noticed failed, and the request must be dropped without an answer.
  bool peer_gone() const { return peer_gone_; }

  // Consumes the rest of the body from what is buffered plus one read of what is available,
  // without waiting and without an interim response. Returns whether the body is now complete.
  bool drain_available();

  // Called once the final response has begun: no interim response may follow.
  void response_started() { continue_pending_ = false; }

 private:
  enum class State : std::uint8_t { reading, complete, failed };
  // Takes the next piece from the unread input, or nothing when more input is needed.
  std::optional<Piece> take_buffered();

  ConnectionIo& io_;
  BodyKind kind_;
  std::uint64_t remaining_;  // for BodyKind::length
  ChunkedDecoder chunked_;
  State state_;
  bool continue_pending_;
  bool peer_gone_ = false;
};

}  // namespace kestrel

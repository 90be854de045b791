// The body of one request on its connection, delivered in pieces after the transfer coding is
// removed.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "http/chunked_decoder.hpp"
#include "http/request_framing.hpp"
#include "routing/body_stream.hpp"
#include "routing/task.hpp"
#include "server/connection_io.hpp"

namespace kestrel {

class RequestBody final : public BodyStream {
 public:
  RequestBody(ConnectionIo& io, BodyFraming framing, bool expects_continue);

  Task<Piece> read() override;
  std::optional<std::string_view> take_whole() override;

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

  // Follows the connection's input to where it has moved.
  void attach(ConnectionIo& io) { io_ = &io; }

 private:
  enum class State : std::uint8_t { reading, complete, failed };
  // Takes the next piece from the unread input, or nothing when more input is needed.
  std::optional<Piece> take_buffered();

  ConnectionIo* io_;
  BodyKind kind_;
  std::uint64_t remaining_;  // for BodyKind::length
  ChunkedDecoder chunked_;
  State state_;
  bool continue_pending_;
  bool peer_gone_ = false;
};

}  // namespace kestrel

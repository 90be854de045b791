// The body of one request, taken from the connection's input as it arrives, with its transfer
// coding removed.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "http/chunked_decoder.hpp"
#include "http/request_framing.hpp"
#include "server/connection_input.hpp"

namespace kestrel {

class RequestBody {
 public:
  RequestBody() = default;
  explicit RequestBody(BodyFraming framing);

  enum class Status : std::uint8_t { data, end, error, need_more };
  struct Piece {
    Status status;
    std::string_view data;  // for Status::data: valid until the input is next received into
  };

  // Takes the next piece of body content from the unread input: data, the end of the body,
  // malformed framing, or need_more when the unread input holds no more of it.
  Piece take(ConnectionInput& input);

  // The whole body, when all of it is in the unread input as one run of bytes (a length-framed
  // body); it is then consumed. Nothing otherwise.
  std::optional<std::string_view> take_whole(ConnectionInput& input);

  // Consumes whatever of the body the unread input holds; returns whether the body is complete.
  bool skip_buffered(ConnectionInput& input);

  // How many bytes of `input` the rest of the body takes, when all of it has arrived; nothing
  // while more is to come (or the framing is malformed).
  std::optional<std::size_t> buffered_rest(std::string_view input) const;

  bool complete() const { return state_ == State::complete; }
  // Whether the body has any content to read at all (a length above 0, or chunked).
  bool empty_from_start() const { return empty_from_start_; }

 private:
  enum class State : std::uint8_t { reading, complete, failed };

  BodyKind kind_ = BodyKind::none;
  State state_ = State::complete;
  bool empty_from_start_ = true;
  std::uint64_t remaining_ = 0;  // for BodyKind::length
  ChunkedDecoder chunked_;
};

}  // namespace kestrel

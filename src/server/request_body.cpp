/*
 * Takes a request body out of the connection's input, framed by a length or by chunks, and tracks
 * what is still due. The core step is take(), which consumes one piece and moves the state on;
 * skip_buffered loops over it, and take_whole is a shortcut that hands over a length-framed body
 * as one view. The state leaves reading for complete or failed and then stays there.
 */
#include "server/request_body.hpp"

#include <algorithm>

namespace kestrel {

// empty_from_start_ is computed from state_, so state_ must stay declared before it. A chunked
// body starts as reading even if it proves empty, since its size shows only in decoding.
RequestBody::RequestBody(BodyFraming framing)
    : kind_(framing.kind),
      state_(framing.kind == BodyKind::none ||
                     (framing.kind == BodyKind::length && framing.length == 0)
                 ? State::complete
                 : State::reading),
      empty_from_start_(state_ == State::complete),
      remaining_(framing.length) {}

std::optional<std::size_t> RequestBody::buffered_rest(std::string_view input) const {
  if (state_ == State::complete) return 0;
  if (state_ == State::failed) return std::nullopt;
  if (kind_ == BodyKind::length) {
    if (input.size() < remaining_) return std::nullopt;
    return static_cast<std::size_t>(remaining_);
  }
  // Chunked: run a copy of the decoder over what is buffered, to find where the body ends.
  ChunkedDecoder decoder = chunked_;
  std::size_t taken = 0;
  for (;;) {
    ChunkedDecoder::Step step = decoder.decode(input.substr(taken));
    taken += step.consumed;
    if (step.status == ChunkedDecoder::Status::done) return taken;
    if (step.status != ChunkedDecoder::Status::data) return std::nullopt;
  }
}

RequestBody::Piece RequestBody::take(ConnectionInput& input) {
  if (state_ == State::complete) return {Status::end, {}};
  if (state_ == State::failed) return {Status::error, {}};
  std::string_view unread = input.unread();
  if (kind_ == BodyKind::length) {
    if (unread.empty()) return {Status::need_more, {}};
    const std::size_t size =
        static_cast<std::size_t>(std::min<std::uint64_t>(remaining_, unread.size()));
    input.consume(size);
    // With 10 bytes due and 4 unread, 4 go out and 6 remain. The last piece is still returned as
    // data; the end is reported by the following call.
    remaining_ -= size;
    if (remaining_ == 0) state_ = State::complete;
    return {Status::data, unread.substr(0, size)};
  }
  for (;;) {
    ChunkedDecoder::Step step = chunked_.decode(input.unread());
    input.consume(step.consumed);
    switch (step.status) {
      case ChunkedDecoder::Status::data:
        // The step gave no content, so decoding goes on rather than return an empty data piece.
        if (step.data.empty()) continue;
        return {Status::data, step.data};
      case ChunkedDecoder::Status::done:
        state_ = State::complete;
        return {Status::end, {}};
      case ChunkedDecoder::Status::error:
        state_ = State::failed;
        return {Status::error, {}};
      case ChunkedDecoder::Status::need_more:
        return {Status::need_more, {}};
    }
  }
}

std::optional<std::string_view> RequestBody::take_whole(ConnectionInput& input) {
  if (state_ == State::complete) return std::string_view{};
  // Chunk headers break up chunked content, so it is not offered as one view. Nothing is consumed
  // when this returns nothing, and take() can still read the body.
  if (kind_ != BodyKind::length || state_ != State::reading) return std::nullopt;
  std::string_view unread = input.unread();
  if (unread.size() < remaining_) return std::nullopt;
  const std::size_t size = static_cast<std::size_t>(remaining_);
  input.consume(size);
  remaining_ = 0;
  state_ = State::complete;
  return unread.substr(0, size);
}

bool RequestBody::skip_buffered(ConnectionInput& input) {
  for (;;) {
    const Status status = take(input).status;
    // False covers both a body still arriving and malformed framing.
    if (status != Status::data) return state_ == State::complete;
  }
}

}  // namespace kestrel

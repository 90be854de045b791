#include "server/request_body.hpp"

#include <algorithm>
#include <array>

#include "http/response_head_writer.hpp"

namespace kestrel {

RequestBody::RequestBody(ConnectionIo& io, BodyFraming framing, bool expects_continue)
    : io_(&io),
      kind_(framing.kind),
      remaining_(framing.length),
      state_(framing.kind == BodyKind::none ||
                     (framing.kind == BodyKind::length && framing.length == 0)
                 ? State::complete
                 : State::reading),
      continue_pending_(expects_continue && state_ == State::reading) {}

std::optional<std::size_t> RequestBody::buffered_rest() const {
  if (state_ == State::complete) return 0;
  if (state_ == State::failed) return std::nullopt;
  std::string_view input = io_->unread();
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

std::optional<RequestBody::Piece> RequestBody::take_buffered() {
  std::string_view input = io_->unread();
  if (kind_ == BodyKind::length) {
    if (input.empty()) return std::nullopt;
    std::size_t take = static_cast<std::size_t>(std::min<std::uint64_t>(remaining_, input.size()));
    io_->consume(take);
    remaining_ -= take;
    if (remaining_ == 0) state_ = State::complete;
    return Piece{Status::data, input.substr(0, take)};
  }
  for (;;) {
    ChunkedDecoder::Step step = chunked_.decode(io_->unread());
    io_->consume(step.consumed);
    switch (step.status) {
      case ChunkedDecoder::Status::data:
        if (step.data.empty()) continue;
        return Piece{Status::data, step.data};
      case ChunkedDecoder::Status::done:
        state_ = State::complete;
        return Piece{Status::end, {}};
      case ChunkedDecoder::Status::error:
        state_ = State::failed;
        return Piece{Status::error, {}};
      case ChunkedDecoder::Status::need_more:
        return std::nullopt;
    }
  }
}

Task<RequestBody::Piece> RequestBody::read() {
  if (state_ == State::complete) co_return Piece{Status::end, {}};
  if (state_ == State::failed) co_return Piece{Status::error, {}};
  if (continue_pending_) {
    continue_pending_ = false;
    std::array<iovec, 1> interim{
        iovec{const_cast<char*>(continue_response.data()), continue_response.size()}};
    if (!co_await io_->write_all(interim, false)) {
      state_ = State::failed;
      co_return Piece{Status::error, {}};
    }
  }
  bool waited = false;
  for (;;) {
    // Once the body has arrived after a wait, a peer that has already shut down its sending
    // side (with nothing sent beyond the body) is gone: the handler does not go on.
    if (waited) {
      std::optional<std::size_t> rest = buffered_rest();
      if (rest && *rest == io_->unread().size() && io_->peer_has_gone()) {
        peer_gone_ = true;
        state_ = State::failed;
        co_return Piece{Status::error, {}};
      }
    }
    if (std::optional<Piece> piece = take_buffered()) co_return *piece;
    ReceiveOutcome outcome = co_await io_->receive();
    if (outcome != ReceiveOutcome::received) {
      state_ = State::failed;
      co_return Piece{Status::error, {}};
    }
    waited = true;
  }
}

std::optional<std::string_view> RequestBody::take_whole() {
  if (continue_pending_) return std::nullopt;
  if (state_ == State::complete) return std::string_view{};
  if (kind_ != BodyKind::length || state_ != State::reading) return std::nullopt;
  std::string_view input = io_->unread();
  if (input.size() < remaining_) return std::nullopt;
  const std::size_t size = static_cast<std::size_t>(remaining_);
  io_->consume(size);
  remaining_ = 0;
  state_ = State::complete;
  return input.substr(0, size);
}

bool RequestBody::drain_available() {
  continue_pending_ = false;
  bool read_once = false;
  while (state_ == State::reading) {
    if (take_buffered()) continue;
    if (read_once || io_->receive_available() != ReceiveOutcome::received) break;
    read_once = true;
  }
  return state_ == State::complete;
}

}  // namespace kestrel

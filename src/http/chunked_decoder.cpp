/*
 * Runs a state machine over a chunked body: framing bytes go one at a time through advance, while
 * chunk data is handed back in bulk as views into the caller's input. The state, the remaining
 * size and the digit flag persist between calls, so a split may fall anywhere, even inside a size.
 * The caller drops the consumed bytes and calls again until done or error.
 */
#include "http/chunked_decoder.hpp"

#include <algorithm>
#include <limits>

namespace kestrel {
namespace {

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Control bytes other than HTAB: never part of an extension or a trailer line.
bool is_control(char c) {
  const auto u = static_cast<unsigned char>(c);
  return (u < 0x20 && c != '\t') || u == 0x7F;
}

}  // namespace

ChunkedDecoder::Step ChunkedDecoder::decode(std::string_view input) {
  std::size_t pos = 0;
  while (true) {
    // Both end states are tested before the empty-input check, so a later call repeats the answer
    // and consumes nothing.
    if (state_ == State::done) return {Status::done, pos, {}};
    if (state_ == State::failed) return {Status::error, pos, {}};
    if (pos == input.size()) return {Status::need_more, pos, {}};
    if (state_ == State::data) {
      // With 10 bytes left in the chunk and 4 in the input, this returns 4 and leaves 6 for the
      // next call. Neither operand can be zero here, so a data step is never empty.
      const std::size_t n = static_cast<std::size_t>(
          std::min<std::uint64_t>(remaining_, static_cast<std::uint64_t>(input.size() - pos)));
      remaining_ -= n;
      if (remaining_ == 0) state_ = State::data_cr;
      return {Status::data, pos + n, input.substr(pos, n)};
    }
    state_ = advance(input[pos++]);
  }
}

ChunkedDecoder::State ChunkedDecoder::advance(char c) {
  switch (state_) {
    case State::size:
      if (const int digit = hex_value(c); digit >= 0) {
        // Beyond this bound the shift would drop high bits, so a seventeenth significant digit
        // fails; leading zeros do not count. For "1A" the value goes from 1 to 16 + 10 = 26.
        if (remaining_ > (std::numeric_limits<std::uint64_t>::max() >> 4)) return State::failed;
        remaining_ = (remaining_ << 4) | static_cast<std::uint64_t>(digit);
        size_started_ = true;
        return State::size;
      }
      if (!size_started_) return State::failed;
      if (c == '\r') return State::size_lf;
      if (c == ';') return State::extension;
      if (c == ' ' || c == '\t') return State::size_ows;
      return State::failed;
    case State::size_ows:
      if (c == ' ' || c == '\t') return State::size_ows;
      // Blanks are accepted only ahead of an extension: "5 ;x" goes on, "5 " followed by CR fails.
      return c == ';' ? State::extension : State::failed;
    case State::extension:
      // Names and values are not checked further: the extensions are skipped, and only a CR
      // can end the line.
      if (c == '\r') return State::size_lf;
      if (c == '"') return State::extension_quoted;
      return is_control(c) ? State::failed : State::extension;
    case State::extension_quoted:
      if (c == '"') return State::extension;
      if (c == '\\') return State::extension_quoted_escape;
      return is_control(c) ? State::failed : State::extension_quoted;
    case State::extension_quoted_escape:
      return is_control(c) ? State::failed : State::extension_quoted;
    case State::size_lf:
      if (c != '\n') return State::failed;
      return remaining_ == 0 ? State::trailer_line_start : State::data;
    case State::data_cr:
      return c == '\r' ? State::data_lf : State::failed;
    case State::data_lf:
      if (c != '\n') return State::failed;
      // Only the flag needs resetting, since remaining_ reached zero when the data ended.
      size_started_ = false;
      return State::size;
    case State::trailer_line_start:
      if (c == '\r') return State::final_lf;
      return is_control(c) ? State::failed : State::trailer_line;
    case State::trailer_line:
      if (c == '\r') return State::trailer_lf;
      return is_control(c) ? State::failed : State::trailer_line;
    case State::trailer_lf:
      return c == '\n' ? State::trailer_line_start : State::failed;
    case State::final_lf:
      return c == '\n' ? State::done : State::failed;
    case State::data:
    case State::done:
    case State::failed:
      break;
  }
  return State::failed;
}

}  // namespace kestrel

// Incremental decoder of the chunked transfer coding (chunk extensions and trailers skipped).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace kestrel {

class ChunkedDecoder {
 public:
  enum class Status { need_more, data, done, error };

  struct Step {
    Status status;
    std::size_t consumed = 0;  // bytes of the input used by this step
    std::string_view data;     // for Status::data: a view into the input
  };

  // Decodes from the front of `input`. Returns at most one piece of chunk data per call;
  // need_more when all of `input` has been consumed without a piece; done once the last chunk
  // and the trailer section have ended (bytes after that are not consumed); error on malformed
  // framing. Keeps no copy of the input: it may be fed in pieces of any size.
  Step decode(std::string_view input);

  bool finished() const { return state_ == State::done; }

 private:
  enum class State : std::uint8_t {
    size,                     // chunk-size hex digits
    size_ows,                 // spaces or tabs after the size, before ';'
    extension,                // chunk extensions, up to CR
    extension_quoted,         // inside a quoted extension value
    extension_quoted_escape,  // after a backslash in a quoted value
    size_lf,                  // the LF ending the chunk-size line
    data,                     // chunk data
    data_cr,                  // the CR after chunk data
    data_lf,                  // the LF after chunk data
    trailer_line_start,       // start of a trailer field line, or CR of the final empty line
    trailer_line,             // inside a trailer field line
    trailer_lf,               // the LF ending a trailer field line
    final_lf,                 // the LF of the final empty line
    done,
    failed
  };

  // Takes one framing byte; returns the state after it (State::failed on an error).
  State advance(char c);

  State state_ = State::size;
  std::uint64_t remaining_ = 0;  // the chunk size being read, then the unread bytes of its data
  bool size_started_ = false;    // at least one hex digit of the current chunk size seen
};

}  // namespace kestrel

// Parses one HTTP/1.x request head from the start of a byte buffer, without copying: in one call,
// or as its bytes arrive, resuming where the previous call stopped.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "http/request_head.hpp"

namespace kestrel {

enum class HeadParseStatus {
  complete,          // `consumed` bytes (leading empty lines included) form the head
  incomplete,        // no error so far; more bytes are needed
  bad_request,       // 400
  uri_too_long,      // 414
  fields_too_large,  // 431: more than 100 header lines, or a full buffer without a complete head
  http2_preface,     // the head is the HTTP/2 client connection preface: close silently
};

struct HeadParseResult {
  HeadParseStatus status;
  std::size_t consumed = 0;
};

// `buffer` holds every byte received since the previous head ended. The views in `out` point
// into `buffer` and are valid while it is. An incomplete head in a buffer of max_head_bytes or
// more gives fields_too_large. Bytes are judged in order: once the bytes seen prove the head
// wrong, the refusal is given whatever follows, so the answer for a buffer never depends on how
// its bytes were split between reads. Empty lines before the request line are skipped but count
// toward max_head_bytes, and only the first max_head_bytes bytes are ever looked at.
HeadParseResult parse_request_head(std::string_view buffer, RequestHead& out);

// Parses one request head as its bytes arrive. `buffer` holds every byte received since the
// previous head ended (leading empty lines included); between calls it may only grow at its end,
// and it may move in memory. Work already done is not repeated: each call judges only the new
// bytes (and at most the few bytes of a partly seen line end or HTTP/2 preface it must look at
// again). Every call gives the answer parse_request_head gives for the same buffer.
//
// The state holds offsets, never pointers. `out` is filled only by a call that returns complete,
// with views into that call's buffer; other calls may leave anything in it. Once an answer other
// than incomplete has been given, later calls give it again until reset(). A buffer shorter than
// the bytes already judged starts the head over.
class RequestHeadParser {
 public:
  HeadParseResult parse(std::string_view buffer, RequestHead& out);
  // The peer closed its sending side: `buffer` is all there will be. Bytes that so far only
  // matched the start of the HTTP/2 client connection preface are now judged as an HTTP/1 head
  // (so "PRI * HTTP/2.0\r\n\r\n" gives bad_request; a still-incomplete head gives incomplete).
  HeadParseResult finish(std::string_view buffer, RequestHead& out);
  // Back to the start of a new head.
  void reset() { *this = RequestHeadParser(); }

 private:
  enum class Phase : std::uint8_t;  // where in the head the next byte falls

  template <bool fill>
  HeadParseResult run(std::string_view window, RequestHead& out);
  HeadParseResult repeat(std::string_view window, RequestHead& out) const;

  std::uint32_t pos_ = 0;         // the first byte not yet judged; the bytes consumed once decided
  std::uint32_t mark_ = 0;        // where the method, target or field name being read began
  std::uint32_t head_start_ = 0;  // where the request line (or the HTTP/2 preface) begins
  Phase phase_{};
  std::uint8_t step_ = 0;  // bytes of "HTTP/1." matched so far; once decided, the status
  std::uint8_t header_count_ = 0;
};

}  // namespace kestrel

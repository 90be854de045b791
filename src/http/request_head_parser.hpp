// Parses one HTTP/1.x request head from the start of a byte buffer, without copying.
#pragma once

#include <cstddef>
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
// more gives fields_too_large.
HeadParseResult parse_request_head(std::string_view buffer, RequestHead& out);

}  // namespace kestrel

// A parsed HTTP/1.x request head: views into the connection's input bytes.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "http/http_limits.hpp"
#include "http/request_target.hpp"

namespace kestrel {

enum class HttpVersion : std::uint8_t { http10, http11 };

struct HeaderField {
  std::string_view name;   // as received; compare without regard to case
  std::string_view value;  // surrounding spaces and tabs removed
};

struct RequestHead {
  std::string_view method;
  std::string_view raw_target;
  RequestTarget target;
  HttpVersion version = HttpVersion::http11;
  std::array<HeaderField, max_header_lines> headers;
  std::size_t header_count = 0;

  // The first header whose name equals `lower_name` without regard to case.
  const HeaderField* find(std::string_view lower_name) const;
};

// Compares `a` with the lower-case text `lower` without regard to ASCII case.
bool equals_ignoring_case(std::string_view a, std::string_view lower);

}  // namespace kestrel

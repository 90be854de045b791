// The status codes this server sends.
#pragma once

#include <cstdint>

namespace kestrel::status {

// Names the codes as 16-bit constants, the type reason_phrase takes; a code added here needs a
// case there too, or its phrase comes out empty.
inline constexpr std::uint16_t ok = 200;
inline constexpr std::uint16_t bad_request = 400;
inline constexpr std::uint16_t not_found = 404;
inline constexpr std::uint16_t method_not_allowed = 405;
inline constexpr std::uint16_t payload_too_large = 413;
inline constexpr std::uint16_t uri_too_long = 414;
inline constexpr std::uint16_t unsupported_media_type = 415;
inline constexpr std::uint16_t unprocessable_entity = 422;
inline constexpr std::uint16_t request_header_fields_too_large = 431;

}  // namespace kestrel::status

// Renders the status line and headers of a response into a caller's buffer.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

#include "http/request_head.hpp"
#include "http/response.hpp"

namespace kestrel {

struct HeadWriteOptions {
  HttpVersion version = HttpVersion::http11;
  bool head_request = false;    // HEAD: the length stays, no body follows
  bool add_keep_alive = false;  // HTTP/1.0 persistent connection: "connection: keep-alive"
  std::string_view date;
};

// Room enough for any head this server writes.
inline constexpr std::size_t response_head_capacity = 1024;

// Writes the head, ending with the empty line, into `out` and returns its length; returns 0,
// having written nothing past `out`, when the head does not fit.
std::size_t write_response_head(const Response& response, const HeadWriteOptions& options,
                                std::span<char> out);

// The head of an automatic answer (400, 414, 431): status line, "content-length: 0", "date".
// Returns 0 when it does not fit into `out`.
std::size_t write_automatic_answer(std::uint16_t status, HttpVersion version, std::string_view date,
                                   std::span<char> out);

// The interim response "HTTP/1.1 100 Continue" and the empty line.
inline constexpr std::string_view continue_response = "HTTP/1.1 100 Continue\r\n\r\n";

}  // namespace kestrel

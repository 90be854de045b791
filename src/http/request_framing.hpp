// Decisions taken from a parsed head: persistence, body framing, and the expect rule.
#pragma once

#include <cstdint>
#include <optional>

#include "http/request_head.hpp"

namespace kestrel {

enum class BodyKind : std::uint8_t { none, length, chunked };

struct BodyFraming {
  BodyKind kind = BodyKind::none;
  std::uint64_t length = 0;  // for BodyKind::length
  // Both transfer-encoding and content-length were present: the connection must be closed
  // after the response, so that the two framings can never be told apart by a later request.
  bool close_after_response = false;
};

// Whether the connection stays open after this exchange, from the version and "connection".
bool wants_persistence(const RequestHead& head);

// The framing of the request body, or nothing when it must be refused with 400.
std::optional<BodyFraming> decide_body_framing(const RequestHead& head);

// Whether the request asks for an interim 100 Continue before its body (HTTP/1.1 only).
bool expects_continue(const RequestHead& head);

}  // namespace kestrel

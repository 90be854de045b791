// What a route's handler is and what it produces.
//
// A handler sees the parsed request head and answers at once, or says that it needs the body,
// with the most it will take. The connection then collects the body and calls the handler back
// with it, or with why it could not be had; the head is gone by then, since its views point
// into input that the wait for the body replaces.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <variant>

#include "http/request_head.hpp"
#include "http/response.hpp"
#include "routing/refusal.hpp"

namespace kestrel {

inline constexpr std::string_view body_read_error_text = "error reading a body from connection";

// What a handler produces: HTML text (as body pieces), nothing, or a refusal.
struct HtmlText {
  ResponseBody body;
};
struct NoContent {};
using HandlerResult = std::variant<HtmlText, NoContent, Refusal>;

// How collecting a body ended.
enum class BodyOutcome : std::uint8_t {
  complete,    // the whole body, within the limit
  too_large,   // more than the limit arrived: collecting stopped at the piece that crossed it
  unreadable,  // malformed chunked framing, or the peer closed before the body's end
};

// A handler's request for the body: the connection collects at most `limit` bytes of body
// content (after the transfer coding is removed) and then calls `on_body`. `body` is the
// whole body for BodyOutcome::complete and empty otherwise; it is valid during the call.
struct BodyRequest {
  std::size_t limit = 0;
  HandlerResult (*on_body)(BodyOutcome outcome, std::string_view body) = nullptr;
};

// The handler's answer to the head: a result, or the body it needs first.
using HandlerStart = std::variant<HandlerResult, BodyRequest>;

struct RouteHandler {
  HandlerStart (*start)(const RequestHead& head) = nullptr;
};

}  // namespace kestrel

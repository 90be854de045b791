// What a route's handler is and what it produces.
//
// A handler runs in two phases. The first sees the parsed request head and answers at once, or
// hands over to a body phase. The body phase sees only the body stream: the head's views point
// into the connection's input, which a wait for more body bytes may replace, so no type lets the
// body phase reach them.
#pragma once

#include <string_view>
#include <variant>

#include "http/request_head.hpp"
#include "http/response.hpp"
#include "routing/body_stream.hpp"
#include "routing/refusal.hpp"
#include "routing/task.hpp"

namespace kestrel {

// What a handler produces: HTML text (as body pieces), nothing, or a refusal.
struct HtmlText {
  ResponseBody body;
};
struct NoContent {};
using HandlerResult = std::variant<HtmlText, NoContent, Refusal>;

// The phase that reads the body.
struct BodyPhase {
  // Reads the body as it arrives.
  Task<HandlerResult> (*read)(BodyStream& body) = nullptr;
  // The same, given the whole body when it has already arrived (BodyStream::take_whole), so that
  // the common case needs no coroutine. Optional.
  HandlerResult (*read_whole)(std::string_view body) = nullptr;
};

// The first phase's decision: an answer, or the body phase still to run.
using HandlerStart = std::variant<HandlerResult, BodyPhase>;

struct RouteHandler {
  HandlerStart (*start)(const RequestHead& head) = nullptr;
};

}  // namespace kestrel

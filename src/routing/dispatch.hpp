// Dispatch: matching a request against the route table and running its handler.
#pragma once

#include <optional>

#include "http/request_head.hpp"
#include "http/response.hpp"
#include "routing/body_stream.hpp"
#include "routing/handler.hpp"
#include "routing/route_table.hpp"
#include "routing/task.hpp"

namespace kestrel {

// A handler's body phase that has to wait for the body, with what finishing its response needs.
struct PendingBodyPhase {
  BodyPhase phase;
  bool head_request;
};

// Matches the request against the table and runs the handler's first phase, and its body phase
// too when the whole body has already arrived. Returns nothing with `response` complete and
// finished (allow, content-length, HEAD body removal), or the body phase still to run with
// finish_body_phase. The head is not used after this returns.
std::optional<PendingBodyPhase> dispatch_request(const RouteTable& table, const RequestHead& head,
                                                 BodyStream& body, Response& response);

// Runs a body phase that waits for the body, and finishes the response.
Task<void> finish_body_phase(const RouteTable& table, PendingBodyPhase pending, BodyStream& body,
                             Response& response);

}  // namespace kestrel

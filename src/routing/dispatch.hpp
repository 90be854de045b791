// Dispatch: matching a request against the route table and running its handler.
#pragma once

#include <optional>
#include <string_view>

#include "http/request_head.hpp"
#include "http/response.hpp"
#include "routing/handler.hpp"
#include "routing/route_table.hpp"

namespace kestrel {

// A handler that waits for the body, with what finishing its response needs.
struct PendingBody {
  BodyRequest request;
  bool head_request = false;
};

// Matches the request against the table and runs the handler. Returns nothing with `response`
// complete and finished (allow, content-length, HEAD body removal), or the body the handler
// needs, to be collected and handed to finish_with_body. The head is not used after this
// returns.
std::optional<PendingBody> dispatch_request(const RouteTable& table, const RequestHead& head,
                                            Response& response);

// Hands the collected body (or why there is none) to the handler, and finishes the response.
void finish_with_body(const RouteTable& table, const PendingBody& pending, BodyOutcome outcome,
                      std::string_view body, Response& response);

}  // namespace kestrel

// Turning a handler's result into a response, and finishing every response the same way.
#pragma once

#include "http/response.hpp"
#include "routing/handler.hpp"
#include "routing/route_table.hpp"

namespace kestrel {

// The response for a handler's result (before finishing).
Response convert_result(HandlerResult&& result);

// Adds "allow" to a 405 and "content-length" where missing, and removes a HEAD body.
void finish_response(Response& response, const RouteTable& table, bool head_request);

}  // namespace kestrel

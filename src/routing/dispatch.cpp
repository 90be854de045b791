/*
 * Turns a request head into a finished response, in one step or two. The path and method choose a
 * handler from the table, which answers at once or asks for the body. In the second case the
 * caller keeps the PendingBody, collects the body and passes both to finish_with_body. Both routes
 * end in finish_response.
 */
#include "routing/dispatch.hpp"

#include <array>
#include <utility>

#include "http/http_status.hpp"
#include "routing/methods.hpp"
#include "routing/response_conversion.hpp"

namespace kestrel {
namespace {

// The order in which (request method, slot) pairs are tried.
constexpr std::array<std::pair<Method, Method>, 9> dispatch_order = {{
    {Method::head, Method::head},
    {Method::head, Method::get},
    {Method::get, Method::get},
    {Method::post, Method::post},
    {Method::options, Method::options},
    {Method::patch, Method::patch},
    {Method::put, Method::put},
    {Method::delete_, Method::delete_},
    {Method::trace, Method::trace},
}};

// The handler for the request, or nothing with `status` set to the table's own answer.
const RouteHandler* choose_handler(const RouteTable& table, const RequestHead& head,
                                   std::uint16_t& status) {
  // The path is judged before the method, so a wrong path gives 404 whatever the method.
  if (head.target.path != table.path()) {
    status = status::not_found;
    return nullptr;
  }
  Method method = method_of(head.method);
  // HEAD tries its own slot first and then the GET slot, so a route with just a GET handler still
  // answers HEAD.
  for (auto [asked, slot] : dispatch_order) {
    if (asked == method && table.slot(slot)) return table.slot(slot);
  }
  status = status::method_not_allowed;
  return nullptr;
}

}  // namespace

std::optional<PendingBody> dispatch_request(const RouteTable& table, const RequestHead& head,
                                            Response& response) {
  const bool head_request = head.method == "HEAD";
  std::uint16_t status = status::ok;
  const RouteHandler* handler = choose_handler(table, head, status);
  if (!handler) {
    response = Response{};
    response.status = status;  // the table's own answers (404, 405) have an empty body
  } else {
    HandlerStart start = handler->start(head);
    // `response` is left untouched here. The HEAD flag is saved because the head is gone when the
    // body arrives.
    if (auto* body = std::get_if<BodyRequest>(&start)) return PendingBody{*body, head_request};
    response = convert_result(std::get<HandlerResult>(std::move(start)));
  }
  finish_response(response, table, head_request);
  return std::nullopt;
}

void finish_with_body(const RouteTable& table, const PendingBody& pending, BodyOutcome outcome,
                      std::string_view body, Response& response) {
  // The handler is called for failed outcomes too, and its result becomes the answer.
  response = convert_result(pending.request.on_body(outcome, body));
  finish_response(response, table, pending.head_request);
}

}  // namespace kestrel

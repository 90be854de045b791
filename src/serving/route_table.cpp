/*
 * Maps a request's path and method to a handler, runs it and turns the outcome into a finished
 * response. Tables are filled first, through add, which stores small numbers that index one
 * handler list shared by all tables; serving then only reads that list. A caller first tries
 * dispatch_without_waiting and awaits dispatch_request only when that returns false, at which
 * point the handler is looked up again. Both paths end in finish_response, so an answer gets the
 * same headers whichever way it was produced.
 */
#include "serving/route_table.hpp"

#include <stdexcept>
#include <string>

#include "forms/form_handlers.hpp"
#include "runtime/diagnostics.hpp"
#include "serving/http_status.hpp"

namespace kestrel {
namespace {

// Must keep the order of the Method enum: method_of casts an index in this array to a Method, and
// method_name indexes it with one.
constexpr std::array<std::string_view, static_cast<std::size_t>(Method::count)> method_names = {
    "GET", "HEAD", "DELETE", "OPTIONS", "PATCH", "POST", "PUT", "TRACE"};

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

constexpr std::string_view plain_text_type = "text/plain; charset=utf-8";
constexpr std::string_view html_type = "text/html; charset=utf-8";

// Handlers registered in any table, numbered from 1. Filled while tables are built at start-up,
// before any connection reads them.
constexpr std::size_t max_registered_handlers = 16;
std::array<const RouteHandler*, max_registered_handlers + 1> registered_handlers{};

// Gives a handler whose address is already listed its old number, and otherwise takes the first
// free entry, so building the same table twice uses up nothing. With two handlers listed, a new
// one gets 3. The address is kept, so the handler must outlive the tables that use it.
std::uint8_t handler_number(const RouteHandler& handler) {
  std::size_t number = 1;
  while (number <= max_registered_handlers && registered_handlers[number] &&
         registered_handlers[number] != &handler) {
    ++number;
  }
  // Reached with 17, when all 16 entries hold other handlers; throwing here keeps the write below
  // inside the array.
  if (number > max_registered_handlers) throw std::length_error("too many route handlers");
  registered_handlers[number] = &handler;
  return static_cast<std::uint8_t>(number);
}

}  // namespace

Method method_of(std::string_view token) {
  for (std::size_t i = 0; i < method_names.size(); ++i) {
    if (method_names[i] == token) return static_cast<Method>(i);
  }
  return Method::count;
}

std::string_view method_name(Method method) {
  return method_names[static_cast<std::size_t>(method)];
}

// Compares whole names between commas, so a name appears once however often it is added. Adding
// HEAD to "GET,HEAD" compares GET, drops four characters, then matches HEAD and returns.
void RouteTable::append_allowed(std::string_view name) {
  std::string_view text = allow_;
  for (;;) {
    auto comma = text.find(',');
    if (text.substr(0, comma) == name) return;
    if (comma == std::string_view::npos) break;
    text.remove_prefix(comma + 1);
  }
  if (!allow_.empty()) allow_ += ',';
  allow_ += name;
}

// An empty slot holds 0, and entry 0 of the list stays null because numbering starts at 1, so an
// empty slot yields null.
const RouteHandler* RouteTable::slot(Method method) const {
  return registered_handlers[slots_[static_cast<std::size_t>(method)]];
}

void RouteTable::add(Method method, const RouteHandler& handler) {
  // A full list throws here, before the slot or the allow text has changed.
  slots_[static_cast<std::size_t>(method)] = handler_number(handler);
  append_allowed(method_name(method));
  if (method == Method::get) append_allowed(method_name(Method::head));
}

RouteTable build_route_table() {
  RouteTable table("/");
  table.add(Method::get, show_form_handler);
  table.add(Method::post, accept_form_handler);
  return table;
}

// NoContent matches neither branch: its response stays as constructed, without a content-type.
Response convert_result(HandlerResult&& result) {
  Response response;
  if (auto* html = std::get_if<HtmlText>(&result)) {
    response.add_header("content-type", html_type);
    response.body = std::move(html->body);
  } else if (auto* refusal = std::get_if<Refusal>(&result)) {
    // Has to come before the refusal's text is moved into the body.
    if constexpr (diagnostics::enabled(diagnostics::Level::trace)) {
      diagnostics::event(diagnostics::Level::trace, "kestrel_demo::serving::rejection",
                         "rejecting request",
                         {{"status", std::to_string(refusal->status)},
                          {"body", refusal->text},
                          {"rejection_type", "form decoding"}});
    }
    response.status = refusal->status;
    response.add_header("content-type", plain_text_type);
    response.body.set_owned(std::move(refusal->text));
  }
  return response;
}

void finish_response(Response& response, const RouteTable& table, bool head_request) {
  if (response.status == status::method_not_allowed && !response.find_header("allow")) {
    response.add_header("allow", table.allow());
  }
  // Measured before a HEAD body is cleared below, so HEAD reports the length GET would. A
  // content-length the handler set itself is kept.
  if (!response.find_header(content_length_name)) {
    response.content_length = response.body.size();
    response.add_header(content_length_name, {});
  }
  if (head_request) response.body.clear();
}

namespace {

// The handler for the request, or nothing with `status` set to the table's own answer.
const RouteHandler* choose_handler(const RouteTable& table, const RequestHead& head,
                                   std::uint16_t& status) {
  // The path is checked first, so an unknown method on another path gets 404, not 405.
  if (head.target.path != table.path()) {
    status = status::not_found;
    return nullptr;
  }
  Method method = method_of(head.method);
  // For HEAD with only GET registered, the head slot is null and the next pair finds the GET
  // handler. Method::count matches no pair and ends in 405.
  for (auto [asked, slot] : dispatch_order) {
    if (asked == method && table.slot(slot)) return table.slot(slot);
  }
  status = status::method_not_allowed;
  return nullptr;
}

bool is_head_request(const RequestHead& head) {
  return head.method == "HEAD";
}

// The table's own answers (404, 405): a status, and an empty body.
Response table_answer(std::uint16_t status) {
  Response response;
  response.status = status;
  return response;
}

}  // namespace

bool dispatch_without_waiting(const RouteTable& table, const Request& request, Response& response) {
  std::uint16_t status = status::ok;
  const RouteHandler* handler = choose_handler(table, request.head, status);
  // Returns before touching the response or running anything, so dispatch_request can start
  // afresh.
  if (handler && !handler->immediate) return false;
  response = handler ? convert_result(handler->immediate(request)) : table_answer(status);
  finish_response(response, table, is_head_request(request.head));
  return true;
}

Task<void> dispatch_request(const RouteTable& table, Request& request, Response& response) {
  // Read what is needed from the head before the handler waits.
  const bool head_request = is_head_request(request.head);
  std::uint16_t status = status::ok;
  const RouteHandler* handler = choose_handler(table, request.head, status);
  if (!handler) {
    response = table_answer(status);
  } else if (handler->immediate) {
    response = convert_result(handler->immediate(request));
  } else {
    // During this wait another request may be parsed into the same per-thread head, so nothing
    // after it reads request.head.
    response = convert_result(co_await handler->waiting(request));
  }
  finish_response(response, table, head_request);
}

}  // namespace kestrel

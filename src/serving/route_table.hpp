// The fixed route table: one path, its method slots and allow text, and dispatch.
#pragma once

#include <array>
#include <cstddef>
#include <string>
#include <string_view>
#include <variant>

#include "serving/refusal.hpp"
#include "serving/request.hpp"
#include "serving/response.hpp"
#include "serving/task.hpp"

namespace kestrel {

// What a handler produces: HTML text (as body pieces), nothing, or a refusal.
struct HtmlText {
  ResponseBody body;
};
struct NoContent {};
using HandlerResult = std::variant<HtmlText, NoContent, Refusal>;

// A handler either answers at once or may wait (for example while it reads the body).
struct RouteHandler {
  HandlerResult (*immediate)(const Request&) = nullptr;
  Task<HandlerResult> (*waiting)(Request&) = nullptr;
};

enum class Method : std::size_t { get, head, delete_, options, patch, post, put, trace, count };

// The method a token names, or Method::count for CONNECT and extension methods.
Method method_of(std::string_view token);
std::string_view method_name(Method method);

class RouteTable {
 public:
  explicit RouteTable(std::string_view path) : path_(path) {}

  // Fills the method's slot and adds its name(s) to the allow text: GET brings GET and HEAD.
  void add(Method method, const RouteHandler& handler);

  std::string_view path() const { return path_; }
  const RouteHandler* slot(Method method) const;
  std::string_view allow() const { return allow_; }

 private:
  void append_allowed(std::string_view name);

  // Every connection holds a copy of the table, so it is kept small: a slot holds the number of
  // its handler in the process-wide list of registered handlers (0: empty).
  std::string_view path_;
  std::array<std::uint8_t, static_cast<std::size_t>(Method::count)> slots_{};
  std::string allow_;
};

// The table of this server: GET "/" shows the form page, POST "/" accepts a submitted form.
RouteTable build_route_table();

// Matches the request against the table, runs the chosen handler and finishes the response
// (allow, content-length, HEAD body removal) into `response`.
Task<void> dispatch_request(const RouteTable& table, Request& request, Response& response);

// The same for requests whose answer needs no waiting (every answer but a waiting handler's):
// fills `response` and returns true, or returns false and leaves everything to dispatch_request.
// Saves the coroutine of dispatch_request on the common path.
bool dispatch_without_waiting(const RouteTable& table, const Request& request, Response& response);

// The response for a handler's result (before finishing).
Response convert_result(HandlerResult&& result);

// Adds "allow" to a 405 and "content-length" where missing, and removes a HEAD body.
void finish_response(Response& response, const RouteTable& table, bool head_request);

}  // namespace kestrel

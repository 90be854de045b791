/*
 * Conversion sets the status, type and body; finishing then derives headers from that final state,
 * so it has to run second.
 */
#include "routing/response_conversion.hpp"

#include <string>

#include "http/http_status.hpp"
#include "runtime/diagnostics.hpp"

namespace kestrel {
namespace {

constexpr std::string_view plain_text_type = "text/plain; charset=utf-8";
constexpr std::string_view html_type = "text/html; charset=utf-8";

}  // namespace

Response convert_result(HandlerResult&& result) {
  Response response;
  if (auto* html = std::get_if<HtmlText>(&result)) {
    response.add_header("content-type", html_type);
    response.body = std::move(html->body);
  } else if (auto* refusal = std::get_if<Refusal>(&result)) {
    // Compiled out while the enabled level is off. It reads the refusal's text, so it has to stay
    // ahead of the move into the body below.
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
  // An "allow" header that is already present wins over the table's.
  if (response.status == status::method_not_allowed && !response.find_header("allow")) {
    response.add_header("allow", table.allow());
  }
  if (!response.find_header(content_length_name)) {
    // Measured before a HEAD body is cleared: a 120-byte page still reports 120. The number goes
    // into content_length, and the header entry itself is added with an empty value.
    response.content_length = response.body.size();
    response.add_header(content_length_name, {});
  }
  if (head_request) response.body.clear();
}

}  // namespace kestrel

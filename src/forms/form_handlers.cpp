/*
 * Answers the form page's two requests. Showing the page finishes at once, while accepting a form
 * is a coroutine that waits for the body to be read and decoded. A refusal from that step becomes
 * the result directly.
 */
#include "forms/form_handlers.hpp"

#include "forms/form_page.hpp"
#include "forms/form_submission.hpp"

namespace kestrel {
namespace {

// The page goes out as its fixed segments around the directory text, without being copied.
HandlerResult show_form_result(const Request&) {
  FormPage page = show_form();
  HtmlText html;
  html.body.add_fixed(page_head_segment());
  html.body.add_fixed(page_greeting_segment());
  html.body.add_fixed(page_form_segment());
  html.body.set_owned(std::move(page.directory));
  html.body.add_fixed(page_script_segment());
  return html;
}

Task<HandlerResult> accept_form_result(Request& request) {
  auto decoded = co_await read_submitted_form(request);
  if (auto* refusal = std::get_if<Refusal>(&decoded)) co_return std::move(*refusal);
  // Prints before answering: a TaskFailure thrown here means NoContent is never returned.
  accept_form(std::get<Input>(std::move(decoded)));
  co_return NoContent{};
}

}  // namespace

const RouteHandler show_form_handler{.immediate = show_form_result};
const RouteHandler accept_form_handler{.waiting = accept_form_result};

}  // namespace kestrel

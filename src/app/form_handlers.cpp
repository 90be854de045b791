#include "app/form_handlers.hpp"

#include <utility>

#include "app/executable_directory.hpp"
#include "app/form_submission.hpp"

namespace kestrel {
namespace {

// The page goes out as its fixed segments around the directory text, without being copied.
HandlerStart start_show_form(const RequestHead&) {
  FormPage page = show_form();
  HtmlText html;
  html.body.add_fixed(page_head_segment());
  html.body.add_fixed(page_greeting_segment());
  html.body.add_fixed(page_form_segment());
  html.body.set_owned(std::move(page.directory));
  html.body.add_fixed(page_script_segment());
  return HandlerResult{std::move(html)};
}

HandlerResult accept_decoded(std::variant<Input, Refusal>&& decoded) {
  if (auto* refusal = std::get_if<Refusal>(&decoded)) return std::move(*refusal);
  accept_form(std::get<Input>(std::move(decoded)));
  return NoContent{};
}

HandlerResult accept_collected_form(BodyOutcome outcome, std::string_view body) {
  return accept_decoded(read_submitted_form(outcome, body));
}

// The content type is tested while the head is at hand; the body is read only if it passes.
HandlerStart start_accept_form(const RequestHead& head) {
  if (std::optional<Refusal> refusal = check_form_content_type(head)) {
    return HandlerResult{std::move(*refusal)};
  }
  return BodyRequest{.limit = form_body_limit, .on_body = accept_collected_form};
}

}  // namespace

const RouteHandler show_form_handler{.start = start_show_form};
const RouteHandler accept_form_handler{.start = start_accept_form};

}  // namespace kestrel

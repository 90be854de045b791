// Accepting a submitted form: decoding the request, then printing the accepted values.
#pragma once

#include <cstddef>
#include <optional>
#include <string_view>
#include <variant>

#include "forms/form_input.hpp"
#include "http/request_head.hpp"
#include "routing/handler.hpp"
#include "routing/refusal.hpp"

namespace kestrel {

inline constexpr std::size_t form_body_limit = 2'097'152;

// The first step of read_submitted_form, which sees the head: the content-type test. Returns
// the 415 refusal, or nothing when the body may be read.
std::optional<Refusal> check_form_content_type(const RequestHead& head);

// The rest of read_submitted_form, once the connection has collected the body under
// form_body_limit: the refusal for a body that could not be had, or the decoded form.
std::variant<Input, Refusal> read_submitted_form(BodyOutcome outcome, std::string_view body);

// Hands an accepted submission to consuming_form_data.
void accept_form(Input input);

// Prints the name and the hidden value, one line each. A failed print ends the connection's
// task with a TaskFailure.
void consuming_form_data(Input input);

}  // namespace kestrel

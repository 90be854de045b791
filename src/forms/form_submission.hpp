// Accepting a submitted form: decoding the request, then printing the accepted values.
#pragma once

#include <cstddef>
#include <string_view>
#include <variant>

#include "forms/form_content_type.hpp"
#include "forms/form_input.hpp"
#include "serving/refusal.hpp"
#include "serving/request.hpp"
#include "serving/task.hpp"

namespace kestrel {

inline constexpr std::size_t form_body_limit = 2'097'152;

// Tests the content type, reads the whole body under the limit and decodes it.
Task<std::variant<Input, Refusal>> read_submitted_form(Request& request);

// Hands an accepted submission to consuming_form_data.
void accept_form(Input input);

// Prints the name and the hidden value, one line each. A failed print ends the connection's
// task with a TaskFailure.
void consuming_form_data(Input input);

}  // namespace kestrel

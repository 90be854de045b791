// The content-type test of form submissions.
#pragma once

#include <string_view>

namespace kestrel {

inline constexpr std::string_view form_content_type = "application/x-www-form-urlencoded";

// Whether a "content-type" value announces a urlencoded form: only visible ASCII and tabs, and
// the form content type, case and all, at its start. What follows it is not examined.
bool is_form_content_type(std::string_view value);

}  // namespace kestrel

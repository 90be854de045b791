// The "date" value of a response: its form, and heads compared without it.
#pragma once

#include <string>
#include <string_view>

namespace kestrel::testing {

// Whether `text` is an IMF-fixdate such as "Sun, 06 Nov 1994 08:49:37 GMT" (29 characters).
bool is_imf_fixdate(std::string_view text);

// `head` with the value of its first "date" header replaced by "<date>" when that value is an
// IMF-fixdate; any other value stays as it is, so that a comparison of heads shows it.
std::string mask_date(std::string_view head);

}  // namespace kestrel::testing

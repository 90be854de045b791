// The "date" header value: IMF-fixdate text, cached per thread and rendered at most once a second.
#pragma once

#include <ctime>
#include <string_view>

namespace kestrel {

inline constexpr std::size_t http_date_length = 29;

// Renders `when` as "Sun, 06 Nov 1994 08:49:37 GMT" into `out`.
void format_http_date(std::time_t when, char (&out)[http_date_length]);

// The calling thread's date text, rendered anew when the wall clock has moved to another second.
std::string_view current_http_date();

}  // namespace kestrel

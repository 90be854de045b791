// Raw bytes in a form fit for a failure message.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace kestrel::testing {

// `bytes` with carriage returns, line feeds, tabs and backslashes written as \r, \n, \t and \\,
// and any other byte outside printable ASCII as \xHH. Longer than `limit` bytes, only the first
// and last `limit` / 2 are shown, around a note of how many were left out.
std::string printable_bytes(std::string_view bytes, std::size_t limit = std::string_view::npos);

}  // namespace kestrel::testing

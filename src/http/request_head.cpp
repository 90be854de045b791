/*
 * Finds headers by a linear scan of the first header_count entries, folding ASCII case as it
 * compares.
 */
#include "http/request_head.hpp"

namespace kestrel {

const HeaderField* RequestHead::find(std::string_view lower_name) const {
  for (std::size_t i = 0; i < header_count; ++i) {
    if (equals_ignoring_case(headers[i].name, lower_name)) return &headers[i];
  }
  return nullptr;
}

bool equals_ignoring_case(std::string_view a, std::string_view lower) {
  if (a.size() != lower.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char c = a[i];
    // Only the first argument is folded, so an upper-case letter in lower can never match.
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != lower[i]) return false;
  }
  return true;
}

}  // namespace kestrel

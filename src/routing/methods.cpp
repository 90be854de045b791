/*
 * Translates between method tokens and Method values through one table indexed by enumerator.
 */
#include "routing/methods.hpp"

#include <array>

namespace kestrel {
namespace {

// Kept in the order of the enumerators: "DELETE" at index 2 is Method::delete_.
constexpr std::array<std::string_view, static_cast<std::size_t>(Method::count)> method_names = {
    "GET", "HEAD", "DELETE", "OPTIONS", "PATCH", "POST", "PUT", "TRACE"};

}  // namespace

Method method_of(std::string_view token) {
  for (std::size_t i = 0; i < method_names.size(); ++i) {
    if (method_names[i] == token) return static_cast<Method>(i);
  }
  return Method::count;
}

// Method::count would index past the table.
std::string_view method_name(Method method) {
  return method_names[static_cast<std::size_t>(method)];
}

}  // namespace kestrel

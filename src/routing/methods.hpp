// The request methods a route table has slots for.
#pragma once

#include <cstddef>
#include <string_view>

namespace kestrel {

enum class Method : std::size_t { get, head, delete_, options, patch, post, put, trace, count };

// The method a token names (case-sensitive), or Method::count for CONNECT and extension methods.
Method method_of(std::string_view token);
std::string_view method_name(Method method);

}  // namespace kestrel

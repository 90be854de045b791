// Fixed-capacity containers that are filled by code, never by input, stop the program with a
// clear message (in every build) rather than write past their end.
#pragma once

#include <cstddef>
#include <cstdio>
#include <cstdlib>

namespace kestrel {

[[noreturn]] inline void capacity_exceeded(const char* what, std::size_t capacity) {
  std::fprintf(stderr, "%s: more than %zu entries\n", what, capacity);
  std::abort();
}

}  // namespace kestrel

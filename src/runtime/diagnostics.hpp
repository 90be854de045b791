// Diagnostic events with a level, a target, a message and named fields. No consumer is
// installed, so the enabled level stays off: callers test `enabled` first, and an event that
// is not enabled costs nothing, not even the formatting of its fields.
#pragma once

#include <initializer_list>
#include <string_view>

namespace kestrel::diagnostics {

enum class Level { off, error, debug, trace };

inline constexpr Level enabled_level = Level::off;

constexpr bool enabled(Level level) {
  return static_cast<int>(level) <= static_cast<int>(enabled_level) && level != Level::off;
}

struct Field {
  std::string_view name;
  std::string_view value;
};

// Hands an event to the consumer; there is none, so this does nothing.
inline void event(Level, std::string_view /*target*/, std::string_view /*message*/,
                  std::initializer_list<Field> /*fields*/ = {}) {}

}  // namespace kestrel::diagnostics

// The fixed limits of request heads.
#pragma once

#include <cstddef>

namespace kestrel {

inline constexpr std::size_t max_header_lines = 100;
inline constexpr std::size_t max_head_bytes = 417'792;
inline constexpr std::size_t max_target_bytes = 65'534;

}  // namespace kestrel

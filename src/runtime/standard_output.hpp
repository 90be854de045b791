// Standard output, shared by the whole process behind one lock.
#pragma once

#include <initializer_list>
#include <string_view>

namespace kestrel {

// Writes the pieces, which together form one line ending in '\n', to descriptor 1 while holding
// the process-wide standard-output lock. Interrupted writes are repeated and partial writes
// continued. Returns 0, or the errno of the failed write.
int print_line(std::initializer_list<std::string_view> pieces);

}  // namespace kestrel

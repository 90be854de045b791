// Standard output, shared by the whole process behind one lock.
#pragma once

#include <string>
#include <string_view>

#include "runtime/blocking_write.hpp"

namespace kestrel {

// print_line's failure when descriptor 1 took no bytes of a write and reported no error.
inline constexpr int print_wrote_nothing = BlockingWrite::wrote_nothing;

// Writes `text` and a line feed to descriptor 1 while holding the process-wide standard-output
// lock. Interrupted writes are repeated, partial writes
// continued, and a descriptor that would block (one inherited non-blocking) is waited for.
// A line that an earlier failure left unfinished is ended first, so that lines never run
// together. Returns 0, the errno of the failed write, or print_wrote_nothing.
int print_line(std::string_view text);

// The description of print_line's failure, for the "failed printing to stdout: " report.
std::string describe_print_failure(int failure);

}  // namespace kestrel

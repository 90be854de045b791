#include "runtime/standard_output.hpp"

#include <sys/uio.h>
#include <unistd.h>

#include <array>
#include <mutex>

#include "runtime/blocking_section.hpp"
#include "runtime/blocking_write.hpp"
#include "runtime/fatal_error.hpp"
#include "runtime/short_hold_lock.hpp"

namespace kestrel {
namespace {

struct StandardOutput {
  // Held for one write of a line: usually a single system call, so waiters spin before they
  // sleep.
  ShortHoldLock lock;
  // A write failed after part of a line had gone out: the next print ends that line first.
  bool line_unfinished = false;
  BlockingWrite descriptor{STDOUT_FILENO};
};

StandardOutput& standard_output() {
  static StandardOutput output;
  return output;
}

}  // namespace

int print_line(std::string_view text) {
  static constexpr char line_feed = '\n';
  StandardOutput& output = standard_output();
  // Declared first, so that the loop is taken back only after the lock has been let go.
  BlockingSection blocking;
  lock_lending_loop(output.lock, blocking);
  std::lock_guard guard(output.lock, std::adopt_lock);

  // The line feed that ends an unfinished line, the text, and its own line feed.
  const std::size_t before_line = output.line_unfinished ? 1 : 0;
  std::array<iovec, 3> vectors{iovec{const_cast<char*>(&line_feed), before_line},
                               iovec{const_cast<char*>(text.data()), text.size()},
                               iovec{const_cast<char*>(&line_feed), 1}};
  std::size_t written = 0;
  const int failure =
      output.descriptor.write_all(vectors.data(), vectors.size(), written, blocking);
  // A line that went out only in part, without its line feed, is ended by the next print.
  if (written >= before_line) output.line_unfinished = failure != 0 && written > before_line;
  return failure;
}

std::string describe_print_failure(int failure) {
  if (failure == print_wrote_nothing) return "standard output accepted no bytes of the line";
  return describe_os_error(failure);
}

}  // namespace kestrel

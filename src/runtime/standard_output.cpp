#include "runtime/standard_output.hpp"

#include <sys/uio.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <mutex>

#include "runtime/blocking_section.hpp"
#include "runtime/blocking_write.hpp"
#include "runtime/fatal_error.hpp"
#include "runtime/io_vectors.hpp"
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
  if (!output.lock.try_lock_briefly()) {
    blocking.enter();  // the holder stays: its write is blocked
    output.lock.lock_sleeping();
  }
  std::lock_guard guard(output.lock, std::adopt_lock);

  // The line feed that ends an unfinished line, the text, and its own line feed.
  const std::size_t before_line = output.line_unfinished ? 1 : 0;
  std::array<iovec, 3> vectors{iovec{const_cast<char*>(&line_feed), before_line},
                               iovec{const_cast<char*>(text.data()), text.size()},
                               iovec{const_cast<char*>(&line_feed), 1}};
  iovec* next = vectors.data();
  std::size_t count = vectors.size();
  advance_io_vectors(next, count, 0);
  std::size_t total_written = 0;
  while (count > 0) {
    ssize_t written = output.descriptor.write_once(next, count, blocking);
    int failure = 0;
    if (written > 0) {
      total_written += static_cast<std::size_t>(written);
      if (total_written >= before_line) output.line_unfinished = false;
      advance_io_vectors(next, count, static_cast<std::size_t>(written));
      continue;
    }
    if (written == 0) {
      failure = print_wrote_nothing;
    } else if (errno == EINTR) {
      continue;
    } else if (errno == EAGAIN || errno == EWOULDBLOCK) {
      failure = output.descriptor.wait_until_writable(blocking);
      if (failure == 0) continue;
    } else {
      failure = errno;
    }
    // Part of this line went out without its line feed: the next print ends it.
    if (total_written > before_line) output.line_unfinished = true;
    return failure;
  }
  return 0;
}

std::string describe_print_failure(int failure) {
  if (failure == print_wrote_nothing) return "standard output accepted no bytes of the line";
  return describe_os_error(failure);
}

}  // namespace kestrel

#include "runtime/standard_output.hpp"

#include <poll.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <mutex>

#include "runtime/blocking_section.hpp"
#include "runtime/fatal_error.hpp"
#include "runtime/io_vectors.hpp"
#include "runtime/short_hold_lock.hpp"

namespace kestrel {
namespace {

// How a write tells in advance that it would block.
enum class WriteProbe : unsigned char {
  no_wait,           // RWF_NOWAIT: the write fails with EAGAIN instead of blocking
  never_blocks,      // a regular file: it takes the bytes or fails
  may_block_always,  // no way to tell (a terminal, ...): every write counts as blocking
};

struct StandardOutput {
  // Held for one write of a line: usually a single system call, so waiters spin before they
  // sleep.
  ShortHoldLock lock;
  // A write failed after part of a line had gone out: the next print ends that line first.
  bool line_unfinished = false;
  std::atomic<WriteProbe> probe{WriteProbe::no_wait};
};

StandardOutput& standard_output() {
  static StandardOutput output;
  return output;
}

// Sleeps until descriptor 1 takes data again (or reports an error, which the next write then
// returns). Returns 0, or the errno of a failed poll.
int wait_until_writable() {
  pollfd entry{STDOUT_FILENO, POLLOUT, 0};
  for (;;) {
    if (::poll(&entry, 1, -1) >= 0) return 0;
    if (errno != EINTR) return errno;
  }
}

// What is used when descriptor 1 refuses RWF_NOWAIT.
WriteProbe probe_without_no_wait() {
  struct stat status {};
  if (::fstat(STDOUT_FILENO, &status) == 0 && S_ISREG(status.st_mode)) {
    return WriteProbe::never_blocks;
  }
  return WriteProbe::may_block_always;
}

// One write of what is left of the line. Before a write that may block, the worker's loop is
// lent out (`blocking`); the usual write, into a pipe or file with room, does not block and
// costs one call.
ssize_t write_part(StandardOutput& output, iovec* next, std::size_t count,
                   BlockingSection& blocking) {
  const int vectors = static_cast<int>(count);
  for (;;) {
    if (blocking.entered()) return ::writev(STDOUT_FILENO, next, vectors);
    switch (output.probe.load(std::memory_order_relaxed)) {
      case WriteProbe::no_wait: {
        const ssize_t written = ::pwritev2(STDOUT_FILENO, next, vectors, -1, RWF_NOWAIT);
        if (written >= 0 || (errno != EAGAIN && errno != EOPNOTSUPP)) return written;
        if (errno == EAGAIN) {
          blocking.enter();
        } else {
          output.probe.store(probe_without_no_wait(), std::memory_order_relaxed);
        }
        break;
      }
      case WriteProbe::never_blocks:
        return ::writev(STDOUT_FILENO, next, vectors);
      case WriteProbe::may_block_always:
        blocking.enter();
        break;
    }
  }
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
    ssize_t written = write_part(output, next, count, blocking);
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
      blocking.enter();
      failure = wait_until_writable();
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

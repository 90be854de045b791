/*
 * Turns failures into text and writes them to standard error. The head of a report is laid out in
 * a fixed buffer on the stack and sent together with the caller's prefix and message, which are
 * passed by pointer. One lock shared by the process is held across the write. Task failures and
 * fatal exits both go through report_fatal_error, and only the latter end the process.
 */
#include "runtime/fatal_error.hpp"

#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "runtime/blocking_section.hpp"
#include "runtime/blocking_write.hpp"
#include "runtime/short_hold_lock.hpp"
#include "runtime/thread_name.hpp"

namespace kestrel {
namespace {

// Coarser than the error number: EACCES and EPERM give the same kind, so the number that
// describe_os_error appends is what tells them apart.
std::string_view error_kind(int error_number) {
  switch (error_number) {
    case EADDRINUSE:
      return "address in use";
    case EADDRNOTAVAIL:
      return "address not available";
    case EACCES:
    case EPERM:
      return "permission denied";
    case EMFILE:
    case ENFILE:
      return "too many open files";
    case ENOMEM:
      return "out of memory";
    case EPIPE:
      return "broken pipe";
    case EAGAIN:
      return "would block";
    case EINVAL:
      return "invalid input";
    case ENOSPC:
      return "storage full";
    case ECONNRESET:
      return "connection reset";
    default:
      return "other";
  }
}

// Standard error is shared by every thread that reports.
struct StandardError {
  ShortHoldLock lock;
  BlockingWrite descriptor{STDERR_FILENO};
};

// Built on the first report, so it is ready even for a failure during static initialisation.
StandardError& standard_error() {
  static StandardError error;
  return error;
}

// A fixed buffer that text is appended to, cut short when it is full.
class FixedText {
 public:
  // With 500 of the 512 bytes used, a text of 20 bytes keeps its first 12, and later appends add
  // nothing. A very long file name can thus cost the line number, but not the message, which never
  // passes through this buffer.
  void append(std::string_view text) {
    const std::size_t room = buffer_.size() - size_;
    const std::size_t count = std::min(room, text.size());
    std::memcpy(buffer_.data() + size_, text.data(), count);
    size_ += count;
  }
  void append_number(unsigned value) {
    std::array<char, 16> digits{};
    auto [end, error] = std::to_chars(digits.data(), digits.data() + digits.size(), value);
    if (error == std::errc{}) {
      append(std::string_view(digits.data(), static_cast<std::size_t>(end - digits.data())));
    }
  }
  std::string_view text() const { return std::string_view(buffer_.data(), size_); }

 private:
  std::array<char, 512> buffer_{};
  std::size_t size_ = 0;
};

}  // namespace

// The GNU strerror_r may return a static string and leave the buffer untouched, so only the
// returned pointer is read.
std::string describe_os_error(int error_number) {
  char buffer[256];
  const char* text = strerror_r(error_number, buffer, sizeof buffer);
  return std::string(text) + " (os error " + std::to_string(error_number) + ")";
}

std::string describe_os_error_with_kind(int error_number) {
  return std::string(error_kind(error_number)) + ": " + describe_os_error(error_number);
}

void report_fatal_error(std::string_view message, SourcePosition where,
                        std::string_view prefix) noexcept {
  FixedText head;
  head.append("thread '");
  head.append(current_thread_name());
  head.append("' failed at ");
  head.append(where.file);
  head.append(":");
  head.append_number(where.line);
  head.append(":\n");
  const std::string_view head_text = head.text();
  static constexpr char line_feed = '\n';
  // The vectors point into `head` and the arguments, which must stay alive until the write ends.
  // An empty prefix is simply a vector of length zero.
  std::array<iovec, 4> vectors{iovec{const_cast<char*>(head_text.data()), head_text.size()},
                               iovec{const_cast<char*>(prefix.data()), prefix.size()},
                               iovec{const_cast<char*>(message.data()), message.size()},
                               iovec{const_cast<char*>(&line_feed), 1}};
  StandardError& error = standard_error();
  // Declared first, so that the loop is taken back only after the lock has been let go.
  BlockingSection blocking;
  lock_lending_loop(error.lock, blocking);
  // Adopts the lock taken just above; locking it a second time would hang.
  std::lock_guard guard(error.lock, std::adopt_lock);
  std::size_t written = 0;
  // A standard error that takes nothing loses the report: nothing else can be done.
  error.descriptor.write_all(vectors.data(), vectors.size(), written, blocking);
}

void report_current_task_failure(SourcePosition where) noexcept {
  try {
    // Rethrows the exception being handled to learn its type; outside a catch block this would
    // terminate the process. TaskFailure is caught before its base std::exception, or its own
    // position would be lost.
    throw;
  } catch (const TaskFailure& failure) {
    report_fatal_error(failure.what(), failure.where());
  } catch (const std::exception& failure) {
    report_fatal_error(failure.what(), where, "connection task failed: ");
  } catch (...) {
    report_fatal_error("an unknown failure", where, "connection task failed: ");
  }
}

void exit_with_fatal_error(std::string_view message, SourcePosition where) {
  report_fatal_error(message, where);
  // Skips destructors and exit handlers, which could pull shared state from under threads still
  // running.
  std::_Exit(fatal_exit_status);
}

}  // namespace kestrel

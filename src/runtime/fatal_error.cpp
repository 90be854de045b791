#include "runtime/fatal_error.hpp"

#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "runtime/thread_name.hpp"

namespace kestrel {
namespace {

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

void write_all_stderr(std::string_view text) {
  while (!text.empty()) {
    ssize_t n = ::write(STDERR_FILENO, text.data(), text.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return;
    }
    text.remove_prefix(static_cast<std::size_t>(n));
  }
}

}  // namespace

std::string describe_os_error(int error_number) {
  char buffer[256];
  const char* text = strerror_r(error_number, buffer, sizeof buffer);
  return std::string(text) + " (os error " + std::to_string(error_number) + ")";
}

std::string describe_os_error_with_kind(int error_number) {
  return std::string(error_kind(error_number)) + ": " + describe_os_error(error_number);
}

void report_fatal_error(std::string_view message, SourcePosition where) {
  std::string report = "thread '" + current_thread_name() + "' failed at " + where.file + ":" +
                       std::to_string(where.line) + ":\n";
  report.append(message);
  report += '\n';
  write_all_stderr(report);
}

std::string describe_failure(std::exception_ptr failure) {
  if (!failure) return "it returned";
  try {
    std::rethrow_exception(failure);
  } catch (const std::exception& error) {
    return error.what();
  } catch (...) {
    return "an unknown failure";
  }
}

void report_task_failure(std::exception_ptr failure) {
  try {
    std::rethrow_exception(failure);
  } catch (const TaskFailure& task_failure) {
    report_fatal_error(task_failure.what(), task_failure.where());
  } catch (...) {
    report_fatal_error("connection task failed: " + describe_failure(failure));
  }
}

void exit_with_fatal_error(std::string_view message, SourcePosition where) {
  report_fatal_error(message, where);
  std::_Exit(fatal_exit_status);
}

}  // namespace kestrel

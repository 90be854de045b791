// The fatal-error report: thread name, source position and message on standard error.
#pragma once

#include <stdexcept>
#include <string>
#include <string_view>
#include <system_error>

namespace kestrel {

inline constexpr int fatal_exit_status = 101;

// Where a failure was detected: the file and line of the caller.
struct SourcePosition {
  const char* file;
  unsigned line;
  static constexpr SourcePosition here(const char* file = __builtin_FILE(),
                                       unsigned line = __builtin_LINE()) {
    return {file, line};
  }
};

// Writes the report for the calling thread: "thread '<name>' failed at <file>:<line>:", then
// `prefix` and `message` on the next line. Needs no heap; the whole report goes out in one
// write when standard error takes it, and never mixes with another report. A standard error
// that would block is waited for (a worker's loop is lent out meanwhile).
void report_fatal_error(std::string_view message, SourcePosition where = SourcePosition::here(),
                        std::string_view prefix = {}) noexcept;

// Writes the report and ends the process with exit status 101.
[[noreturn]] void exit_with_fatal_error(std::string_view message,
                                        SourcePosition where = SourcePosition::here());

// Thrown by a connection task that cannot go on; the task's owner reports it and only that
// connection ends.
class TaskFailure : public std::runtime_error {
 public:
  TaskFailure(const std::string& message, SourcePosition where = SourcePosition::here())
      : std::runtime_error(message), where_(where) {}
  const SourcePosition& where() const { return where_; }

 private:
  SourcePosition where_;
};

// Reports the failure being handled, from inside a catch block, as one that ended a connection's
// task: a TaskFailure with the position where it was raised, anything else (no memory, ...)
// with `where`, the position of the step that caught it. Needs no heap. The process goes on.
void report_current_task_failure(SourcePosition where = SourcePosition::here()) noexcept;

// "<text> (os error <n>)", the description of an operating-system error.
std::string describe_os_error(int error_number);
// The same, with the kind of the error: "address in use: Address already in use (os error 98)".
std::string describe_os_error_with_kind(int error_number);

}  // namespace kestrel

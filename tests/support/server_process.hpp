// Starts the real server binary for a test, with its standard streams on pipes.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace kestrel::testing {

using namespace std::chrono_literals;

enum class StdoutMode {
  pipe,         // read by the test
  closed,       // descriptor 1 closed when the server starts
  reader_gone,  // a pipe whose read end is already closed
  unread_pipe,  // a pipe the test does not read until it chooses to
  file,         // the regular file ServerOptions::stdout_file, opened for writing
  terminal,     // a pseudo-terminal in raw mode (bytes pass unchanged), read by the test from
                // its master side
};

struct ServerOptions {
  std::map<std::string, std::string> environment;  // added to a clean environment
  StdoutMode stdout_mode = StdoutMode::pipe;
  std::optional<unsigned long> descriptor_limit;  // RLIMIT_NOFILE
  std::optional<unsigned long> file_size_limit;   // RLIMIT_FSIZE, in bytes
  std::string stdout_file;                        // for StdoutMode::file
  bool nonblocking_stdout = false;                // O_NONBLOCK on the server's standard output
  bool nonblocking_stderr = false;                // O_NONBLOCK on the server's standard error
  std::optional<int> stderr_pipe_size;            // F_SETPIPE_SZ of the standard error pipe
  bool wait_for_banner = true;
};

class ServerProcess {
 public:
  explicit ServerProcess(ServerOptions options = {});
  ~ServerProcess();
  ServerProcess(const ServerProcess&) = delete;
  ServerProcess& operator=(const ServerProcess&) = delete;

  pid_t pid() const { return pid_; }

  // Everything read from standard output / standard error so far, after waiting up to
  // `timeout` for `wanted` to appear (or for the stream to end).
  const std::string& stdout_text(std::chrono::milliseconds timeout = 0ms,
                                 const std::string& wanted = {});
  const std::string& stderr_text(std::chrono::milliseconds timeout = 0ms,
                                 const std::string& wanted = {});
  // Waits until standard output holds `count` lines (or the timeout ends).
  const std::string& stdout_lines(std::size_t count, std::chrono::milliseconds timeout = 5s);

  // The exit status once the process has ended, or nothing after the timeout. A process
  // ended by a signal gives 128 + the signal number.
  std::optional<int> wait_exit(std::chrono::milliseconds timeout = 5s);

  // Sends a signal to the server.
  void signal(int number);

  // Whether standard output is the pseudo-terminal of StdoutMode::terminal (false when none could
  // be made: the server then has standard output closed).
  bool stdout_is_terminal() const { return stdout_is_terminal_; }

  // The read end of standard output when it is an unread pipe (-1 otherwise).
  int unread_stdout_fd() const { return stdout_fd_; }

  // Closes the test's read end of standard output, so that the server's next write to it fails
  // with a broken pipe.
  void close_stdout_reader();

  // The processor time (user plus system, all threads) the server has used so far, in seconds,
  // from /proc/<pid>/stat; negative if it cannot be read.
  double cpu_seconds() const;

  // How many descriptors the server holds open, from /proc/<pid>/fd; 0 if it cannot be read.
  std::size_t open_descriptors() const;
  // Waits until the server holds `count` descriptors, or the timeout ends; the count it holds then.
  std::size_t wait_for_descriptors(std::size_t count, std::chrono::milliseconds timeout = 5s) const;

  // Sets a resource limit of the running server (prlimit); returns whether it took.
  bool set_limit(int resource, unsigned long soft, unsigned long hard) const;
  // The server's virtual memory size in bytes, from /proc/<pid>/status; 0 if unknown.
  unsigned long virtual_memory_bytes() const;

  // The names of the server's threads, from /proc/<pid>/task/*/comm, sorted.
  std::vector<std::string> thread_names() const;
  // The process's name, from /proc/<pid>/comm (what ps -C and pgrep match).
  std::string process_name() const;

 private:
  void pump(int& fd, std::string& into, std::chrono::milliseconds timeout,
            const std::string& wanted, std::size_t lines_wanted);

  pid_t pid_ = -1;
  int stdout_fd_ = -1;
  int stderr_fd_ = -1;
  std::string stdout_;
  std::string stderr_;
  std::optional<int> exit_status_;
  bool stdout_is_terminal_ = false;
};

// The path of the server binary under test.
std::string server_binary();

}  // namespace kestrel::testing

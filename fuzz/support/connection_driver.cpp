#include "connection_driver.hpp"

#include <poll.h>
#include <signal.h>

#include <algorithm>
#include <cstdlib>
#include <thread>

#include "app/executable_directory.hpp"
#include "forms/form_page.hpp"
#include "printable_bytes.hpp"

// Sanitizer reports can be sent elsewhere only in a build with AddressSanitizer (the fuzzer's, or
// the asan replay build); a plain replay build has no sanitizer runtime.
#if defined(__SANITIZE_ADDRESS__)
#define CONNECTION_FUZZ_SANITIZED 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define CONNECTION_FUZZ_SANITIZED 1
#endif
#endif
#if defined(CONNECTION_FUZZ_SANITIZED)
#include <sanitizer/common_interface_defs.h>
#endif

namespace kestrel::fuzzing {
namespace {

int real_stderr = -1;      // the fuzzer's own standard error, while descriptor 2 is captured
int captured_stderr = -1;  // where the server's standard error goes while it runs
int stdout_read = -1;      // the read end of descriptor 1's usual pipe (non-blocking)
int stdout_write = -1;     // a copy of its write end, to put back on descriptor 1
std::size_t usual_stdout_room = 0;
std::string captured_stderr_path;
std::string output_context;  // shown with a failure: the bytes that were being checked
bool verbose_inputs = false;

// On the helper thread while it acts for the client during a blocked print: the server's loop
// is lent out, so letting the server run means serving `other`.
thread_local bool acting_during_block = false;

// What was written to a file through standard error since it was last emptied (the descriptors
// share the file offset, which is the length written), and empties it.
std::string take_file_text(int fd) {
  const off_t length = ::lseek(fd, 0, SEEK_CUR);
  require(length >= 0, "lseek failed");
  if (length == 0) return {};
  std::string text(static_cast<std::size_t>(length), '\0');
  std::size_t got = 0;
  while (got < text.size()) {
    const ssize_t n = ::pread(fd, text.data() + got, text.size() - got, static_cast<off_t>(got));
    if (n <= 0) break;
    got += static_cast<std::size_t>(n);
  }
  text.resize(got);
  require(::ftruncate(fd, 0) == 0 && ::lseek(fd, 0, SEEK_SET) == 0, "cannot empty a file");
  return text;
}

// Reads what a non-blocking pipe holds now, the first `skip` bytes left out (counted down), the
// rest appended to `text`.
void read_pipe(int fd, std::size_t& skip, std::string& text) {
  std::array<char, 16384> buffer;
  for (;;) {
    const ssize_t n = ::read(fd, buffer.data(), buffer.size());
    if (n > 0) {
      std::string_view got(buffer.data(), static_cast<std::size_t>(n));
      const std::size_t skipped = std::min(skip, got.size());
      skip -= skipped;
      text.append(got.substr(skipped));
      continue;
    }
    if (n == 0) return;
    if (errno == EINTR) continue;
    require(errno == EAGAIN || errno == EWOULDBLOCK, "cannot read standard output's pipe");
    return;
  }
}

}  // namespace

void write_stderr(std::string_view text) {
  const int fd = real_stderr >= 0 ? real_stderr : STDERR_FILENO;
  while (!text.empty()) {
    const ssize_t n = ::write(fd, text.data(), text.size());
    if (n <= 0) return;
    text.remove_prefix(static_cast<std::size_t>(n));
  }
}

[[noreturn]] void fail(std::string_view what) {
  if (real_stderr >= 0) ::dup2(real_stderr, STDERR_FILENO);
  write_stderr("connection_fuzz: " + std::string(what) + "\n");
  if (!output_context.empty()) {
    write_stderr("  at: " + testing::printable_bytes(output_context, 1200) + "\n");
  }
  std::abort();
}

void require(bool condition, std::string_view what) {
  if (!condition) fail(what);
}

void set_failure_context(std::string bytes) {
  output_context = std::move(bytes);
}

std::size_t stdout_room() {
  return usual_stdout_room;
}

bool verbose() {
  return verbose_inputs;
}

void take_printed(std::string& printed) {
  std::size_t skip = 0;
  read_pipe(stdout_read, skip, printed);
}

void put_back_usual_stdout() {
  require(::dup2(stdout_write, STDOUT_FILENO) == STDOUT_FILENO, "cannot restore stdout");
}

void capture_server_stderr() {
  ::dup2(captured_stderr, STDERR_FILENO);
}

std::string release_server_stderr() {
  ::dup2(real_stderr, STDERR_FILENO);
  return take_file_text(captured_stderr);
}

Server::Server() {
  page += page_head_segment();
  page += page_greeting_segment();
  page += page_form_segment();
  page += cur_dir1();
  page += page_script_segment();
  require(!page.empty() && page.front() != 'H', "the page must not start like a status line");
}

Server& server() {
  static Server instance;
  return instance;
}

[[noreturn]] void BlockedPrint::helper() {
  for (;;) {
    {
      std::unique_lock hold(mutex_);
      changed_.wait(hold, [this] { return stage_ == Stage::watching; });
    }
    watch();
    {
      std::lock_guard hold(mutex_);
      stage_ = Stage::done;
    }
    changed_.notify_all();
  }
}

void BlockedPrint::watch() {
  Server& srv = server();
  const auto deadline = std::chrono::steady_clock::now() + stuck_after;
  // The loop is lent only by a print that found the pipe full, and that print cannot finish
  // before this thread empties the pipe: once lent, the fuzzing thread stays blocked.
  for (unsigned spins = 1;; ++spins) {
    if (srv.lending.lent() > 0) break;
    if (returned_.load(std::memory_order_acquire)) return;  // no print in this run
    if (spins % 4096 == 0 && std::chrono::steady_clock::now() > deadline) {
      fail("the server neither printed nor came back from its run within a minute");
    }
    std::this_thread::yield();
  }
  blocked_ = true;
  acting_during_block = true;
  if (while_blocked_) while_blocked_();
  srv.other.run_ready();
  acting_during_block = false;
  // Room for any later line of this run, so that only the first one waits; then the print
  // goes on as the filler is read.
  ::fcntl(pipe_read_, F_SETPIPE_SZ, wanted_output_room);
  pollfd waits[2] = {{pipe_read_, POLLIN, 0}, {returned_fd_, POLLIN, 0}};
  for (;;) {
    const bool returned = returned_.load(std::memory_order_acquire);
    // Every write of the run is over once it has returned: what the pipe holds then is all.
    read_pipe(pipe_read_, filler_left_, helper_printed_);
    if (returned) break;
    const int ready = ::poll(waits, 2, 1000);
    if (ready < 0 && errno != EINTR) fail("poll failed");
    if (std::chrono::steady_clock::now() > deadline) {
      fail("the server did not come back within a minute of its blocked print going on");
    }
  }
  require(filler_left_ == 0, "the blocked print's pipe lost its filler");
}

BlockedPrint& blocked_print() {
  // Never destroyed: its helper thread waits for runs for the life of the process.
  static BlockedPrint* instance = new BlockedPrint;
  return *instance;
}

std::size_t let_server_run() {
  if (acting_during_block) return server().other.run_ready();
  if (blocked_print().armed()) return blocked_print().poll();
  return server().loop.run_ready();
}

void set_up_process() {
  // Writes to a closed socket fail with EPIPE instead of ending the process, as in the server.
  ::signal(SIGPIPE, SIG_IGN);
  // Standard output is a pipe, as it is for a server whose output is read by another process:
  // a print may then block, which a regular file never does.
  int ends[2];
  require(::pipe2(ends, O_CLOEXEC) == 0, "pipe2 failed");
  ::fcntl(ends[1], F_SETPIPE_SZ, wanted_output_room);
  const int room = ::fcntl(ends[1], F_GETPIPE_SZ);
  require(room > 0, "F_GETPIPE_SZ failed");
  usual_stdout_room = static_cast<std::size_t>(room);
  require(::fcntl(ends[0], F_SETFL, O_NONBLOCK) == 0, "cannot make a pipe non-blocking");
  stdout_read = ends[0];
  stdout_write = ends[1];
  require(::dup2(stdout_write, STDOUT_FILENO) == STDOUT_FILENO, "cannot redirect stdout");
  // The server's standard error goes to a named file while it runs, so that what it says is
  // kept if the process dies there; sanitizer reports always go to the real standard error.
  real_stderr = ::fcntl(STDERR_FILENO, F_DUPFD_CLOEXEC, 3);
  require(real_stderr >= 0, "cannot duplicate stderr");
#if defined(CONNECTION_FUZZ_SANITIZED)
  __sanitizer_set_report_fd(reinterpret_cast<void*>(static_cast<std::intptr_t>(real_stderr)));
#endif
  const char* tmp = std::getenv("TMPDIR");
  std::string path = std::string(tmp && *tmp ? tmp : "/tmp") + "/connection_fuzz-stderr.XXXXXX";
  captured_stderr = ::mkstemp(path.data());
  require(captured_stderr >= 0, "cannot create the file for the server's standard error");
  captured_stderr_path = path;
  std::atexit([] { ::unlink(captured_stderr_path.c_str()); });
  write_stderr("connection_fuzz: the server's standard error goes to " + path +
               " while it runs (kept if the process dies there)\n");
  const char* verbose_setting = std::getenv("CONNECTION_FUZZ_VERBOSE");
  verbose_inputs = verbose_setting && *verbose_setting == '1';
  (void)server();
  (void)blocked_print();
}

}  // namespace kestrel::fuzzing

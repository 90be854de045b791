// Drives the real connection code over a socket pair, with the client's moves chosen by the
// input, and checks everything the server writes back, and what it prints, against the tests'
// response oracle: for the bytes the client sent (and whether it shut its side), the responses
// the server may give, in order and byte for byte, the lines it must print, and whether the
// connection must close or stay open.
//
// Input: byte 0 is the number n of action bytes that follow it; bytes 1..n are the actions; the
// rest is the byte stream the client sends. An action byte holds a kind (low three bits) and a
// size (high five bits, an index into `sizes`):
//   0-2  send the next `size` bytes of the stream, then let the server run
//   3    send the next `size` bytes without letting the server run (they arrive together with
//        what is sent next)
//   4    stop reading the server's output (its writes back up)
//   5    read up to `size` bytes of the server's output, letting the server run, then stop
//        reading; the largest size reads everything from now on
//   6    shut down the client's sending side, then let the server run
//   7    let the server run
// When the actions are used up, the rest of the stream is sent (unless the client has shut down
// its sending side) and everything the server writes is read. Then the client closes, and the
// server must close its socket too.
//
// The server's event loop runs on the fuzzing thread itself, through run_ready(): every step is
// taken without waiting, and "the server has nothing more to do" is exact, so runs are
// deterministic and nothing waits on the wall clock. Submissions print to descriptor 1, which is
// sent to a memory file; the server's standard error is sent to a file while it runs and must stay
// empty.
#include <fcntl.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <optional>
#include <string>
#include <string_view>

#include "app/executable_directory.hpp"
#include "app/form_routes.hpp"
#include "forms/form_page.hpp"
#include "runtime/event_loop.hpp"
#include "server/connection.hpp"

// The response oracle of the tests: what the server may answer, written from the observable rules.
#include "connection_oracle.hpp"
#include "printable_bytes.hpp"
#include "response_stream.hpp"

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

namespace {

using kestrel::testing::printable_bytes;

constexpr std::array<std::size_t, 32> sizes = {
    1,  2,  3,  4,  5,  6,  7,   8,   9,   10,  12,  14,   16,   20,   24,    28,
    32, 40, 48, 64, 80, 96, 128, 192, 256, 384, 512, 1024, 2048, 4096, 16384, 65536};
constexpr std::size_t read_everything = SIZE_MAX;

// Calls of poll() (one run of the loop) that may still find work once the client has closed: the
// first one runs everything, so more than a few means the server spins.
constexpr int max_polls_after_close = 10;
// Times a send may find the server's socket full and let the server run before giving up.
constexpr int max_full_waits = 100000;

int real_stderr = -1;      // the fuzzer's own standard error, while descriptor 2 is captured
int captured_stderr = -1;  // where the server's standard error goes while it runs
int captured_stdout = -1;  // descriptor 1's memory file
std::string captured_stderr_path;
std::string output_context;  // shown with a failure: the bytes that were being checked
bool verbose = false;        // CONNECTION_FUZZ_VERBOSE=1: a summary of every input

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
  if (!output_context.empty())
    write_stderr("  at: " + printable_bytes(output_context, 1200) + "\n");
  std::abort();
}

void require(bool condition, std::string_view what) {
  if (!condition) fail(what);
}

int memory_file(const char* name) {
  const int fd = ::memfd_create(name, MFD_CLOEXEC);
  require(fd >= 0, "memfd_create failed");
  return fd;
}

// What was written to a file through a standard descriptor since it was last emptied (the
// descriptors share the file offset, which is the length written), and empties it.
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

struct Server {
  kestrel::EventLoop loop;
  kestrel::RouteTable routes = kestrel::build_route_table();
  std::string page;

  Server() {
    page += kestrel::page_head_segment();
    page += kestrel::page_greeting_segment();
    page += kestrel::page_form_segment();
    page += kestrel::cur_dir1();
    page += kestrel::page_script_segment();
    require(!page.empty() && page.front() != 'H', "the page must not start like a status line");
  }

  // Runs everything that is ready; returns how many events were served.
  std::size_t poll() { return loop.run_ready(); }
};

Server& server() {
  static Server instance;
  return instance;
}

std::array<char, 1024 * 1024> receive_buffer;

class Session {
 public:
  explicit Session(int client_fd, const std::string& page)
      : fd_(client_fd), output_(page, [this](std::size_t i) { return answers_head(i); }) {}

  // Lets the server run, reading its output while allowed, until neither side moves: poll()
  // returns once the server has nothing ready, and after that only the client's reading (which
  // makes room for the server's writes) can give it more to do. Returns whether anything
  // happened.
  bool run_server() {
    bool moved = false;
    for (;;) {
      const std::size_t ran = server().poll();
      const std::size_t got = receive();
      moved = moved || ran > 0 || got > 0;
      if (got == 0) return moved;
    }
  }

  // Sends as much of `bytes` as the server takes; what it will not take is dropped.
  void send(std::string_view bytes, bool then_run) {
    while (!bytes.empty() && sending_) {
      const ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
      if (n > 0) {
        sent_.append(bytes.substr(0, static_cast<std::size_t>(n)));
        bytes.remove_prefix(static_cast<std::size_t>(n));
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
        require(++full_waits_ < max_full_waits, "the server keeps running but takes no input");
        if (run_server()) continue;
        break;  // neither side can move: the rest is not sent
      }
      sending_ = false;  // the server has closed
    }
    if (then_run) run_server();
  }

  void shut_down_sending() {
    if (!half_closed_) ::shutdown(fd_, SHUT_WR);
    half_closed_ = true;
    sending_ = false;
    run_server();
  }

  void set_read_allowance(std::size_t bytes) { read_allowance_ = bytes; }
  bool half_closed() const { return half_closed_; }
  bool server_closed() const { return server_closed_; }
  const std::string& sent() const { return sent_; }
  kestrel::expected::ResponseStream& output() { return output_; }

  // What the oracle predicts for everything sent so far.
  const kestrel::expected::Prediction& prediction() {
    if (!predicted_ || predicted_sent_ != sent_.size() || predicted_shut_ != half_closed_) {
      predicted_ = kestrel::expected::predict({sent_, half_closed_}, server().page.size());
      predicted_sent_ = sent_.size();
      predicted_shut_ = half_closed_;
    }
    return *predicted_;
  }

 private:
  std::size_t receive() {
    std::size_t got = 0;
    while (read_allowance_ > 0 && !server_closed_) {
      const std::size_t want = std::min(receive_buffer.size(), read_allowance_);
      const ssize_t n = ::recv(fd_, receive_buffer.data(), want, 0);
      if (n > 0) {
        const std::size_t count = static_cast<std::size_t>(n);
        if (!output_.feed(std::string_view(receive_buffer.data(), count))) {
          fail("the server's output breaks a rule: " + output_.fault());
        }
        got += count;
        if (read_allowance_ != read_everything) read_allowance_ -= count;
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
      server_closed_ = true;  // end of stream, or the server reset the connection
    }
    return got;
  }

  // Whether the i-th response answers a HEAD request: known once that request has been sent.
  bool answers_head(std::size_t i) { return prediction().answers_head(i); }

  int fd_;
  kestrel::expected::ResponseStream output_;
  std::optional<kestrel::expected::Prediction> predicted_;
  std::size_t predicted_sent_ = 0;
  bool predicted_shut_ = false;
  std::string sent_;
  std::size_t read_allowance_ = read_everything;
  int full_waits_ = 0;
  bool sending_ = true;
  bool half_closed_ = false;
  bool server_closed_ = false;
};

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  // Writes to a closed socket fail with EPIPE instead of ending the process, as in the server.
  ::signal(SIGPIPE, SIG_IGN);
  captured_stdout = memory_file("connection_fuzz-stdout");
  require(::dup2(captured_stdout, STDOUT_FILENO) == STDOUT_FILENO, "cannot redirect stdout");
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
  verbose = verbose_setting && *verbose_setting == '1';
  (void)server();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  Server& srv = server();
  output_context.clear();
  // The server's standard error goes to the capture file for the length of this input.
  ::dup2(captured_stderr, STDERR_FILENO);

  int pair[2];
  require(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, pair) == 0,
          "socketpair failed");
  const int server_fd = pair[0];
  const int client_fd = pair[1];
  kestrel::run_connection(server_fd, srv.routes, srv.loop);

  Session session(client_fd, srv.page);
  session.run_server();

  const std::size_t action_count = size == 0 ? 0 : std::min<std::size_t>(data[0], size - 1);
  const std::uint8_t* actions = size == 0 ? nullptr : data + 1;
  std::string_view stream;
  if (size > 0) {
    stream = std::string_view(reinterpret_cast<const char*>(data) + 1 + action_count,
                              size - 1 - action_count);
  }
  for (std::size_t i = 0; i < action_count; ++i) {
    const unsigned kind = actions[i] & 7u;
    const std::size_t amount = sizes[actions[i] >> 3];
    switch (kind) {
      case 0:
      case 1:
      case 2:
      case 3: {
        const std::string_view piece = stream.substr(0, amount);
        stream.remove_prefix(piece.size());
        session.send(piece, kind != 3);
        break;
      }
      case 4:
        session.set_read_allowance(0);
        break;
      case 5:
        session.set_read_allowance(amount == sizes.back() ? read_everything : amount);
        session.run_server();
        if (amount != sizes.back()) session.set_read_allowance(0);
        break;
      case 6:
        session.shut_down_sending();
        break;
      default:
        session.run_server();
        break;
    }
  }
  session.send(stream, false);
  session.set_read_allowance(read_everything);
  session.run_server();

  // Everything the server wrote has been read: it is one of the outcomes the oracle allows, with
  // standard output showing exactly the accepted forms' lines.
  kestrel::expected::ResponseStream& output = session.output();
  output.finish();
  const std::string printed = take_file_text(captured_stdout);
  kestrel::expected::Received received;
  received.responses = &output.responses();
  received.trailing_interims = output.trailing_interims();
  received.ending = session.server_closed() ? kestrel::expected::Ending::server_closed
                                            : kestrel::expected::Ending::still_open;
  received.printed = &printed;
  const kestrel::expected::Prediction& prediction = session.prediction();
  if (auto mismatch = kestrel::expected::check(prediction, received)) {
    output_context = session.sent();
    fail(*mismatch + "\n  allowed:\n" + prediction.describe() +
         (session.half_closed() ? "  (the client shut its sending side)" : ""));
  }
  if (verbose) {
    write_stderr("connection_fuzz: sent " + std::to_string(session.sent().size()) +
                 " bytes; received " + std::to_string(output.bytes_seen()) + " bytes, " +
                 std::to_string(output.finals()) + " responses to " +
                 std::to_string(prediction.exchanges.size()) + " predicted exchanges; " +
                 (session.half_closed() ? "half-closed; " : "") +
                 (session.server_closed() ? "server closed" : "server kept the connection") +
                 "; printed " + std::to_string(printed.size()) + " bytes\n");
  }

  // Once the client has closed, the server must let go of the connection.
  ::close(client_fd);
  for (int rounds = 0; srv.poll() > 0; ++rounds) {
    require(rounds < max_polls_after_close, "the server keeps running after the client closed");
  }
  errno = 0;
  require(::fcntl(server_fd, F_GETFD) == -1 && errno == EBADF,
          "the server kept its socket after the client closed");
  ::dup2(real_stderr, STDERR_FILENO);
  const std::string said = take_file_text(captured_stderr);
  if (!said.empty()) {
    output_context = said;
    fail("the server wrote to standard error");
  }
  return 0;
}

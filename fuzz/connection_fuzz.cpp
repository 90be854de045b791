// Drives the real connection code over a socket pair, with the client's moves chosen by the
// input, and checks everything the server writes back, and what it prints, against the tests'
// response oracle: for the bytes the client sent (and whether it shut its side), the responses
// the server may give, in order and byte for byte, the lines it must print, and whether the
// connection must close or stay open.
//
// Input: byte 0 is the number n of action bytes that follow it; bytes 1..n are the actions; the
// rest is the byte stream the client sends. An action byte holds a kind (low three bits) and a
// size (high five bits, an index into `sizes`):
//   0    send the next `size` bytes of the stream, then let the server run
//   1    read everything the server has written by now (letting it run until neither side
//        moves; its end of stream too, if it comes), then send the next `size` bytes of the
//        stream and let the server run; reading stops again if it was stopped. Bytes, or a
//        request, sent after an answer the client has read, perhaps one that closed.
//   2    send `filler_sizes[index]` bytes of '&' (1 byte to 17 MiB) that are not taken from the
//        stream, then let the server run: a body's late rest, or what a client sends after an
//        answer, more than an input holds. '&' only separates form fields: no printed line
//        grows with it.
//   3    send the next `size` bytes without letting the server run (they arrive together with
//        what is sent next)
//   4    stop reading the server's output (its writes back up)
//   5    read up to `size` bytes of the server's output, letting the server run, then stop
//        reading; the largest size reads everything from now on
//   6    shut down the client's sending side, then let the server run
//   7    with a size index of 0-14: let the server run.
//        With 15: the client closes now. The actions end, the rest of the stream is not sent,
//        and the server runs once more; what the client has read is checked, whole if it was
//        reading, else as a prefix of what may come.
//        With an index of 16-31: the server's next print blocks, and while it is blocked the
//        client does the next k = index - 16 actions (0-15); then standard output takes the
//        print again. The actions after those k go on as usual, and the server runs at once.
//        Until a print comes, every run of the server may be the one that prints; if none
//        does before the client closes, the k actions are never done. While one is due, a
//        second such action only lets the server run. While the print is blocked, "let the
//        server run" serves the loop that the blocked thread lent out (the events for its
//        connection wait for it there), and a blocking action, or a close, only does that.
// When the actions are used up, the rest of the stream is sent (unless the client has shut down
// its sending side) and everything the server writes is read. Then the client closes, and the
// server must close its socket too.
//
// Resets. Over TCP, a server that closes its socket while input it has not read is waiting, or
// that input reaches afterwards, resets the connection, and the client loses the part of the
// answer it has not read yet (or its send fails). A socket pair loses nothing, so the client
// notes the same moments instead: a read, or the socket's pending error, that says the
// connection was reset (the server closed with input unread), and a send that finds the
// server's socket closed (EPIPE). The oracle allows that only where the server may let go at
// once; every other close must stop sending and read to the client's end of stream first. The
// end of stream after the last answer of a connection that closes must come before the client
// closes.
//
// The server's event loop runs on the fuzzing thread itself, through run_ready(): every step is
// taken without waiting, and "the server has nothing more to do" is exact, so runs are
// deterministic and nothing waits on the wall clock. Submissions print to descriptor 1, a pipe
// with room for every line an input can make (an input too large for that is skipped), emptied
// after each input. The server's standard error is sent to a file while it runs and must stay
// empty.
//
// A blocked print. The server's loop is built with a lending set and a second loop, `other`,
// which only the blocked-print helper thread runs. When the client asks for a blocked print,
// descriptor 1 becomes a second pipe of one page that is already full: the next print finds no
// room (RWF_NOWAIT says EAGAIN), lends the server's loop out and blocks in its write. The
// helper, woken for every run of the server while a print is due, waits until the loop is lent
// (the fuzzing thread is then blocked until the helper empties that pipe) or until the run
// returns without a print. If the loop was lent, it does the client's k actions, serving
// `other` (which visits the lent loop and leaves the connection's events in its claim word),
// then empties the pipe until the run returns, keeping what was printed. Then descriptor 1 is
// the first pipe again. Whether the print blocks, and what the client does meanwhile, depends
// only on the input; a run that makes no progress for a minute aborts with a message.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "app/executable_directory.hpp"
#include "app/form_routes.hpp"
#include "forms/form_page.hpp"
#include "runtime/event_loop.hpp"
#include "runtime/loop_lending.hpp"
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

// The sizes of kind 2: small ones, a few that fill a socket or pass the head's byte limit, one
// past the body limit (2 MiB) and one past the bytes the server drops after its last answer
// before it lets a client go (16 MiB). Few are large: a large one costs a few milliseconds.
constexpr std::array<std::size_t, 32> filler_sizes = {
    1,    2,    3,     4,     5,      6,      7,      8,       10,      12,      16,
    24,   32,   48,    64,    100,    128,    256,    512,     1000,    1024,    2048,
    4096, 8192, 16384, 65536, 131072, 262144, 524288, 1048576, 2097153, 17825792};
constexpr char filler_byte = '&';

// Kind 7 with this size index: the client closes now.
constexpr unsigned close_index = 15;

// Kind 7 with a size index from this one on asks for a blocked print.
constexpr unsigned first_blocking_index = 16;

// Calls of poll() (one run of the loop) that may still find work once the client has closed: the
// first one runs everything, so more than a few means the server spins.
constexpr int max_polls_after_close = 10;
// Times a send may find the server's socket full and let the server run before giving up.
constexpr int max_full_waits = 100000;
// How long a run of the server with a print due, or the helper's wait for it, may go without
// coming back before the run is taken for stuck. Only a failure waits this long.
constexpr std::chrono::seconds stuck_after{60};

// What descriptor 1 asks of standard output's pipe: room for every line of one input.
constexpr int wanted_output_room = 1 << 20;

int real_stderr = -1;      // the fuzzer's own standard error, while descriptor 2 is captured
int captured_stderr = -1;  // where the server's standard error goes while it runs
int stdout_read = -1;      // the read end of descriptor 1's usual pipe (non-blocking)
int stdout_write = -1;     // a copy of its write end, to put back on descriptor 1
std::size_t stdout_room = 0;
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

// What the server printed through the usual pipe since it was last emptied.
void take_printed(std::string& printed) {
  std::size_t skip = 0;
  read_pipe(stdout_read, skip, printed);
}

struct Server {
  // Declared first: it outlives the loops that joined it.
  kestrel::LoopLending lending;
  kestrel::EventLoop loop{&lending};
  // Run by the blocked-print helper alone, while the server's loop is lent out.
  kestrel::EventLoop other{&lending};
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
};

Server& server() {
  static Server instance;
  return instance;
}

// On the helper thread while it acts for the client during a blocked print: the server's loop
// is lent out, so letting the server run means serving `other`.
thread_local bool acting_during_block = false;

std::size_t let_server_run();

class Session {
 public:
  explicit Session(int client_fd, const std::string& page)
      : fd_(client_fd), output_(page, [this](std::size_t i) { return answers_head(i); }) {
    moves_.sent.clear();
    moves_.shut_sending = false;
  }

  // Lets the server run, reading its output while allowed, until neither side moves: poll()
  // returns once the server has nothing ready, and after that only the client's reading (which
  // makes room for the server's writes) can give it more to do. Returns whether anything
  // happened.
  bool run_server() {
    bool moved = false;
    for (;;) {
      const std::size_t ran = let_server_run();
      const std::size_t got = receive();
      moved = moved || ran > 0 || got > 0;
      if (got == 0) return moved;
    }
  }

  // Sends as much of `bytes` as the server takes; what it will not take is dropped. Returns
  // whether all of it went.
  bool send(std::string_view bytes, bool then_run) {
    while (!bytes.empty() && sending_) {
      const ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
      if (n > 0) {
        moves_.sent.append(bytes.substr(0, static_cast<std::size_t>(n)));
        bytes.remove_prefix(static_cast<std::size_t>(n));
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
        require(++full_waits_ < max_full_waits, "the server keeps running but takes no input");
        if (run_server()) continue;
        break;  // neither side can move: the rest is not sent
      }
      // The server has closed its socket while the client still had bytes for it: over TCP
      // they would reset the connection.
      require(n < 0 && (errno == EPIPE || errno == ECONNRESET), "a send failed oddly");
      note_reset("a send found the server's socket closed");
      sending_ = false;
    }
    if (then_run) run_server();
    return bytes.empty();
  }

  // Sends `count` filler bytes as far as the server takes them.
  void send_filler(std::size_t count) {
    static const std::string filler(std::size_t{1} << 20, filler_byte);
    while (count > 0) {
      const std::size_t piece = std::min(count, filler.size());
      if (!send(std::string_view(filler).substr(0, piece), false)) break;
      count -= piece;
    }
    run_server();
  }

  // Takes the socket's pending error: a reset that no read has reported yet (the client may
  // have stopped reading, or read the end of stream before the server closed).
  void take_socket_error() {
    int error = 0;
    socklen_t length = sizeof error;
    require(::getsockopt(fd_, SOL_SOCKET, SO_ERROR, &error, &length) == 0, "getsockopt failed");
    if (error == 0) return;
    require(error == ECONNRESET, "the client's socket has an odd error");
    note_reset("the client's socket says the connection was reset");
  }

  void shut_down_sending() {
    if (!moves_.shut_sending) ::shutdown(fd_, SHUT_WR);
    moves_.shut_sending = true;
    sending_ = false;
    run_server();
  }

  void set_read_allowance(std::size_t bytes) { read_allowance_ = bytes; }
  std::size_t read_allowance() const { return read_allowance_; }
  bool half_closed() const { return moves_.shut_sending; }
  bool server_closed() const { return server_closed_; }
  bool reset() const { return !reset_how_.empty(); }
  const std::string& reset_how() const { return reset_how_; }
  const std::string& sent() const { return moves_.sent; }
  kestrel::expected::ResponseStream& output() { return output_; }

  // What the oracle predicts for everything sent so far.
  const kestrel::expected::Prediction& prediction() {
    if (!predicted_ || predicted_sent_ != moves_.sent.size() ||
        predicted_shut_ != moves_.shut_sending) {
      predicted_ = kestrel::expected::predict(moves_, server().page.size());
      predicted_sent_ = moves_.sent.size();
      predicted_shut_ = moves_.shut_sending;
    }
    return *predicted_;
  }

 private:
  std::size_t receive() {
    std::size_t got = 0;
    while (read_allowance_ > 0 && !server_closed_) {
      const std::size_t want = std::min(receive_buffer_.size(), read_allowance_);
      const ssize_t n = ::recv(fd_, receive_buffer_.data(), want, 0);
      if (n > 0) {
        const std::size_t count = static_cast<std::size_t>(n);
        if (!output_.feed(std::string_view(receive_buffer_.data(), count))) {
          fail("the server's output breaks a rule: " + output_.fault());
        }
        got += count;
        if (read_allowance_ != read_everything) read_allowance_ -= count;
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
      if (n < 0) {
        // The server closed its socket with input unread; the end of stream comes next.
        require(errno == ECONNRESET, "a read failed oddly");
        note_reset("a read found the connection reset");
        continue;
      }
      server_closed_ = true;  // the end of stream: the server shut down its sending, or closed
    }
    return got;
  }

  void note_reset(std::string_view how) {
    if (reset_how_.empty()) {
      reset_how_ =
          std::string(how) + " after " + std::to_string(moves_.sent.size()) + " bytes sent";
    }
  }

  // Whether the i-th response answers a HEAD request: known once that request has been sent.
  bool answers_head(std::size_t i) { return prediction().answers_head(i); }

  // Used by the fuzzing thread, or by the helper while the fuzzing thread is blocked in a print.
  static inline std::array<char, 1024 * 1024> receive_buffer_;
  // Every byte sent, in order, and whether the client shut its side: what the oracle predicts
  // from. One for every input: it keeps its room, so that an input that sends megabytes does not
  // pay for fresh memory each time.
  static inline kestrel::expected::ClientMoves moves_;

  int fd_;
  kestrel::expected::ResponseStream output_;
  std::optional<kestrel::expected::Prediction> predicted_;
  std::size_t predicted_sent_ = 0;
  bool predicted_shut_ = false;
  std::size_t read_allowance_ = read_everything;
  int full_waits_ = 0;
  bool sending_ = true;
  bool server_closed_ = false;
  std::string reset_how_;  // the first sign of a reset, if any
};

// The client of one input: its session, the stream still to send and the actions.
struct Client {
  Session& session;
  std::string_view stream;

  void act(std::uint8_t action);
};

// Makes the server's next print block, and acts for the client while it is blocked (see the
// top of this file). The fuzzing thread arms it and runs the server through poll(); the helper
// thread watches each such run.
class BlockedPrint {
 public:
  BlockedPrint() {
    returned_fd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    require(returned_fd_ >= 0, "eventfd failed");
    std::thread([this] { helper(); }).detach();
  }

  bool armed() const { return armed_; }
  bool blocked_once() const { return blocked_once_; }

  // The next print blocks; meanwhile `client` does `actions`. `printed` takes what the usual
  // pipe holds first, so that the lines stay in order.
  void arm(Client& client, const std::uint8_t* actions, std::size_t count, std::string& printed) {
    require(!armed_, "a blocked print is armed twice");
    take_printed(printed);
    int ends[2];
    require(::pipe2(ends, O_CLOEXEC) == 0, "pipe2 failed");
    // One page: filling it costs little. Any size will do; it is filled whatever it is.
    ::fcntl(ends[1], F_SETPIPE_SZ, 4096);
    const int room = ::fcntl(ends[1], F_GETPIPE_SZ);
    require(room > 0, "F_GETPIPE_SZ failed");
    const std::string filler(static_cast<std::size_t>(room), 'f');
    require(::write(ends[1], filler.data(), filler.size()) == room, "cannot fill a pipe");
    int held = 0;
    require(::ioctl(ends[0], FIONREAD, &held) == 0 && held == room, "a filled pipe is not full");
    require(::fcntl(ends[0], F_SETFL, O_NONBLOCK) == 0, "cannot make a pipe non-blocking");
    require(::dup2(ends[1], STDOUT_FILENO) == STDOUT_FILENO, "cannot put a pipe on stdout");
    ::close(ends[1]);  // descriptor 1 is now its only write end
    pipe_read_ = ends[0];
    filler_left_ = static_cast<std::size_t>(room);
    client_ = &client;
    actions_ = actions;
    action_count_ = count;
    printed_ = &printed;
    armed_ = true;
  }

  // Descriptor 1 is the usual pipe again (the print came, or the input is over).
  void disarm() {
    if (!armed_) return;
    require(::dup2(stdout_write, STDOUT_FILENO) == STDOUT_FILENO, "cannot restore stdout");
    ::close(pipe_read_);
    pipe_read_ = -1;
    armed_ = false;
    client_ = nullptr;
  }

  // One run of the server's loop with the helper watching; disarms once the print has blocked.
  std::size_t poll() {
    Server& srv = server();
    {
      std::lock_guard hold(mutex_);
      stage_ = Stage::watching;
      returned_.store(false, std::memory_order_relaxed);
      blocked_ = false;
    }
    changed_.notify_all();
    const std::size_t served = srv.loop.run_ready();
    returned_.store(true, std::memory_order_release);
    require(::eventfd_write(returned_fd_, 1) == 0, "eventfd_write failed");
    {
      std::unique_lock hold(mutex_);
      if (!changed_.wait_for(hold, stuck_after, [this] { return stage_ == Stage::done; })) {
        fail("the blocked-print helper did not finish within a minute of the server's run");
      }
      stage_ = Stage::idle;
    }
    eventfd_t count;
    (void)::eventfd_read(returned_fd_, &count);
    if (blocked_) {
      blocked_once_ = true;
      printed_->append(helper_printed_);
      helper_printed_.clear();
      disarm();
    }
    return served;
  }

  void forget_input() { blocked_once_ = false; }

 private:
  enum class Stage { idle, watching, done };

  [[noreturn]] void helper() {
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

  // One run of the server, seen from the helper.
  void watch() {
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
    for (std::size_t i = 0; i < action_count_; ++i) client_->act(actions_[i]);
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

  // Set on the fuzzing thread between runs, read by the helper during a run.
  bool armed_ = false;
  bool blocked_once_ = false;
  int pipe_read_ = -1;
  std::size_t filler_left_ = 0;
  Client* client_ = nullptr;
  const std::uint8_t* actions_ = nullptr;
  std::size_t action_count_ = 0;
  std::string* printed_ = nullptr;

  std::mutex mutex_;
  std::condition_variable changed_;
  Stage stage_ = Stage::idle;  // guarded by mutex_
  std::atomic<bool> returned_{false};
  int returned_fd_ = -1;  // an eventfd, written when the run has returned
  // Written by the helper during a run, read by the fuzzing thread once it is done.
  bool blocked_ = false;
  std::string helper_printed_;
};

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

void Client::act(std::uint8_t action) {
  const unsigned kind = action & 7u;
  const unsigned index = action >> 3;
  const std::size_t amount = sizes[index];
  switch (kind) {
    case 0:
    case 1:
    case 3: {
      if (kind == 1) {
        const std::size_t allowance = session.read_allowance();
        session.set_read_allowance(read_everything);
        session.run_server();
        session.set_read_allowance(allowance);
      }
      const std::string_view piece = stream.substr(0, amount);
      stream.remove_prefix(piece.size());
      session.send(piece, kind != 3);
      break;
    }
    case 2:
      session.send_filler(filler_sizes[index]);
      break;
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

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  // Writes to a closed socket fail with EPIPE instead of ending the process, as in the server.
  ::signal(SIGPIPE, SIG_IGN);
  // Standard output is a pipe, as it is for a server whose output is read by another process:
  // a print may then block, which a regular file never does.
  int ends[2];
  require(::pipe2(ends, O_CLOEXEC) == 0, "pipe2 failed");
  ::fcntl(ends[1], F_SETPIPE_SZ, wanted_output_room);
  const int room = ::fcntl(ends[1], F_GETPIPE_SZ);
  require(room > 0, "F_GETPIPE_SZ failed");
  stdout_room = static_cast<std::size_t>(room);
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
  verbose = verbose_setting && *verbose_setting == '1';
  (void)server();
  (void)blocked_print();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // A line printed is at most three times the bytes it was decoded from (a byte that is no
  // UTF-8 becomes a three-byte replacement), plus its line feed: a larger input could fill
  // standard output's pipe, with nobody to read it. The filler adds nothing to a line.
  if (size > stdout_room / 4) return 0;
  Server& srv = server();
  BlockedPrint& blocking = blocked_print();
  blocking.forget_input();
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

  std::string printed;
  const std::size_t action_count = size == 0 ? 0 : std::min<std::size_t>(data[0], size - 1);
  const std::uint8_t* actions = size == 0 ? nullptr : data + 1;
  Client client{session, {}};
  if (size > 0) {
    client.stream = std::string_view(reinterpret_cast<const char*>(data) + 1 + action_count,
                                     size - 1 - action_count);
  }
  bool closed_early = false;
  for (std::size_t i = 0; i < action_count; ++i) {
    const std::uint8_t action = actions[i];
    const unsigned index = action >> 3;
    if ((action & 7u) == 7 && index == close_index) {
      closed_early = true;
      break;
    }
    if ((action & 7u) == 7 && index >= first_blocking_index && !blocking.armed()) {
      // The next k actions are the client's while the print is blocked.
      const std::size_t during =
          std::min<std::size_t>(index - first_blocking_index, action_count - i - 1);
      blocking.arm(client, actions + i + 1, during, printed);
      i += during;
    }
    client.act(action);
  }
  // The rest of the stream is taken before it is sent: a print that blocks meanwhile finds
  // nothing left to send in its actions. A client that closes early sends none of it, and reads
  // on only if it was reading.
  const std::string_view rest = client.stream;
  client.stream = {};
  if (!closed_early) {
    session.send(rest, false);
    session.set_read_allowance(read_everything);
  }
  session.run_server();
  if (blocking.blocked_once()) {
    // The client's actions while a print was blocked in that run may have stopped its reading.
    if (!closed_early) session.set_read_allowance(read_everything);
    session.run_server();
  }
  blocking.disarm();
  session.take_socket_error();

  // Everything the server wrote has been read (or, if the client stopped reading, a prefix of
  // it): it is one of the outcomes the oracle allows, with standard output showing exactly the
  // accepted forms' lines, and without a reset unless the server may let the client go at once.
  const bool read_all = session.read_allowance() == read_everything || session.server_closed();
  kestrel::expected::ResponseStream& output = session.output();
  output.finish();
  take_printed(printed);
  kestrel::expected::Received received;
  received.responses = &output.responses();
  received.trailing_interims = output.trailing_interims();
  received.ending = session.server_closed() ? kestrel::expected::Ending::server_closed
                    : read_all              ? kestrel::expected::Ending::still_open
                                            : kestrel::expected::Ending::cut_short;
  received.printed = &printed;
  received.reset = session.reset();
  const kestrel::expected::Prediction& prediction = session.prediction();
  if (auto mismatch = kestrel::expected::check(prediction, received)) {
    output_context = session.sent();
    fail(*mismatch + "\n  allowed:\n" + prediction.describe() +
         (session.half_closed() ? "  (the client shut its sending side)" : "") +
         (session.reset() ? "\n  (" + session.reset_how() + ")" : "") +
         (closed_early ? "\n  (the client closed early)" : "") +
         (blocking.blocked_once() ? "\n  (a print blocked)" : ""));
  }
  if (verbose) {
    write_stderr("connection_fuzz: sent " + std::to_string(session.sent().size()) +
                 " bytes; received " + std::to_string(output.bytes_seen()) + " bytes, " +
                 std::to_string(output.finals()) + " responses to " +
                 std::to_string(prediction.exchanges.size()) + " predicted exchanges; " +
                 (session.half_closed() ? "half-closed; " : "") +
                 (blocking.blocked_once() ? "a print blocked; " : "") +
                 (closed_early ? "closed early; " : "") +
                 (session.reset() ? session.reset_how() + "; " : "") +
                 (session.server_closed() ? "server closed" : "server kept the connection") +
                 "; printed " + std::to_string(printed.size()) + " bytes\n");
  }

  // Once the client has closed, the server must let go of the connection.
  ::close(client_fd);
  for (int rounds = 0; srv.loop.run_ready() > 0; ++rounds) {
    require(rounds < max_polls_after_close, "the server keeps running after the client closed");
  }
  errno = 0;
  require(::fcntl(server_fd, F_GETFD) == -1 && errno == EBADF,
          "the server kept its socket after the client closed");
  // Nothing is printed once the client has closed.
  std::string late;
  take_printed(late);
  if (!late.empty()) {
    output_context = late;
    fail("the server printed after the client closed");
  }
  ::dup2(real_stderr, STDERR_FILENO);
  const std::string said = take_file_text(captured_stderr);
  if (!said.empty()) {
    output_context = said;
    fail("the server wrote to standard error");
  }
  return 0;
}

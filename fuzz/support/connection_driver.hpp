// The client's side of the connection fuzz target, and the process around the server it
// drives: the server (its loop, a second loop for a blocked print, its route table, its page),
// the client's socket (Session: sends, reads checked as they come, resets noted), a print made
// to block (BlockedPrint), and standard output and standard error set up so that what the
// server prints and says is seen.
//
// The server's event loop runs on the fuzzing thread itself, through run_ready(): every step is
// taken without waiting, and "the server has nothing more to do" is exact, so runs are
// deterministic and nothing waits on the wall clock. Submissions print to descriptor 1, a pipe
// with room for every line an input can make, emptied after each input. The server's standard
// error is sent to a file while it runs and must stay empty.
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
#pragma once

#include <fcntl.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "app/form_routes.hpp"
#include "runtime/event_loop.hpp"
#include "runtime/loop_lending.hpp"

// The response oracle of the tests: what the server may answer, written from the observable rules.
#include "connection_oracle.hpp"
#include "response_stream.hpp"

namespace kestrel::fuzzing {

// A read allowance without a limit.
constexpr std::size_t read_everything = SIZE_MAX;
// What the client sends beyond its input's stream ('&' only separates form fields: no printed
// line grows with it).
constexpr char filler_byte = '&';
// Times a send may find the server's socket full and let the server run before giving up.
constexpr int max_full_waits = 100000;
// How long a run of the server with a print due, or the helper's wait for it, may go without
// coming back before the run is taken for stuck. Only a failure waits this long.
constexpr std::chrono::seconds stuck_after{60};
// What descriptor 1 asks of standard output's pipe: room for every line of one input.
constexpr int wanted_output_room = 1 << 20;

// Ends the process with a message on the fuzzer's standard error (and the bytes being checked,
// if any were named with set_failure_context).
[[noreturn]] void fail(std::string_view what);
void require(bool condition, std::string_view what);
void write_stderr(std::string_view text);
void set_failure_context(std::string bytes);

// Once per process: SIGPIPE ignored, descriptor 1 the usual pipe, the capture file for the
// server's standard error, the server and the blocked-print helper made.
void set_up_process();
// The room of standard output's usual pipe: what one input's lines may take at most.
std::size_t stdout_room();
// Whether CONNECTION_FUZZ_VERBOSE=1 asks for a summary of every input.
bool verbose();
// What the server printed through the usual pipe since it was last emptied, appended.
void take_printed(std::string& printed);
// Descriptor 1 is the usual pipe again.
void put_back_usual_stdout();
// The server's standard error goes to the capture file, from now until release_server_stderr,
// which gives back what it wrote there.
void capture_server_stderr();
std::string release_server_stderr();

struct Server {
  // Declared first: it outlives the loops that joined it.
  LoopLending lending;
  EventLoop loop{&lending};
  // Run by the blocked-print helper alone, while the server's loop is lent out.
  EventLoop other{&lending};
  RouteTable routes = build_route_table();
  std::string page;

  Server();
};

Server& server();

// Runs the server's loop once (or, on the helper while it acts for the client during a blocked
// print, the loop that visits the lent one); returns how many events it served.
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

  // The next print blocks; meanwhile the helper calls `while_blocked` (the client's moves).
  // `printed` takes what the usual pipe holds first, so that the lines stay in order.
  void arm(std::function<void()> while_blocked, std::string& printed) {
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
    while_blocked_ = std::move(while_blocked);
    printed_ = &printed;
    armed_ = true;
  }

  // Descriptor 1 is the usual pipe again (the print came, or the input is over).
  void disarm() {
    if (!armed_) return;
    put_back_usual_stdout();
    ::close(pipe_read_);
    pipe_read_ = -1;
    armed_ = false;
    while_blocked_ = nullptr;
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

  [[noreturn]] void helper();
  // One run of the server, seen from the helper.
  void watch();

  // Set on the fuzzing thread between runs, read by the helper during a run.
  bool armed_ = false;
  bool blocked_once_ = false;
  int pipe_read_ = -1;
  std::size_t filler_left_ = 0;
  std::function<void()> while_blocked_;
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

BlockedPrint& blocked_print();

}  // namespace kestrel::fuzzing

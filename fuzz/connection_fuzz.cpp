// Drives the real connection code over a socket pair, with the client's moves chosen by the
// input, and checks everything the server writes back.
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

constexpr std::array<std::size_t, 32> sizes = {
    1,  2,  3,  4,  5,  6,  7,   8,   9,   10,  12,  14,   16,   20,   24,    28,
    32, 40, 48, 64, 80, 96, 128, 192, 256, 384, 512, 1024, 2048, 4096, 16384, 65536};
constexpr std::size_t read_everything = SIZE_MAX;

// Calls of poll() (one run of the loop) that may still find work once the client has closed: the
// first one runs everything, so more than a few means the server spins.
constexpr int max_polls_after_close = 10;
// Times a send may find the server's socket full and let the server run before giving up.
constexpr int max_full_waits = 100000;

// The texts of the refusals of a submitted form, by status.
constexpr std::string_view refusal_400 =
    "Failed to buffer the request body: error reading a body from connection";
constexpr std::string_view refusal_413 = "Failed to buffer the request body: length limit exceeded";
constexpr std::string_view refusal_415 =
    "Form requests must have `Content-Type: application/x-www-form-urlencoded`";
constexpr std::string_view refusal_422_prefix = "Failed to deserialize form body: ";
constexpr std::array<std::string_view, 6> form_messages = {
    "duplicate field `name`", "duplicate field `email`", "duplicate field `hidden1`",
    "missing field `name`",   "missing field `email`",   "missing field `hidden1`",
};
constexpr std::string_view continue_answer = "HTTP/1.1 100 Continue\r\n\r\n";
constexpr std::string_view html_type = "text/html; charset=utf-8";
constexpr std::string_view plain_type = "text/plain; charset=utf-8";

int real_stderr = -1;      // the fuzzer's own standard error, while descriptor 2 is captured
int captured_stderr = -1;  // where the server's standard error goes while it runs
int captured_stdout = -1;  // descriptor 1's memory file
std::string captured_stderr_path;
std::string output_context;  // shown with a failure: what the checker was looking at
bool verbose = false;        // CONNECTION_FUZZ_VERBOSE=1: a summary of every input

void write_stderr(std::string_view text) {
  const int fd = real_stderr >= 0 ? real_stderr : STDERR_FILENO;
  while (!text.empty()) {
    const ssize_t n = ::write(fd, text.data(), text.size());
    if (n <= 0) return;
    text.remove_prefix(static_cast<std::size_t>(n));
  }
}

// Control bytes shown escaped, and long texts cut, so that a report stays readable.
std::string printable(std::string_view text) {
  std::string out;
  for (char c : text.substr(0, 600)) {
    if (c == '\r') {
      out += "\\r";
    } else if (c == '\n') {
      out += "\\n\n    ";
    } else if (static_cast<unsigned char>(c) < 0x20 || static_cast<unsigned char>(c) >= 0x7F) {
      char hex[8];
      std::snprintf(hex, sizeof hex, "\\x%02X", static_cast<unsigned char>(c));
      out += hex;
    } else {
      out += c;
    }
  }
  if (text.size() > 600) out += "... (" + std::to_string(text.size()) + " bytes)";
  return out;
}

[[noreturn]] void fail(std::string_view what) {
  if (real_stderr >= 0) ::dup2(real_stderr, STDERR_FILENO);
  write_stderr("connection_fuzz: " + std::string(what) + "\n");
  if (!output_context.empty()) write_stderr("  at: " + printable(output_context) + "\n");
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

bool is_lower_token(std::string_view name) {
  if (name.empty()) return false;
  return std::all_of(name.begin(), name.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-';
  });
}

bool is_digit(char c) {
  return c >= '0' && c <= '9';
}

// "Sun, 06 Nov 1994 08:49:37 GMT"
bool is_http_date(std::string_view date) {
  constexpr std::string_view days = "Mon Tue Wed Thu Fri Sat Sun";
  constexpr std::string_view months = "Jan Feb Mar Apr May Jun Jul Aug Sep Oct Nov Dec";
  if (date.size() != 29 || !date.ends_with(" GMT")) return false;
  const std::string_view shape = "ddd, 00 mmm 0000 00:00:00 GMT";
  for (std::size_t i = 0; i < shape.size(); ++i) {
    if (shape[i] == '0' ? !is_digit(date[i])
                        : shape[i] != 'd' && shape[i] != 'm' && shape[i] != date[i]) {
      return false;
    }
  }
  const std::size_t day = days.find(date.substr(0, 3));
  const std::size_t month = months.find(date.substr(8, 3));
  return day != std::string_view::npos && day % 4 == 0 && month != std::string_view::npos &&
         month % 4 == 0;
}

std::string_view reason_of(int status) {
  switch (status) {
    case 200:
      return "OK";
    case 400:
      return "Bad Request";
    case 404:
      return "Not Found";
    case 405:
      return "Method Not Allowed";
    case 413:
      return "Payload Too Large";
    case 414:
      return "URI Too Long";
    case 415:
      return "Unsupported Media Type";
    case 422:
      return "Unprocessable Entity";
    case 431:
      return "Request Header Fields Too Large";
    default:
      return {};
  }
}

bool is_refusal_text(int status, std::string_view body) {
  switch (status) {
    case 400:
      return body == refusal_400;
    case 413:
      return body == refusal_413;
    case 415:
      return body == refusal_415;
    case 422:
      return body.starts_with(refusal_422_prefix) &&
             std::find(form_messages.begin(), form_messages.end(),
                       body.substr(refusal_422_prefix.size())) != form_messages.end();
    default:
      return false;
  }
}

// Checks the server's output as it arrives: interim answers, then whole responses, each one
// well formed, with the page byte for byte and the exact refusal texts.
class ResponseChecker {
 public:
  explicit ResponseChecker(std::string_view page) : page_(page) {}

  void feed(std::string_view bytes) {
    while (!bytes.empty()) {
      require(!must_end_, "bytes after a response that ends the connection");
      switch (state_) {
        case State::head: {
          const std::size_t before = head_.size();
          head_.append(bytes.substr(0, 4096));
          const std::size_t end = head_.find("\r\n\r\n");
          if (end == std::string::npos) {
            output_context = head_;
            require(head_.size() < 2048, "a response head longer than 2048 bytes");
            bytes.remove_prefix(head_.size() - before);
            break;
          }
          head_.resize(end + 4);
          bytes.remove_prefix(head_.size() - before);
          finish_head();
          break;
        }
        case State::page_or_next:
          // A 200 page head is followed by the page, or (answering HEAD) by the next response.
          if (bytes.front() == 'H') {
            ++bodiless_pages_;
            response_done();
          } else {
            state_ = State::page_body;
          }
          break;
        case State::page_body: {
          const std::size_t take = std::min(bytes.size(), page_.size() - body_at_);
          if (bytes.substr(0, take) != page_.substr(body_at_, take)) {
            output_context = std::string(bytes.substr(0, take));
            fail("the page differs from the page at byte " + std::to_string(body_at_));
          }
          body_at_ += take;
          bytes.remove_prefix(take);
          if (body_at_ == page_.size()) {
            ++whole_pages_;
            response_done();
          }
          break;
        }
        case State::text_body: {
          const std::size_t take = std::min(bytes.size(), text_length_ - text_.size());
          text_.append(bytes.substr(0, take));
          bytes.remove_prefix(take);
          if (text_.size() == text_length_) {
            output_context = head_ + text_;
            require(is_refusal_text(status_, text_), "a refusal with an unexpected text");
            response_done();
          }
          break;
        }
      }
    }
  }

  // The output has ended (or stopped). Only a client that shut down its sending side may be left
  // with a response cut short; an interim answer may always be the last thing, as the server may
  // be waiting for the rest of a body.
  void finish(bool cut_allowed) {
    if (state_ == State::page_or_next) {
      ++bodiless_pages_;
      state_ = State::head;
    }
    if (state_ == State::head && head_.empty()) return;
    output_context = head_ + text_;
    require(cut_allowed, "the output ends inside a response");
    constexpr std::string_view status_start = "HTTP/1.";
    require(head_.substr(0, status_start.size()) == status_start.substr(0, head_.size()),
            "the output ends with bytes that do not start a response");
  }

  std::size_t bytes_seen() const { return bytes_seen_; }
  int responses() const { return responses_; }
  int accepted_forms() const { return accepted_forms_; }
  int bodiless_pages() const { return bodiless_pages_; }
  int whole_pages() const { return whole_pages_; }
  void count(std::size_t bytes) { bytes_seen_ += bytes; }

 private:
  enum class State { head, page_or_next, page_body, text_body };

  // The current response is complete; nothing may follow one that ends the connection.
  void response_done() {
    state_ = State::head;
    must_end_ = closing_;
  }

  void finish_head() {
    output_context = head_;
    if (head_ == continue_answer) {
      require(!after_continue_, "two interim answers in a row");
      after_continue_ = true;
      head_.clear();
      return;
    }
    const bool answers_continue = after_continue_;
    after_continue_ = false;
    ++responses_;
    std::string_view rest = head_;
    const bool http10 = rest.starts_with("HTTP/1.0 ");
    require(http10 || rest.starts_with("HTTP/1.1 "), "a status line without HTTP/1.0 or HTTP/1.1");
    rest.remove_prefix(9);
    require(rest.size() > 4 && is_digit(rest[0]) && is_digit(rest[1]) && is_digit(rest[2]) &&
                rest[3] == ' ',
            "a status line without a three-digit status");
    status_ = (rest[0] - '0') * 100 + (rest[1] - '0') * 10 + (rest[2] - '0');
    rest.remove_prefix(4);
    const std::string_view reason = reason_of(status_);
    require(!reason.empty(), "a status this server never sends");
    require(rest.starts_with(reason) && rest.substr(reason.size()).starts_with("\r\n"),
            "a wrong reason phrase");
    rest.remove_prefix(reason.size() + 2);
    // An interim answer goes only to an HTTP/1.1 form submission whose body is being read.
    require(!answers_continue ||
                (!http10 && (status_ == 200 || status_ == 400 || status_ == 413 || status_ == 422)),
            "an interim answer before an answer that cannot follow one");

    std::optional<std::uint64_t> length;
    std::string_view type, allow, connection, last_name;
    bool dated = false;
    while (!rest.starts_with("\r\n")) {
      const std::size_t line_end = rest.find("\r\n");
      const std::string_view line = rest.substr(0, line_end);
      rest.remove_prefix(line_end + 2);
      const std::size_t colon = line.find(": ");
      require(colon != std::string_view::npos, "a header line without \": \"");
      const std::string_view name = line.substr(0, colon);
      const std::string_view value = line.substr(colon + 2);
      require(is_lower_token(name), "a header name that is not a lower-case token");
      last_name = name;
      if (name == "content-length") {
        require(!length, "two content-length headers");
        require(!value.empty() && value.size() <= 19 &&
                    std::all_of(value.begin(), value.end(), is_digit) &&
                    (value == "0" || value.front() != '0'),
                "a content-length that is not a plain number");
        length = std::stoull(std::string(value));
      } else if (name == "date") {
        require(!dated, "two date headers");
        require(is_http_date(value), "a date that is not a 29-character IMF-fixdate in GMT");
        dated = true;
      } else if (name == "content-type") {
        require(type.empty(), "two content-type headers");
        require(value == html_type || value == plain_type, "an unexpected content-type");
        type = value;
      } else if (name == "allow") {
        require(allow.empty(), "two allow headers");
        allow = value;
      } else if (name == "connection") {
        require(connection.empty(), "two connection headers");
        connection = value;
      } else {
        fail("an unexpected header");
      }
    }
    require(length.has_value(), "a response without content-length");
    require(dated && last_name == "date", "a response whose last header is not date");
    require(status_ == 405 ? allow == "GET,HEAD,POST" : allow.empty(),
            "allow missing from a 405, or present on another status");
    require(connection.empty() || (http10 && connection == "keep-alive"),
            "a connection header other than keep-alive on an HTTP/1.0 answer");
    // HTTP/1.0 without keep-alive, and the automatic answers, close the connection.
    closing_ = http10 && connection.empty();

    text_.clear();
    head_.clear();
    state_ = State::head;
    if (status_ == 200 && type == html_type) {
      require(*length == page_.size(), "a page response whose length is not the page's");
      body_at_ = 0;
      state_ = State::page_or_next;
    } else if (status_ == 200) {
      require(type.empty() && *length == 0, "a 200 that is neither the page nor empty");
      ++accepted_forms_;
    } else if (!type.empty()) {
      require(type == plain_type && *length > 0 && *length <= 256,
              "an unexpected body on an error status");
      text_length_ = static_cast<std::size_t>(*length);
      state_ = State::text_body;
    } else {
      require(*length == 0, "a body without a content-type");
      if (status_ == 400 || status_ == 414 || status_ == 431) {
        require(connection.empty(), "an automatic answer with a connection header");
        closing_ = true;
      } else {
        require(status_ == 404 || status_ == 405, "an unexpected status without a body");
      }
    }
    if (state_ == State::head) response_done();
  }

  std::string_view page_;
  State state_ = State::head;
  std::string head_;
  std::string text_;
  std::size_t text_length_ = 0;
  std::size_t body_at_ = 0;
  int status_ = 0;
  bool after_continue_ = false;
  bool closing_ = false;   // the current response ends the connection
  bool must_end_ = false;  // a response that ended the connection is complete
  std::size_t bytes_seen_ = 0;
  int responses_ = 0;
  int accepted_forms_ = 0;
  int bodiless_pages_ = 0;
  int whole_pages_ = 0;
};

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
  Session(int client_fd, ResponseChecker& checker) : fd_(client_fd), checker_(checker) {}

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

 private:
  std::size_t receive() {
    std::size_t got = 0;
    while (read_allowance_ > 0 && !server_closed_) {
      const std::size_t want = std::min(receive_buffer.size(), read_allowance_);
      const ssize_t n = ::recv(fd_, receive_buffer.data(), want, 0);
      if (n > 0) {
        const std::size_t count = static_cast<std::size_t>(n);
        checker_.count(count);
        checker_.feed(std::string_view(receive_buffer.data(), count));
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

  int fd_;
  ResponseChecker& checker_;
  std::string sent_;
  std::size_t read_allowance_ = read_everything;
  int full_waits_ = 0;
  bool sending_ = true;
  bool half_closed_ = false;
  bool server_closed_ = false;
};

// Whether the client sent a complete first head that the server must answer at once: not the
// HTTP/2 preface, and not a POST (whose handler may wait for the body).
bool first_head_needs_answer(std::string_view sent) {
  while (sent.starts_with("\r\n") || sent.starts_with("\n")) {
    sent.remove_prefix(sent.front() == '\r' ? 2 : 1);
  }
  if (sent.starts_with("PRI") || sent.starts_with("POST ")) return false;
  const std::size_t line_end = sent.find('\n');
  if (line_end == std::string_view::npos) return false;
  const std::string_view after = sent.substr(line_end);
  return after.find("\n\n") != std::string_view::npos ||
         after.find("\n\r\n") != std::string_view::npos;
}

std::size_t occurrences(std::string_view text, std::string_view word) {
  std::size_t count = 0;
  for (std::size_t at = text.find(word); at != std::string_view::npos;
       at = text.find(word, at + 1)) {
    ++count;
  }
  return count;
}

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

  ResponseChecker checker(srv.page);
  Session session(client_fd, checker);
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

  checker.finish(session.half_closed());
  output_context.clear();
  if (!session.half_closed() && checker.bytes_seen() == 0 &&
      first_head_needs_answer(session.sent())) {
    output_context = session.sent();
    fail("a complete request got no answer");
  }
  // Which request each response answers is not tracked, but there can be no more pages with a
  // body than GET requests, and no more without one than HEAD requests.
  require(static_cast<std::size_t>(checker.whole_pages()) <= occurrences(session.sent(), "GET"),
          "more pages than GET requests");
  require(static_cast<std::size_t>(checker.bodiless_pages()) <= occurrences(session.sent(), "HEAD"),
          "a page response without its body, and no HEAD request for it");

  // Every accepted form printed its two lines; without a half-close, nothing else was printed.
  const std::string printed = take_file_text(captured_stdout);
  require(occurrences(printed, "\n") >= 2 * static_cast<std::size_t>(checker.accepted_forms()),
          "fewer printed lines than two for every accepted form");
  if (!session.half_closed()) {
    require(printed.empty() == (checker.accepted_forms() == 0),
            "printed output without an accepted form, or the reverse");
  }
  if (verbose) {
    write_stderr("connection_fuzz: sent " + std::to_string(session.sent().size()) +
                 " bytes; received " + std::to_string(checker.bytes_seen()) + " bytes, " +
                 std::to_string(checker.responses()) + " responses (" +
                 std::to_string(checker.whole_pages()) + " pages, " +
                 std::to_string(checker.bodiless_pages()) + " pages without body, " +
                 std::to_string(checker.accepted_forms()) + " accepted forms); " +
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

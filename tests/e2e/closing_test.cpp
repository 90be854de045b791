// A connection that ends after its last answer while the client may still write: a body's rest
// that comes late, a request or a byte written before the client reads, an upload the server has
// refused, an upload paced while the client reads, input kept coming behind the request, and all
// of that beside a print that blocks. Whatever the client writes after the answer, it reads the
// whole answer and then the end of the stream, never a reset; once it closes, the server lets the
// connection go.
#include <errno.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <fstream>
#include <optional>
#include <ostream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <tuple>
#include <vector>

#include "blocked_print.hpp"
#include "form_requests.hpp"
#include "http_expectations.hpp"
#include "printable_bytes.hpp"
#include "raw_client.hpp"
#include "server_process.hpp"
#include "worker_counts.hpp"

namespace kestrel::testing {
namespace {

using Clock = std::chrono::steady_clock;

constexpr std::size_t mib = 1024 * 1024;
// The most a client writes in one call: a script writes its upload in pieces like these.
constexpr std::size_t piece_size = 65'536;

std::chrono::milliseconds left_until(Clock::time_point deadline) {
  return std::max(0ms,
                  std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()));
}

// What one client connection saw: the bytes it received, how its reading ended, and the first
// write that failed.
struct Transcript {
  std::string received;
  bool end_of_stream = false;
  int read_error = 0;  // errno of a failed recv (ECONNRESET: the connection was reset)
  std::string send_failure;
};

// Receives what is there without waiting, until `total` bytes have come in all.
void receive_available(int fd, Transcript& talk, std::size_t total = std::string::npos) {
  char buffer[65'536];
  while (talk.received.size() < total && !talk.end_of_stream && talk.read_error == 0) {
    const std::size_t room = std::min(sizeof buffer, total - talk.received.size());
    const ssize_t count = ::recv(fd, buffer, room, MSG_DONTWAIT);
    if (count > 0) {
      talk.received.append(buffer, static_cast<std::size_t>(count));
    } else if (count == 0) {
      talk.end_of_stream = true;
    } else if (errno == EAGAIN) {
      return;
    } else if (errno != EINTR) {
      talk.read_error = errno;
    }
  }
}

// Reads until `total` bytes have come in all, the stream ends, a read fails or the time is up.
void read_up_to(int fd, Transcript& talk, std::size_t total, std::chrono::milliseconds timeout) {
  const auto deadline = Clock::now() + timeout;
  while (talk.received.size() < total && !talk.end_of_stream && talk.read_error == 0) {
    pollfd entry{fd, POLLIN, 0};
    const int ready = ::poll(&entry, 1, static_cast<int>(left_until(deadline).count()));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) return;
    receive_available(fd, talk, total);
  }
}

void read_to_end(int fd, Transcript& talk, std::chrono::milliseconds timeout = 10s) {
  read_up_to(fd, talk, std::string::npos, timeout);
}

// Sends all of `bytes`, at most piece_size in one call, as long as every call succeeds.
void send_all(int fd, std::string_view bytes, Transcript& talk,
              std::chrono::milliseconds timeout = 10s) {
  const auto deadline = Clock::now() + timeout;
  const std::size_t size = bytes.size();
  while (!bytes.empty() && talk.send_failure.empty()) {
    pollfd entry{fd, POLLOUT, 0};
    const int ready = ::poll(&entry, 1, static_cast<int>(left_until(deadline).count()));
    if (ready < 0 && errno == EINTR) continue;
    const std::string progress =
        std::to_string(size - bytes.size()) + " of " + std::to_string(size) + " bytes";
    if (ready == 0) {
      talk.send_failure = "no room to send within the deadline, after " + progress;
      return;
    }
    const ssize_t count =
        ::send(fd, bytes.data(), std::min(bytes.size(), piece_size), MSG_NOSIGNAL | MSG_DONTWAIT);
    if (count > 0) {
      bytes.remove_prefix(static_cast<std::size_t>(count));
    } else if (count < 0 && errno != EAGAIN && errno != EINTR) {
      talk.send_failure = "send failed after " + progress + ": " + std::strerror(errno);
    }
  }
}

// Waits until something can be read, without reading it.
bool wait_readable(int fd, std::chrono::milliseconds timeout = 5s) {
  pollfd entry{fd, POLLIN, 0};
  return ::poll(&entry, 1, static_cast<int>(timeout.count())) == 1;
}

// Whether the connection has been reset: the kernel has closed it or holds an error for it.
bool was_reset(int fd) {
  tcp_info info{};
  socklen_t size = sizeof info;
  if (::getsockopt(fd, IPPROTO_TCP, TCP_INFO, &info, &size) == 0 && info.tcpi_state == TCP_CLOSE) {
    return true;
  }
  int error = 0;
  size = sizeof error;
  return ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &size) == 0 && error != 0;
}

// The server's end of a client's connection, from this network namespace's /proc/net/tcp: the
// bytes it has sent that the client has not acknowledged, and those it has received and not read.
struct ServerQueues {
  std::size_t unacknowledged = 0;
  std::size_t unread = 0;
};

std::optional<ServerQueues> server_queues(int client_fd) {
  sockaddr_in local{};
  socklen_t size = sizeof local;
  if (::getsockname(client_fd, reinterpret_cast<sockaddr*>(&local), &size) != 0) return {};
  const unsigned long client_port = ntohs(local.sin_port);
  auto port_of = [](const std::string& address) {
    const std::size_t colon = address.find(':');
    return colon == std::string::npos ? 0 : std::stoul(address.substr(colon + 1), nullptr, 16);
  };
  std::ifstream file("/proc/net/tcp");
  std::string line;
  std::getline(file, line);  // the titles
  while (std::getline(file, line)) {
    std::istringstream fields(line);
    std::string slot, local_address, remote_address, state, queues;
    fields >> slot >> local_address >> remote_address >> state >> queues;
    // Not the listener (0A), nor a connection of earlier in TIME_WAIT (06).
    if (state == "0A" || state == "06") continue;
    if (port_of(local_address) != 3000 || port_of(remote_address) != client_port) continue;
    const std::size_t colon = queues.find(':');
    if (colon == std::string::npos) return {};
    return ServerQueues{std::stoul(queues.substr(0, colon), nullptr, 16),
                        std::stoul(queues.substr(colon + 1), nullptr, 16)};
  }
  return {};
}

// Bytes the client's kernel has received and the client not yet read.
std::size_t waiting_in_client(int fd) {
  int count = 0;
  return ::ioctl(fd, FIONREAD, &count) == 0 ? static_cast<std::size_t>(count) : 0;
}

// Waits until the server has handed all of an answer of `answer_size` bytes to its kernel (what
// the client has read, what waits on its side and what the server's side still holds make up all
// of it), then a moment more, so that the server is done with whatever follows its write.
void wait_until_answer_written(int fd, const Transcript& talk, std::size_t answer_size) {
  for (const auto deadline = Clock::now() + 5s; Clock::now() < deadline;) {
    const std::optional<ServerQueues> server = server_queues(fd);
    if (!server) break;  // the server's end is gone
    if (talk.received.size() + waiting_in_client(fd) + server->unacknowledged >= answer_size) break;
    std::this_thread::sleep_for(2ms);
  }
  std::this_thread::sleep_for(20ms);
}

// Waits until the server has read everything the client has sent so far.
bool wait_until_input_read(int fd) {
  for (const auto deadline = Clock::now() + 5s; Clock::now() < deadline;) {
    int unsent = 0;
    ::ioctl(fd, TIOCOUTQ, &unsent);
    const std::optional<ServerQueues> server = server_queues(fd);
    if (unsent == 0 && server && server->unread == 0) return true;
    std::this_thread::sleep_for(2ms);
  }
  return false;
}

// A connection to 127.0.0.1:3000, made with a receive buffer of `receive_buffer` bytes when that
// is not 0 (set before connecting, so that the window the client offers stays small).
class Client {
 public:
  explicit Client(int receive_buffer = 0) {
    for (int attempt = 0; attempt < 200 && fd_ < 0; ++attempt) {
      fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      if (receive_buffer != 0) {
        ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &receive_buffer, sizeof receive_buffer);
      }
      sockaddr_in address{};
      address.sin_family = AF_INET;
      address.sin_port = htons(3000);
      address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      if (::connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) break;
      ::close(fd_);
      fd_ = -1;
      std::this_thread::sleep_for(10ms);
    }
    if (fd_ < 0) throw std::runtime_error("cannot connect to 127.0.0.1:3000");
  }
  ~Client() { close(); }
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  int fd() const { return fd_; }
  void close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_ = -1;
};

std::string refusal_head(int status, std::string_view text) {
  return status_line(status) + "\r\ncontent-type: " + std::string(expected::plain_type) +
         "\r\ncontent-length: " + std::to_string(text.size()) + "\r\ndate: <date>\r\n\r\n";
}

// The client of `talk` received exactly one answer with this head (date masked) and body, then
// the end of the stream; every send went out, and the connection was not reset.
void expect_whole_answer_then_end(int fd, const Transcript& talk, const std::string& expected_head,
                                  std::size_t expected_body_size,
                                  std::optional<std::string_view> expected_body = std::nullopt) {
  const std::size_t end = talk.received.find("\r\n\r\n");
  const std::string head = talk.received.substr(0, end == std::string::npos ? 0 : end + 4);
  const std::size_t body_size = talk.received.size() - head.size();
  const std::string facts = std::to_string(talk.received.size()) + " bytes received";
  EXPECT_EQ(talk.send_failure, "") << "the client could not send all it had to (" << facts << ")";
  EXPECT_EQ(talk.read_error, 0) << "recv failed: " << std::strerror(talk.read_error) << " ("
                                << facts << ")";
  EXPECT_EQ(mask_date(head), expected_head) << printable_bytes(talk.received, 400);
  EXPECT_EQ(body_size, expected_body_size)
      << "the answer's body was cut short or overran (" << facts << ")";
  if (expected_body && body_size == expected_body_size) {
    EXPECT_EQ(talk.received.substr(head.size()), *expected_body);
  }
  EXPECT_TRUE(talk.end_of_stream) << "no end of stream after the answer (" << facts << ")";
  EXPECT_FALSE(was_reset(fd)) << "the connection was reset after the answer (" << facts << ")";
}

// A body owed: its length, and the bytes of it that go with the head.
constexpr std::size_t owed_body_length = 100;
constexpr std::size_t owed_body_first = 10;

// The head with the first part of its body, and the rest only once the answer has been
// readable for a while (the server has written all of it and decided how to end), before the
// client reads anything.
Transcript send_body_rest_late(int fd, std::string_view head) {
  Transcript talk;
  send_all(fd, std::string(head) + std::string(owed_body_first, 'b'), talk);
  EXPECT_TRUE(wait_readable(fd)) << "no answer came";
  std::this_thread::sleep_for(200ms);
  send_all(fd, std::string(owed_body_length - owed_body_first, 'b'), talk);
  return talk;
}

std::string page_request_with_body(std::size_t length) {
  return "GET / HTTP/1.1\r\nContent-Length: " + std::to_string(length) + "\r\n\r\n";
}

std::string text_post_head(std::size_t length) {
  return Post{.body = std::string(length, 't'), .headers = {"content-type: text/plain"}}.head();
}

// What a row has at hand.
struct Row {
  ServerProcess& server;
  int workers;
};

// 1. A body is owed, and its rest comes after the answer.

void page_then_late_body_rest(Row&) {
  Client client;
  Transcript talk = send_body_rest_late(client.fd(), page_request_with_body(owed_body_length));
  read_to_end(client.fd(), talk);
  expect_whole_answer_then_end(client.fd(), talk, page_head(), expected_page_length());
}

void refused_type_then_late_body_rest(Row&) {
  Client client;
  Transcript talk = send_body_rest_late(client.fd(), text_post_head(owed_body_length));
  read_to_end(client.fd(), talk);
  expect_whole_answer_then_end(client.fd(), talk, refusal_head(415, unsupported_text),
                               unsupported_text.size(), unsupported_text);
}

// 2. Nothing is owed, but the client writes before it reads.

constexpr int small_receive_buffer = 4096;

void http10_page_then_second_request(Row&) {
  Client client(small_receive_buffer);
  Transcript talk;
  send_all(client.fd(), "GET / HTTP/1.0\r\n\r\n", talk);
  // A moment later, once the server has written the page (it then has nothing left to do but
  // end the connection), the client sends a request it had ready.
  std::this_thread::sleep_for(50ms);
  wait_until_answer_written(client.fd(), talk,
                            page_head("HTTP/1.0").size() + expected_page_length());
  send_all(client.fd(), "GET /missing HTTP/1.0\r\n\r\n", talk);
  read_to_end(client.fd(), talk);
  expect_whole_answer_then_end(client.fd(), talk, page_head("HTTP/1.0"), expected_page_length());
}

void closing_page_then_byte_while_reading(Row&) {
  Client client(small_receive_buffer);
  Transcript talk;
  send_all(client.fd(), "GET / HTTP/1.1\r\nconnection: close\r\n\r\n", talk);
  read_up_to(client.fd(), talk, 65'536, 10s);
  EXPECT_EQ(talk.received.size(), 65'536u) << "the page's first bytes did not come";
  // Once the server has written the rest of the page, the client sends one more byte.
  wait_until_answer_written(client.fd(), talk, page_head().size() + expected_page_length());
  send_all(client.fd(), "x", talk);
  read_to_end(client.fd(), talk);
  expect_whole_answer_then_end(client.fd(), talk, page_head(), expected_page_length());
}

void not_found_then_byte(Row&) {
  Client client;
  Transcript talk;
  send_all(client.fd(), "GET /missing HTTP/1.1\r\nconnection: close\r\n\r\n", talk);
  EXPECT_TRUE(wait_readable(client.fd())) << "no answer came";
  send_all(client.fd(), "x", talk);
  read_to_end(client.fd(), talk);
  expect_whole_answer_then_end(client.fd(), talk, not_found_head, 0);
}

// 3. An upload the way a script makes it: the head, then the body once the answer is there,
// every write checked, and only then the answer read.

constexpr std::size_t upload_size = 3 * mib;

void refused_type_then_upload(Row&) {
  Client client;
  Transcript talk;
  send_all(client.fd(), text_post_head(upload_size), talk);
  EXPECT_TRUE(wait_readable(client.fd())) << "no answer came";
  send_all(client.fd(), std::string(upload_size, 't'), talk);
  read_to_end(client.fd(), talk);
  expect_whole_answer_then_end(client.fd(), talk, refusal_head(415, unsupported_text),
                               unsupported_text.size(), unsupported_text);
}

void too_large_then_rest_of_upload(Row&) {
  // The size is refused only once more than the limit has come: the head goes with the limit's
  // worth of body, then, once the server has read all of that, the byte over the limit, and the
  // rest once the answer is there.
  const Post post{.body = form_body_of_size(upload_size)};
  const std::size_t first = post.head().size() + body_limit;
  const std::string request = post.bytes();
  Client client;
  Transcript talk;
  send_all(client.fd(), std::string_view(request).substr(0, first), talk);
  EXPECT_TRUE(wait_until_input_read(client.fd())) << "the server did not read the body";
  send_all(client.fd(), std::string_view(request).substr(first, 1), talk);
  EXPECT_TRUE(wait_readable(client.fd())) << "no answer came";
  send_all(client.fd(), std::string_view(request).substr(first + 1), talk);
  read_to_end(client.fd(), talk);
  expect_whole_answer_then_end(client.fd(), talk, refusal_head(413, too_large_text),
                               too_large_text.size(), too_large_text);
}

// 4. An upload paced while the client reads the answer.

void page_while_paced_upload(Row&) {
  constexpr std::size_t body_size = 4 * mib;
  constexpr auto pace = 10ms;
  Client client;
  Transcript talk;
  send_all(client.fd(), page_request_with_body(body_size), talk);
  // The body starts once the answer does, and goes on while the client reads it.
  EXPECT_TRUE(wait_readable(client.fd())) << "no answer came";
  const std::string piece(piece_size, 'p');
  std::size_t sent = 0;
  auto next = Clock::now() + pace;
  const auto deadline = next + 30s;
  while (sent < body_size && talk.send_failure.empty() && Clock::now() < deadline) {
    pollfd entry{client.fd(), static_cast<short>(talk.end_of_stream ? 0 : POLLIN), 0};
    const int ready = ::poll(&entry, 1, static_cast<int>(left_until(next).count()));
    if (ready > 0) receive_available(client.fd(), talk);
    if (Clock::now() < next) continue;
    const std::size_t size = std::min(piece_size, body_size - sent);
    send_all(client.fd(), std::string_view(piece).substr(0, size), talk);
    sent += size;
    next += pace;
  }
  EXPECT_TRUE(sent == body_size || !talk.send_failure.empty())
      << "the upload did not go out within 30 s";
  read_to_end(client.fd(), talk);
  expect_whole_answer_then_end(client.fd(), talk, page_head(), expected_page_length());
}

// Once A's blocked print has gone on: standard output holds A's two lines after the banner, and
// A gets its answer.
void expect_blocked_print_done(ServerProcess& server, RawClient& a, const std::string& name) {
  const std::string expected = std::string(banner) + name + "\nblocked\n";
  const std::string& output = server.stdout_text(10s, expected);
  EXPECT_TRUE(output == expected) << "standard output after the pipe was read: "
                                  << printable_bytes(output, 400);
  expect_accepted(a.read_response(10s));
}

// 5. A body's rest that comes late while another connection of the same worker has its print
// blocked: the connection waits for the client's end of stream on a loop that is lent out (or,
// with one worker, on a loop that nothing serves until the print goes on).

void late_body_rest_beside_blocked_print(Row& row) {
  ServerProcess& server = row.server;
  ASSERT_GE(server.unread_stdout_fd(), 0);
  SharedWorker pair;
  ASSERT_NO_FATAL_FAILURE(open_on_one_worker(row.workers, pair));
  const int b = pair.b->fd();

  // B asks for the page with a body it sends only in part; the page goes out whole.
  Transcript talk;
  send_all(b, page_request_with_body(owed_body_length) + std::string(owed_body_first, 'b'), talk);
  ASSERT_TRUE(wait_readable(b)) << "B got no answer";
  std::this_thread::sleep_for(200ms);

  // A's print blocks; then the rest of B's body comes, and B reads.
  const std::string name = name_longer_than_the_pipe(server, 'l');
  ASSERT_TRUE(pair.a->send(Post{.body = "name=" + name + "&email=x&hidden1=blocked"}.bytes()));
  ASSERT_TRUE(wait_until_print_blocks(server)) << "A's print did not block";
  send_all(b, std::string(owed_body_length - owed_body_first, 'b'), talk);
  read_to_end(b, talk);
  expect_whole_answer_then_end(b, talk, page_head(), expected_page_length());
  pair.b.reset();
  EXPECT_FALSE(pair.a->has_input()) << "A was answered before the pipe was read";

  expect_blocked_print_done(server, *pair.a, name);
}

struct ClosingCase {
  std::string name;
  void (*run)(Row&);
  StdoutMode stdout_mode = StdoutMode::pipe;
};

void PrintTo(const ClosingCase& c, std::ostream* out) {
  *out << c.name;
}

// Every client has closed: the server, which reads until each one's end of stream, lets every
// connection go, and goes on.
void expect_connections_let_go(ServerProcess& server, std::size_t before) {
  EXPECT_EQ(server.wait_for_descriptors(before), before)
      << "the server still holds connections after their clients closed";
  EXPECT_FALSE(server.wait_exit(0ms)) << "the server ended";
  EXPECT_EQ(server.stderr_text(0ms), "");
}

class Closing : public ::testing::TestWithParam<std::tuple<ClosingCase, int>> {};

TEST_P(Closing, ClientGetsTheWholeAnswerThenTheEndOfTheStream) {
  const ClosingCase& c = std::get<0>(GetParam());
  const int workers = std::get<1>(GetParam());
  ServerProcess server(options_with_workers(workers, c.stdout_mode));
  const std::size_t before = server.open_descriptors();
  ASSERT_GT(before, 0u);
  Row row{server, workers};
  c.run(row);
  expect_connections_let_go(server, before);
}

INSTANTIATE_TEST_SUITE_P(
    Rows, Closing,
    ::testing::Combine(
        ::testing::Values(
            ClosingCase{"PageThenLateBodyRest", page_then_late_body_rest},
            ClosingCase{"RefusedTypeThenLateBodyRest", refused_type_then_late_body_rest},
            ClosingCase{"Http10PageThenSecondRequest", http10_page_then_second_request},
            ClosingCase{"ClosingPageThenByteWhileReading", closing_page_then_byte_while_reading},
            ClosingCase{"NotFoundThenByte", not_found_then_byte},
            ClosingCase{"RefusedTypeThenUpload", refused_type_then_upload},
            ClosingCase{"TooLargeThenRestOfUpload", too_large_then_rest_of_upload},
            ClosingCase{"PageWhilePacedUpload", page_while_paced_upload},
            ClosingCase{"LateBodyRestBesideABlockedPrint", late_body_rest_beside_blocked_print,
                        StdoutMode::unread_pipe}),
        ::testing::ValuesIn(one_and_per_cpu_workers())),
    case_and_workers_name<ClosingCase>);

// 6. Input kept coming behind the request, on the client's side as fast as the server takes it,
// while the client reads: whatever the server closes after (a page whose body it does not read,
// an HTTP/1.0 page, an automatic 400, a refused size, a "connection: close" with a request
// behind it), the answer arrives whole, then the end of the stream, as long as the client stops
// sending within 10 MB.

constexpr std::size_t most_sent_after_the_request = 10'000'000;

// Sends `request` with the first 256 KiB of up to `more` filler bytes in the same write (so that
// input is certainly waiting behind the request whenever the server stops reading), then the rest
// in 64 KiB pieces, and then shuts down the sending side; reads all the while, until the end of
// the stream, a failure or the timeout.
Transcript keep_sending_while_reading(int fd, std::string_view request, std::size_t more,
                                      std::chrono::seconds timeout = 30s) {
  Transcript talk;
  const std::string first =
      std::string(request) + std::string(std::min<std::size_t>(more, 262'144), 'x');
  const std::string piece(piece_size, 'x');
  std::size_t first_sent = 0;
  std::size_t filler_sent = first.size() - request.size();  // once `first` is out
  bool shut = false;
  const auto deadline = Clock::now() + timeout;
  while (!talk.end_of_stream && talk.read_error == 0 && talk.send_failure.empty() &&
         Clock::now() < deadline) {
    const bool sending = first_sent < first.size() || filler_sent < more;
    if (!sending && !shut) {
      ::shutdown(fd, SHUT_WR);
      shut = true;
    }
    pollfd entry{fd, static_cast<short>(POLLIN | (sending ? POLLOUT : 0)), 0};
    if (::poll(&entry, 1, 100) <= 0) continue;
    if (entry.revents & (POLLIN | POLLERR | POLLHUP)) receive_available(fd, talk);
    if (talk.end_of_stream || talk.read_error != 0) break;
    if (sending && (entry.revents & POLLOUT)) {
      const bool in_first = first_sent < first.size();
      std::string_view next =
          in_first ? std::string_view(first).substr(first_sent)
                   : std::string_view(piece).substr(0, std::min(piece.size(), more - filler_sent));
      const ssize_t count = ::send(fd, next.data(), next.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
      if (count > 0) {
        (in_first ? first_sent : filler_sent) += static_cast<std::size_t>(count);
      } else if (count < 0 && errno != EAGAIN && errno != EINTR) {
        const std::size_t sent = (first_sent > request.size() ? first_sent - request.size() : 0) +
                                 (in_first ? 0 : filler_sent - (first.size() - request.size()));
        talk.send_failure = "send failed after " + std::to_string(sent) +
                            " bytes behind the request: " + std::strerror(errno);
      }
    }
  }
  return talk;
}

struct InputUnreadCase {
  std::string name;
  std::string request;
  std::string expected_head;  // with the date masked
  std::size_t expected_body_size = 0;
};

void PrintTo(const InputUnreadCase& c, std::ostream* out) {
  *out << c.name;
}

// The server closes with the client's input unread; at one worker the lingering close is all the
// worker does, at one per CPU the connection also gives up its seat.
class ConcurrencyClosingWithInputUnread
    : public ::testing::TestWithParam<std::tuple<InputUnreadCase, int>> {};

TEST_P(ConcurrencyClosingWithInputUnread, ClientGetsTheWholeAnswerThenTheEndOfTheStream) {
  const InputUnreadCase& c = std::get<0>(GetParam());
  const int workers = std::get<1>(GetParam());
  ServerProcess server(options_with_workers(workers));
  const std::size_t before = server.open_descriptors();
  ASSERT_GT(before, 0u);
  {
    Client client;
    const Transcript talk =
        keep_sending_while_reading(client.fd(), c.request, most_sent_after_the_request);
    expect_whole_answer_then_end(client.fd(), talk, c.expected_head, c.expected_body_size);
  }
  expect_connections_let_go(server, before);
  expect_full_page();
}

INSTANTIATE_TEST_SUITE_P(
    Requests, ConcurrencyClosingWithInputUnread,
    ::testing::Combine(
        ::testing::Values(
            InputUnreadCase{"PageWithALongBody",
                            page_request_with_body(most_sent_after_the_request), page_head(),
                            expected_page_length()},
            InputUnreadCase{"Http10PageThenMoreInput", "GET / HTTP/1.0\r\n\r\n",
                            page_head("HTTP/1.0"), expected_page_length()},
            InputUnreadCase{"Automatic400ThenMoreInput", "G(T / HTTP/1.1\r\n\r\n", bad_request_head,
                            0},
            InputUnreadCase{"SubmissionOverTheLimit",
                            Post{.body = std::string(most_sent_after_the_request, 'x')}.head(),
                            refusal_head(413, too_large_text), too_large_text.size()},
            InputUnreadCase{"ConnectionCloseWithARequestBehind",
                            "GET / HTTP/1.1\r\nconnection: close\r\n\r\n" + missing_request,
                            page_head(), expected_page_length()}),
        ::testing::ValuesIn(one_and_per_cpu_workers())),
    case_and_workers_name<InputUnreadCase>);

// A connection that closes with input unread while another connection of its worker has its
// print blocked gets the whole page and then the end of the stream, while the pipe is unread:
// the lingering close is carried out by whichever worker serves the lent loop.
class ConcurrencyClosingBesideABlockedPrint : public ::testing::TestWithParam<int> {};

TEST_P(ConcurrencyClosingBesideABlockedPrint, GetsTheWholePageThenTheEndOfTheStream) {
  const int workers = GetParam();
  ServerProcess server(options_with_workers(workers, StdoutMode::unread_pipe));
  ASSERT_GE(server.unread_stdout_fd(), 0);
  SharedWorker pair;
  ASSERT_NO_FATAL_FAILURE(open_on_one_worker(workers, pair));
  const std::string name = name_longer_than_the_pipe(server, 'c');
  ASSERT_TRUE(pair.a->send(submission(name, "blocked")));
  ASSERT_EQ(pair.a->read_for(300ms), "") << "answered although the pipe is full";

  const int b = pair.b->fd();
  const Transcript talk = keep_sending_while_reading(
      b, page_request_with_body(most_sent_after_the_request), most_sent_after_the_request);
  expect_whole_answer_then_end(b, talk, page_head(), expected_page_length());
  EXPECT_FALSE(pair.a->has_input()) << "A was answered before the pipe was read";

  expect_blocked_print_done(server, *pair.a, name);
  expect_server_unharmed(server);
}

INSTANTIATE_TEST_SUITE_P(WorkerCounts, ConcurrencyClosingBesideABlockedPrint,
                         ::testing::ValuesIn(lending_workers()), worker_count_name);

}  // namespace
}  // namespace kestrel::testing

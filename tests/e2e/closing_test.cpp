// A connection that ends after its last answer while the client may still write: a body's rest
// that comes late, a request or a byte written before the client reads, an upload the server has
// refused, an upload paced while the client reads, and all of that beside a print that blocks.
// Whatever the client writes after the answer, it reads the whole answer and then the end of the
// stream, never a reset; once it closes, the server lets the connection go.
#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <filesystem>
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

#include "affinity_scope.hpp"
#include "form_requests.hpp"
#include "http_expectations.hpp"
#include "printable_bytes.hpp"
#include "raw_client.hpp"
#include "server_process.hpp"

namespace kestrel::testing {
namespace {

using Clock = std::chrono::steady_clock;

constexpr std::size_t mib = 1024 * 1024;
// The most a client writes in one call: a script writes its upload in pieces like these.
constexpr std::size_t piece_size = 65'536;

std::vector<int> allowed_cpus() {
  cpu_set_t set;
  CPU_ZERO(&set);
  std::vector<int> cpus;
  if (::sched_getaffinity(0, sizeof set, &set) != 0) return cpus;
  for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
    if (CPU_ISSET(cpu, &set)) cpus.push_back(cpu);
  }
  return cpus;
}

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

// 5. A body's rest that comes late while another connection of the same worker has its print
// blocked: the connection waits for the client's end of stream on a loop that is lent out (or,
// with one worker, on a loop that nothing serves until the print goes on).

void serve_missing(RawClient& client, const std::string& what) {
  ASSERT_TRUE(client.send("GET /missing HTTP/1.1\r\n\r\n")) << what;
  auto response = client.read_response(5s);
  ASSERT_TRUE(response) << what << " was not served";
  EXPECT_EQ(mask_date(response->head), not_found_head) << what;
}

// Connections A and B on one worker, and those made before them to that end: with pinned
// workers, a client thread on one CPU has its first connection served beside it and the later
// ones on the other CPU's worker; otherwise the workers take connections in turn.
struct SharedWorker {
  std::vector<RawClient> before;
  std::optional<RawClient> a;
  std::optional<RawClient> b;
};

void open_on_one_worker(int workers, SharedWorker& pair) {
  const std::size_t cpus = allowed_cpus().size();
  const bool pinned_workers =
      KESTREL_LOCALITY && workers > 1 && static_cast<std::size_t>(workers) == cpus;
  if (pinned_workers) {
    pair.before.emplace_back();
    ASSERT_NO_FATAL_FAILURE(serve_missing(pair.before.back(), "the first connection"));
  }
  pair.a.emplace();
  ASSERT_NO_FATAL_FAILURE(serve_missing(*pair.a, "connection A"));
  for (int i = 1; i < workers && !pinned_workers; ++i) {
    pair.before.emplace_back();
    ASSERT_NO_FATAL_FAILURE(
        serve_missing(pair.before.back(), "connection " + std::to_string(i) + " after A"));
  }
  pair.b.emplace();
  ASSERT_NO_FATAL_FAILURE(serve_missing(*pair.b, "connection B"));
}

// Whether a thread of `pid` is blocked writing to its standard output (in writev on descriptor
// 1, from /proc/<pid>/task/*/syscall); nothing when that cannot be read.
std::optional<bool> blocked_on_standard_output(pid_t pid) {
  const std::string wanted = std::to_string(SYS_writev) + " 0x1 ";
  std::error_code error;
  bool readable = false;
  for (const auto& task :
       std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task", error)) {
    std::ifstream file(task.path() / "syscall");
    std::string line;
    if (!std::getline(file, line)) continue;
    readable = true;
    if (line.starts_with(wanted)) return true;
  }
  return readable ? std::optional<bool>(false) : std::nullopt;
}

// Waits until a print blocks on the unread pipe: a worker blocked in writev on descriptor 1, or,
// where /proc does not tell, a pipe with at most a page free.
bool wait_until_print_blocks(ServerProcess& server, int capacity) {
  for (const auto deadline = Clock::now() + 5s; Clock::now() < deadline;) {
    if (const std::optional<bool> blocked = blocked_on_standard_output(server.pid())) {
      if (*blocked) return true;
    } else {
      int queued = 0;
      ::ioctl(server.unread_stdout_fd(), FIONREAD, &queued);
      if (queued >= capacity - 4096) return true;
    }
    std::this_thread::sleep_for(2ms);
  }
  return false;
}

void late_body_rest_beside_blocked_print(Row& row) {
  ServerProcess& server = row.server;
  ASSERT_GE(server.unread_stdout_fd(), 0);
  const int capacity = ::fcntl(server.unread_stdout_fd(), F_GETPIPE_SZ);
  ASSERT_GT(capacity, 4096);
  const std::vector<int> cpus = allowed_cpus();
  ASSERT_FALSE(cpus.empty());
  // The client thread stays on one CPU, so that its connections are not moved apart.
  AffinityScope pinned({cpus.front()});
  ASSERT_TRUE(pinned.applied());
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
  ASSERT_TRUE(wait_until_print_blocks(server, capacity)) << "A's print did not block";
  send_all(b, std::string(owed_body_length - owed_body_first, 'b'), talk);
  read_to_end(b, talk);
  expect_whole_answer_then_end(b, talk, page_head(), expected_page_length());
  pair.b.reset();
  EXPECT_FALSE(pair.a->has_input()) << "A was answered before the pipe was read";

  const std::string expected = std::string(banner) + name + "\nblocked\n";
  const std::string& output = server.stdout_text(10s, expected);
  EXPECT_TRUE(output == expected) << "standard output after the pipe was read: "
                                  << printable_bytes(output, 400);
  expect_accepted(pair.a->read_response(10s));
}

struct ClosingCase {
  std::string name;
  void (*run)(Row&);
  StdoutMode stdout_mode = StdoutMode::pipe;
};

void PrintTo(const ClosingCase& c, std::ostream* out) {
  *out << c.name;
}

enum class WorkerSetting { one, one_per_cpu };

void PrintTo(WorkerSetting setting, std::ostream* out) {
  *out << (setting == WorkerSetting::one ? "one worker" : "one worker per CPU");
}

int worker_count(WorkerSetting setting) {
  return setting == WorkerSetting::one ? 1 : static_cast<int>(allowed_cpus().size());
}

// Waits until the server holds `count` descriptors; the count it holds at the end.
std::size_t wait_for_descriptors(const ServerProcess& server, std::size_t count,
                                 std::chrono::milliseconds timeout = 5s) {
  const auto deadline = Clock::now() + timeout;
  std::size_t now = server.open_descriptors();
  while (now != count && Clock::now() < deadline) {
    std::this_thread::sleep_for(5ms);
    now = server.open_descriptors();
  }
  return now;
}

class Closing : public ::testing::TestWithParam<std::tuple<ClosingCase, WorkerSetting>> {};

TEST_P(Closing, ClientGetsTheWholeAnswerThenTheEndOfTheStream) {
  const ClosingCase& c = std::get<0>(GetParam());
  const int workers = worker_count(std::get<1>(GetParam()));
  ServerProcess server({.environment = {{"KESTREL_WORKER_THREADS", std::to_string(workers)}},
                        .stdout_mode = c.stdout_mode});
  const std::size_t before = server.open_descriptors();
  ASSERT_GT(before, 0u);
  Row row{server, workers};
  c.run(row);
  // Every client has closed: the server, which reads until each one's end of stream, lets
  // every connection go.
  EXPECT_EQ(wait_for_descriptors(server, before), before)
      << "the server still holds connections after their clients closed";
  EXPECT_FALSE(server.wait_exit(0ms)) << "the server ended";
  EXPECT_EQ(server.stderr_text(0ms), "");
}

std::string case_and_setting_name(
    const ::testing::TestParamInfo<std::tuple<ClosingCase, WorkerSetting>>& info) {
  return std::get<0>(info.param).name +
         (std::get<1>(info.param) == WorkerSetting::one ? "_OneWorker" : "_WorkerPerCpu");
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
        ::testing::Values(WorkerSetting::one, WorkerSetting::one_per_cpu)),
    case_and_setting_name);

}  // namespace
}  // namespace kestrel::testing

// Paths a connection rarely takes: a request whose event was fetched together with a submission
// whose print then blocks, a print blocked on a server with very many workers, a peer that goes
// away while its print is blocked, body bytes that arrive while a print is blocked, a close with
// input still unread (also beside a blocked print), and standard output on a terminal.
#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <optional>
#include <ostream>
#include <sstream>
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

const std::string missing_request = "GET /missing HTTP/1.1\r\n\r\n";

ServerOptions options_with_workers(int workers, StdoutMode mode) {
  return {.environment = {{"KESTREL_WORKER_THREADS", std::to_string(workers)}},
          .stdout_mode = mode};
}

std::string worker_count_name(const ::testing::TestParamInfo<int>& info) {
  return "Workers" + std::to_string(info.param);
}

// The rules of a connection hold whatever the number of workers: one, the CPUs' count (pinned
// workers), more, and more than the kernel lets watch one set.
const auto worker_counts = ::testing::Values(1, 2, 3, 120);

template <typename Case>
std::string case_and_workers_name(const ::testing::TestParamInfo<std::tuple<Case, int>>& info) {
  return std::get<0>(info.param).name + "_Workers" + std::to_string(std::get<1>(info.param));
}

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

// Whether every thread of process `pid` is stopped, from /proc/<pid>/task/*/stat.
bool all_threads_stopped(pid_t pid) {
  const std::filesystem::path tasks = "/proc/" + std::to_string(pid) + "/task";
  std::error_code error;
  bool any = false;
  for (const auto& task : std::filesystem::directory_iterator(tasks, error)) {
    std::ifstream file(task.path() / "stat");
    std::string text((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    const std::size_t close = text.rfind(')');
    if (close == std::string::npos || close + 2 >= text.size()) return false;
    const char state = text[close + 2];
    if (state != 'T' && state != 't') return false;
    any = true;
  }
  return any;
}

// Stops the server with SIGSTOP and waits until all its threads have stopped.
bool stop_server(ServerProcess& server) {
  server.signal(SIGSTOP);
  for (auto deadline = Clock::now() + 5s; Clock::now() < deadline;) {
    if (all_threads_stopped(server.pid())) return true;
    std::this_thread::sleep_for(5ms);
  }
  return false;
}

// Sends GET /missing and expects its 404; `what` names the connection in a failure.
void serve_once(RawClient& client, const std::string& what) {
  ASSERT_TRUE(client.send(missing_request)) << what;
  auto response = client.read_response(5s);
  ASSERT_TRUE(response) << what << " was not served before any print blocked";
  EXPECT_EQ(mask_date(response->head), not_found_head) << what;
}

std::string submission(std::string_view name, std::string_view hidden) {
  return Post{.body = "name=" + std::string(name) + "&email=x&hidden1=" + std::string(hidden)}
      .bytes();
}

// Reads a 404 that was due while the print was blocked, after the pipe has been read, and
// reports that it came late (or never).
void report_late_answer(RawClient& client, const std::string& what) {
  auto late = client.read_response(5s);
  ADD_FAILURE() << what
                << (late ? " was answered only once the pipe had been read"
                         : " was not answered even once the pipe had been read");
}

// Two connections, A and B, that one worker serves, and those made between them to that end.
struct SharedWorker {
  std::optional<RawClient> a;
  std::optional<RawClient> b;
  std::vector<RawClient> between;
};

// Opens A, lets `first_on_a` make its first exchange (which places it), then opens B on A's
// worker; a fatal failure in it means the pair could not be made.
void open_on_one_worker(int workers, SharedWorker& pair,
                        const std::function<void(RawClient&)>& first_on_a) {
  // Pinned workers (one per CPU) place connections by their client's CPU: connected from one
  // CPU, the first is served beside the client, and every later one on the same other worker
  // (or, without balancing, beside the client too), so A and B come after a first one.
  // Otherwise the workers take connections in turn, and connections 0 and `workers` (each
  // served before the next is made) share a worker.
  const std::vector<int> cpus = allowed_cpus();
  ASSERT_FALSE(cpus.empty());
  const bool pinned_workers =
      KESTREL_LOCALITY && workers > 1 && static_cast<std::size_t>(workers) == cpus.size();
  AffinityScope pinned({cpus.front()});
  ASSERT_TRUE(pinned.applied()) << "cannot run the client thread on CPU " << cpus.front();
  if (pinned_workers) {
    pair.between.emplace_back();
    ASSERT_NO_FATAL_FAILURE(serve_once(pair.between.back(), "the first connection"));
  }
  pair.a.emplace();
  ASSERT_NO_FATAL_FAILURE(first_on_a(*pair.a));
  for (int i = 1; i < workers && !pinned_workers; ++i) {
    pair.between.emplace_back();
    ASSERT_NO_FATAL_FAILURE(serve_once(pair.between.back(), "connection " + std::to_string(i)));
  }
  pair.b.emplace();
  ASSERT_NO_FATAL_FAILURE(serve_once(*pair.b, "connection B"));
}

// Two keep-alive connections on one worker, A and B. A's earlier submission has left the pipe
// almost full; with the server stopped, A sends a submission whose print cannot fit and B asks
// for a missing path, so that the worker fetches both events in one batch when it goes on. The
// print blocks while B's event waits in the same batch: B must still be answered while the pipe
// is unread, and A once the pipe is read.
class ConcurrencyRarePathsSameBatch : public ::testing::TestWithParam<int> {};

TEST_P(ConcurrencyRarePathsSameBatch, RequestFetchedWithABlockingPrintIsAnsweredMeanwhile) {
  const int workers = GetParam();
  ServerProcess server(options_with_workers(workers, StdoutMode::unread_pipe));
  ASSERT_GE(server.unread_stdout_fd(), 0);
  const int capacity = ::fcntl(server.unread_stdout_fd(), F_GETPIPE_SZ);
  ASSERT_GE(capacity, 32'768);
  // Leaves three pages of the pipe free (with the banner's bytes and the hidden line in them).
  const std::string filler_name(static_cast<std::size_t>(capacity) - 3 * 4096 - 1, 'f');
  // More than is left: this print blocks.
  const std::string blocked_name(20'000, 'a');

  SharedWorker pair;
  ASSERT_NO_FATAL_FAILURE(open_on_one_worker(workers, pair, [&](RawClient& a) {
    ASSERT_TRUE(a.send(submission(filler_name, "fill")));
    expect_accepted(a.read_response(5s));
  }));
  std::optional<RawClient>& a = pair.a;
  std::optional<RawClient>& b = pair.b;

  ASSERT_TRUE(stop_server(server)) << "the server's threads did not stop";
  ASSERT_TRUE(a->send(submission(blocked_name, "blocked")));
  ASSERT_TRUE(b->send(missing_request));
  std::this_thread::sleep_for(200ms);  // both requests are waiting in their sockets
  server.signal(SIGCONT);

  auto answer = b->read_response(5s);
  EXPECT_TRUE(answer) << "connection B, fetched in the same batch as A's submission, was not "
                         "answered while A's print was blocked";
  if (answer) {
    EXPECT_EQ(mask_date(answer->head), not_found_head);
  }
  EXPECT_FALSE(a->has_input()) << "A was answered before the pipe was read";

  const std::string expected =
      std::string(banner) + filler_name + "\nfill\n" + blocked_name + "\nblocked\n";
  const std::string& output = server.stdout_text(10s, expected);
  EXPECT_TRUE(output == expected) << "standard output after the pipe was read: "
                                  << printable_bytes(output, 400);
  expect_accepted(a->read_response(10s));
  if (!answer) report_late_answer(*b, "connection B");
  expect_full_page();
  EXPECT_EQ(server.stderr_text(0ms), "");
}

INSTANTIATE_TEST_SUITE_P(WorkerCounts, ConcurrencyRarePathsSameBatch, ::testing::Values(2, 3, 120),
                         worker_count_name);

// With very many workers (120), a blocked print still holds up nothing but itself: a connection
// on the same worker, one on another worker and a new connection are answered while the pipe is
// unread.
TEST(ConcurrencyRarePathsManyWorkers, ConnectionsAreServedWhileAPrintIsBlocked) {
  constexpr int workers = 120;
  ServerProcess server(options_with_workers(workers, StdoutMode::unread_pipe));
  ASSERT_GE(server.unread_stdout_fd(), 0);
  // The workers take connections in turn: 0 and `workers` share one, 1 is on another.
  std::vector<RawClient> clients(workers + 1);
  for (int i = 0; i <= workers; ++i) {
    ASSERT_NO_FATAL_FAILURE(serve_once(clients[i], "connection " + std::to_string(i)));
  }
  const std::string name = name_longer_than_the_pipe(server, 'm');
  ASSERT_TRUE(clients[0].send(submission(name, "many")));
  ASSERT_EQ(clients[0].read_for(500ms), "") << "answered although the pipe is full";

  RawClient fresh;
  struct Asker {
    RawClient* client;
    std::string what;
  };
  const Asker askers[] = {{&clients[workers], "the connection on the blocked worker"},
                          {&clients[1], "a connection on another worker"},
                          {&fresh, "a new connection"}};
  for (const Asker& asker : askers) ASSERT_TRUE(asker.client->send(missing_request));
  std::vector<const Asker*> unanswered;
  const auto deadline = Clock::now() + 5s;
  for (const Asker& asker : askers) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    auto response = asker.client->read_response(std::max(left, 0ms));
    if (!response) {
      ADD_FAILURE() << asker.what << " was not answered while the print was blocked";
      unanswered.push_back(&asker);
    } else {
      EXPECT_EQ(mask_date(response->head), not_found_head) << asker.what;
    }
  }

  const std::string expected = std::string(banner) + name + "\nmany\n";
  const std::string& output = server.stdout_text(10s, expected);
  EXPECT_TRUE(output == expected) << "standard output after the pipe was read: "
                                  << printable_bytes(output, 400);
  expect_accepted(clients[0].read_response(10s));
  for (const Asker* asker : unanswered) report_late_answer(*asker->client, asker->what);
  expect_full_page();
  EXPECT_EQ(server.stderr_text(0ms), "");
}

// A peer that shuts down its sending side while its submission's print is blocked has gone: it
// gets no answer, only the end of the stream, whatever the framing and persistence of the
// request and whether the connection had served requests before. The print that had started may
// finish; the server goes on serving.
struct GoneWhileBlockedCase {
  std::string name;
  std::vector<std::string> headers;  // of the submission, before content-length (if any)
  std::string version = "HTTP/1.1";
  bool chunked_body = false;
  bool answered_before = false;  // the connection first gets a 404
};

void PrintTo(const GoneWhileBlockedCase& c, std::ostream* out) {
  *out << c.name;
}

class RarePathsPeerGoneWhilePrintBlocked
    : public ::testing::TestWithParam<std::tuple<GoneWhileBlockedCase, int>> {};

TEST_P(RarePathsPeerGoneWhilePrintBlocked, GetsNoAnswer) {
  const GoneWhileBlockedCase& c = std::get<0>(GetParam());
  const int workers = std::get<1>(GetParam());
  ServerProcess server(options_with_workers(workers, StdoutMode::unread_pipe));
  ASSERT_GE(server.unread_stdout_fd(), 0);
  const std::string name(70'000, 'g');  // longer than the pipe
  const std::string body = "name=" + name + "&email=x&hidden1=gone";
  Post post{.body = c.chunked_body ? chunked(body, 16'384) : body,
            .headers = c.headers,
            .version = c.version,
            .with_length = !c.chunked_body};

  RawClient client;
  if (c.answered_before) {
    ASSERT_NO_FATAL_FAILURE(serve_once(client, "the connection"));
  }
  ASSERT_TRUE(client.send(post.bytes()));
  EXPECT_EQ(client.read_for(500ms), "") << "answered although the pipe is full";
  client.shutdown_write();
  std::this_thread::sleep_for(300ms);  // the end of the stream has arrived
  // Reading the pipe lets the print finish (its lines may or may not appear).
  server.stdout_text(5s, std::string(banner) + name + "\n");

  bool closed = false;
  const std::string answer = client.read_until_close(5s, &closed);
  EXPECT_EQ(answer, "") << "the peer that had gone got an answer: " << printable_bytes(answer, 300);
  EXPECT_TRUE(closed) << "the connection stayed open";

  const std::string after = printed_through_marker(server);
  EXPECT_TRUE(after.ends_with("marker\nhidden value\n")) << printable_bytes(after, 300);
  expect_full_page();
  EXPECT_EQ(server.stderr_text(0ms), "");
}

INSTANTIATE_TEST_SUITE_P(
    Requests, RarePathsPeerGoneWhilePrintBlocked,
    ::testing::Combine(
        ::testing::Values(
            GoneWhileBlockedCase{.name = "LengthBody", .headers = {form_type_line}},
            GoneWhileBlockedCase{.name = "ChunkedBody",
                                 .headers = {form_type_line, "transfer-encoding: chunked"},
                                 .chunked_body = true},
            GoneWhileBlockedCase{.name = "ConnectionClose",
                                 .headers = {form_type_line, "connection: close"}},
            GoneWhileBlockedCase{.name = "Http10KeepAlive",
                                 .headers = {form_type_line, "connection: keep-alive"},
                                 .version = "HTTP/1.0"},
            GoneWhileBlockedCase{.name = "AfterAnEarlierAnswer",
                                 .headers = {form_type_line},
                                 .answered_before = true}),
        worker_counts),
    case_and_workers_name<GoneWhileBlockedCase>);

// A request sent behind a submission whose print blocks, with its body still to come: the body
// arrives while the print is blocked. After the print the server answers the submission, then
// the request, whose unread body it finds with the one more read it allows itself; the body is
// then complete, so the connection goes on.
struct BodyDuringBlockedPrintCase {
  std::string name;
  std::string post_version;
  std::vector<std::string> post_headers;
  std::string request_head;  // sent with the submission
  std::string body;          // sent while the print is blocked
};

void PrintTo(const BodyDuringBlockedPrintCase& c, std::ostream* out) {
  *out << c.name;
}

class RarePathsBodyDuringBlockedPrint
    : public ::testing::TestWithParam<std::tuple<BodyDuringBlockedPrintCase, int>> {};

TEST_P(RarePathsBodyDuringBlockedPrint, LaterRequestIsAnsweredAndTheConnectionGoesOn) {
  const BodyDuringBlockedPrintCase& c = std::get<0>(GetParam());
  const int workers = std::get<1>(GetParam());
  ServerProcess server(options_with_workers(workers, StdoutMode::unread_pipe));
  ASSERT_GE(server.unread_stdout_fd(), 0);
  const std::string name = name_longer_than_the_pipe(server, 'd');
  const Post post{.body = "name=" + name + "&email=x&hidden1=drained",
                  .headers = c.post_headers,
                  .version = c.post_version};

  RawClient client;
  ASSERT_TRUE(client.send(post.bytes() + c.request_head));
  EXPECT_EQ(client.read_for(300ms), "") << "answered although the pipe is full";
  ASSERT_TRUE(client.send(c.body));
  std::this_thread::sleep_for(100ms);  // the body has arrived while the print is still blocked

  const std::string expected = std::string(banner) + name + "\ndrained\n";
  const std::string& output = server.stdout_text(10s, expected);
  EXPECT_TRUE(output == expected) << "standard output after the pipe was read: "
                                  << printable_bytes(output, 400);
  auto accepted = client.read_response(10s);
  ASSERT_TRUE(accepted) << "the submission was not answered";
  EXPECT_EQ(accepted->status, 200) << printable_bytes(accepted->head);
  auto missing = client.read_response(5s);
  ASSERT_TRUE(missing) << "the request behind the submission was not answered";
  EXPECT_EQ(missing->status, 404) << printable_bytes(missing->head);
  ASSERT_FALSE(client.peer_closed(300ms))
      << "the connection was closed after the answer to the request whose body arrived while "
         "the print was blocked";
  expect_connection_goes_on(client);
  EXPECT_EQ(server.stderr_text(0ms), "");
}

INSTANTIATE_TEST_SUITE_P(
    Requests, RarePathsBodyDuringBlockedPrint,
    ::testing::Combine(
        ::testing::Values(
            BodyDuringBlockedPrintCase{"LengthBody",
                                       "HTTP/1.1",
                                       {form_type_line},
                                       "GET /x HTTP/1.1\r\nContent-Length: 5\r\n\r\n",
                                       "hello"},
            BodyDuringBlockedPrintCase{
                "Http10KeepAlive",
                "HTTP/1.0",
                {form_type_line, "connection: keep-alive"},
                "GET /x HTTP/1.0\r\nConnection: keep-alive\r\nContent-Length: 5\r\n\r\n",
                "hello"},
            BodyDuringBlockedPrintCase{"ChunkedBody",
                                       "HTTP/1.1",
                                       {form_type_line},
                                       "GET /x HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n",
                                       "5\r\nhello\r\n0\r\n\r\n"}),
        worker_counts),
    case_and_workers_name<BodyDuringBlockedPrintCase>);

// A connection that the server closes after an answer while the client is still sending: the
// client receives the whole answer and then the end of the stream, never a reset, as long as it
// stops sending within 10 MB.
constexpr std::size_t most_sent_after_the_request = 10'000'000;

struct Conversation {
  std::string received;
  bool end_of_stream = false;
  int error = 0;  // errno of a failed recv or send
  std::string failed_call;
  std::size_t sent = 0;  // bytes after the request
};

// Sends `request` with the first 256 KiB of up to `more` filler bytes in the same write (so that
// input is certainly waiting behind the request whenever the server stops reading), then the rest
// in 64 KiB pieces, and then shuts down the sending side; reads all the while, until the end of
// the stream, an error or the timeout.
Conversation keep_sending_while_reading(RawClient& client, std::string_view request,
                                        std::size_t more, std::chrono::seconds timeout = 30s) {
  Conversation talk;
  const int fd = client.fd();
  ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
  const std::string first =
      std::string(request) + std::string(std::min<std::size_t>(more, 262'144), 'x');
  const std::string piece(65'536, 'x');
  std::size_t first_sent = 0;
  std::size_t filler_sent = first.size() - request.size();  // once `first` is out
  bool shut = false;
  const auto deadline = Clock::now() + timeout;
  while (!talk.end_of_stream && talk.error == 0 && Clock::now() < deadline) {
    const bool sending = first_sent < first.size() || filler_sent < more;
    if (!sending && !shut) {
      ::shutdown(fd, SHUT_WR);
      shut = true;
    }
    pollfd entry{fd, static_cast<short>(POLLIN | (sending ? POLLOUT : 0)), 0};
    if (::poll(&entry, 1, 100) <= 0) continue;
    if (entry.revents & (POLLIN | POLLERR | POLLHUP)) {
      char buffer[65'536];
      for (;;) {
        const ssize_t count = ::recv(fd, buffer, sizeof buffer, 0);
        if (count > 0) {
          talk.received.append(buffer, static_cast<std::size_t>(count));
          continue;
        }
        if (count == 0) {
          talk.end_of_stream = true;
        } else if (errno != EAGAIN && errno != EINTR) {
          talk.error = errno;
          talk.failed_call = "recv";
        }
        break;
      }
    }
    if (talk.end_of_stream || talk.error != 0) break;
    if (sending && (entry.revents & POLLOUT)) {
      const bool in_first = first_sent < first.size();
      std::string_view next =
          in_first ? std::string_view(first).substr(first_sent)
                   : std::string_view(piece).substr(0, std::min(piece.size(), more - filler_sent));
      const ssize_t count = ::send(fd, next.data(), next.size(), MSG_NOSIGNAL);
      if (count > 0) {
        (in_first ? first_sent : filler_sent) += static_cast<std::size_t>(count);
      } else if (count < 0 && errno != EAGAIN && errno != EINTR) {
        talk.error = errno;
        talk.failed_call = "send";
      }
    }
  }
  talk.sent = (first_sent > request.size() ? first_sent - request.size() : 0) +
              (first_sent == first.size() ? filler_sent - (first.size() - request.size()) : 0);
  return talk;
}

// The client of `talk` received exactly one answer with this head (date masked) and body size,
// then the end of the stream, and no reset.
void expect_whole_answer_then_end(const Conversation& talk, const std::string& expected_head,
                                  std::size_t expected_body_size) {
  const std::size_t end = talk.received.find("\r\n\r\n");
  const std::string head = talk.received.substr(0, end == std::string::npos ? 0 : end + 4);
  const std::size_t body_size = talk.received.size() - head.size();
  const std::string facts = std::to_string(talk.received.size()) + " bytes received, " +
                            std::to_string(talk.sent) + " sent after the request";
  EXPECT_EQ(talk.error, 0) << talk.failed_call << " failed with " << std::strerror(talk.error)
                           << " (" << facts << ")";
  EXPECT_EQ(mask_date(head), expected_head) << printable_bytes(talk.received, 400);
  EXPECT_EQ(body_size, expected_body_size)
      << "the answer's body was cut short or overran (" << facts << ")";
  EXPECT_TRUE(talk.end_of_stream) << "no end of stream after the answer (" << facts << ")";
}

struct CloseWithUnreadInputCase {
  std::string name;
  std::string request;
  std::string expected_head;  // with the date masked
  std::size_t expected_body_size = 0;
};

void PrintTo(const CloseWithUnreadInputCase& c, std::ostream* out) {
  *out << c.name;
}

class RarePathsCloseWithUnreadInput
    : public ::testing::TestWithParam<std::tuple<CloseWithUnreadInputCase, int>> {};

TEST_P(RarePathsCloseWithUnreadInput, ClientReceivesTheWholeAnswerThenTheEndOfTheStream) {
  const CloseWithUnreadInputCase& c = std::get<0>(GetParam());
  const int workers = std::get<1>(GetParam());
  ServerProcess server(options_with_workers(workers, StdoutMode::pipe));
  RawClient client;
  const Conversation talk =
      keep_sending_while_reading(client, c.request, most_sent_after_the_request);

  expect_whole_answer_then_end(talk, c.expected_head, c.expected_body_size);
  expect_server_unharmed(server);
}

std::string refusal_head(int status, std::string_view text) {
  return status_line(status) + "\r\ncontent-type: " + std::string(expected::plain_type) +
         "\r\ncontent-length: " + std::to_string(text.size()) + "\r\ndate: <date>\r\n\r\n";
}

INSTANTIATE_TEST_SUITE_P(
    Requests, RarePathsCloseWithUnreadInput,
    ::testing::Combine(
        ::testing::Values(
            CloseWithUnreadInputCase{"PageWithALongBody",
                                     "GET / HTTP/1.1\r\nContent-Length: " +
                                         std::to_string(most_sent_after_the_request) + "\r\n\r\n",
                                     page_head(), expected_page_length()},
            CloseWithUnreadInputCase{"Http10PageThenMoreInput", "GET / HTTP/1.0\r\n\r\n",
                                     page_head("HTTP/1.0"), expected_page_length()},
            CloseWithUnreadInputCase{"Automatic400ThenMoreInput", "G(T / HTTP/1.1\r\n\r\n",
                                     bad_request_head, 0},
            CloseWithUnreadInputCase{
                "SubmissionOverTheLimit",
                Post{.body = std::string(most_sent_after_the_request, 'x')}.head(),
                refusal_head(413, too_large_text), too_large_text.size()},
            CloseWithUnreadInputCase{
                "ConnectionCloseWithARequestBehind",
                "GET / HTTP/1.1\r\nconnection: close\r\n\r\n" + missing_request, page_head(),
                expected_page_length()}),
        worker_counts),
    case_and_workers_name<CloseWithUnreadInputCase>);

// A connection that closes with input unread while another connection of its worker has its
// print blocked gets the whole page and then the end of the stream, while the pipe is unread:
// the lingering close is carried out by whichever worker serves the lent loop.
class ConcurrencyRarePathsCloseBesideABlockedPrint : public ::testing::TestWithParam<int> {};

TEST_P(ConcurrencyRarePathsCloseBesideABlockedPrint, GetsTheWholePageThenTheEndOfTheStream) {
  const int workers = GetParam();
  ServerProcess server(options_with_workers(workers, StdoutMode::unread_pipe));
  ASSERT_GE(server.unread_stdout_fd(), 0);
  SharedWorker pair;
  ASSERT_NO_FATAL_FAILURE(
      open_on_one_worker(workers, pair, [](RawClient& a) { serve_once(a, "connection A"); }));
  const std::string name = name_longer_than_the_pipe(server, 'c');
  ASSERT_TRUE(pair.a->send(submission(name, "blocked")));
  ASSERT_EQ(pair.a->read_for(300ms), "") << "answered although the pipe is full";

  const Conversation talk = keep_sending_while_reading(
      *pair.b,
      "GET / HTTP/1.1\r\nContent-Length: " + std::to_string(most_sent_after_the_request) +
          "\r\n\r\n",
      most_sent_after_the_request);
  expect_whole_answer_then_end(talk, page_head(), expected_page_length());
  EXPECT_FALSE(pair.a->has_input()) << "A was answered before the pipe was read";

  const std::string expected = std::string(banner) + name + "\nblocked\n";
  const std::string& output = server.stdout_text(10s, expected);
  EXPECT_TRUE(output == expected) << "standard output after the pipe was read: "
                                  << printable_bytes(output, 400);
  expect_accepted(pair.a->read_response(10s));
  expect_server_unharmed(server);
}

INSTANTIATE_TEST_SUITE_P(WorkerCounts, ConcurrencyRarePathsCloseBesideABlockedPrint,
                         ::testing::Values(2, 3, 120), worker_count_name);

// Standard output on a terminal.

std::string numbered_submission(int i) {
  return submission("t" + std::to_string(i), "h" + std::to_string(i));
}
std::string numbered_lines(int i) {
  return "t" + std::to_string(i) + "\nh" + std::to_string(i) + "\n";
}

TEST(RarePathsTerminal, SubmissionsArePrintedOnTheTerminal) {
  ServerProcess server(options_with_workers(1, StdoutMode::terminal));
  if (!server.stdout_is_terminal()) GTEST_SKIP() << "no pseudo-terminal could be opened";
  ASSERT_EQ(server.stdout_text(5s, std::string(banner)), banner);
  RawClient client;
  std::string expected(banner);
  for (int i = 0; i < 5; ++i) {
    ASSERT_TRUE(client.send(numbered_submission(i)));
    expect_accepted(client.read_response(5s));
    expected += numbered_lines(i);
  }
  EXPECT_EQ(server.stdout_text(5s, expected), expected);
  EXPECT_EQ(server.stderr_text(0ms), "");
}

// strace attached to a running process, writing what it traces to a file; detached and ended
// when destroyed.
class Tracer {
 public:
  Tracer(pid_t traced, const std::string& calls) {
    char path[] = "/tmp/kestrel-trace-XXXXXX";
    const int fd = ::mkstemp(path);
    if (fd < 0) return;
    ::close(fd);
    output_ = path;
    pid_ = ::fork();
    if (pid_ == 0) {
      const int null = ::open("/dev/null", O_RDWR);
      ::dup2(null, 0);
      ::dup2(null, 1);
      const std::string log = output_ + ".log";
      const int err = ::open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      ::dup2(err >= 0 ? err : null, 2);
      const std::string pid = std::to_string(traced);
      const std::string filter = "trace=" + calls;
      ::execl("/usr/bin/strace", "strace", "-f", "-qq", "-e", filter.c_str(), "-o", output_.c_str(),
              "-p", pid.c_str(), static_cast<char*>(nullptr));
      ::_exit(127);
    }
  }
  ~Tracer() {
    stop();
    if (!output_.empty()) {
      std::filesystem::remove(output_);
      std::filesystem::remove(output_ + ".log");
    }
  }
  Tracer(const Tracer&) = delete;
  Tracer& operator=(const Tracer&) = delete;

  // Waits until every thread of `traced` is traced by this strace.
  bool attached(pid_t traced, std::chrono::milliseconds timeout = 10s) const {
    if (pid_ <= 0) return false;
    const std::string wanted = "TracerPid:\t" + std::to_string(pid_);
    const std::filesystem::path tasks = "/proc/" + std::to_string(traced) + "/task";
    for (auto deadline = Clock::now() + timeout; Clock::now() < deadline;) {
      bool all = true;
      std::error_code error;
      for (const auto& task : std::filesystem::directory_iterator(tasks, error)) {
        std::ifstream status(task.path() / "status");
        std::string text((std::istreambuf_iterator<char>(status)),
                         std::istreambuf_iterator<char>());
        all = all && text.find(wanted) != std::string::npos;
      }
      if (all && !error) return true;
      if (::waitpid(pid_, nullptr, WNOHANG) == pid_) return false;  // strace gave up
      std::this_thread::sleep_for(20ms);
    }
    return false;
  }

  // Detaches and returns the traced calls, one line each.
  std::vector<std::string> stop() {
    if (pid_ > 0) {
      ::kill(pid_, SIGINT);
      ::waitpid(pid_, nullptr, 0);
      pid_ = -1;
    }
    std::vector<std::string> lines;
    std::ifstream file(output_);
    for (std::string line; std::getline(file, line);) {
      if (line.find("epoll_ctl(") != std::string::npos) lines.push_back(line);
    }
    return lines;
  }

  std::string log() const {
    std::ifstream file(output_ + ".log");
    return std::string((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  }

 private:
  pid_t pid_ = -1;
  std::string output_;
};

// A print to a terminal goes out without touching any event loop: submissions on a keep-alive
// connection cost no epoll_ctl call, however many there are.
TEST(RarePathsTerminal, PrintsCostNoEpollCtl) {
  if (::access("/usr/bin/strace", X_OK) != 0) GTEST_SKIP() << "strace is not installed";
  ServerProcess server(options_with_workers(1, StdoutMode::terminal));
  if (!server.stdout_is_terminal()) GTEST_SKIP() << "no pseudo-terminal could be opened";
  RawClient client;
  std::string expected(banner);
  ASSERT_TRUE(client.send(numbered_submission(0)));  // registered and served before the trace
  expect_accepted(client.read_response(5s));
  expected += numbered_lines(0);

  Tracer tracer(server.pid(), "epoll_ctl");
  if (!tracer.attached(server.pid())) {
    GTEST_SKIP() << "strace cannot attach to the server: " << tracer.log();
  }
  constexpr int submissions = 50;
  for (int i = 1; i <= submissions; ++i) {
    ASSERT_TRUE(client.send(numbered_submission(i)));
    auto response = client.read_response(10s);
    ASSERT_TRUE(response) << "submission " << i << " was not answered";
    EXPECT_EQ(response->status, 200);
    expected += numbered_lines(i);
  }
  const std::vector<std::string> calls = tracer.stop();
  EXPECT_EQ(server.stdout_text(5s, expected), expected);
  std::string first_calls;
  for (std::size_t i = 0; i < std::min<std::size_t>(calls.size(), 8); ++i) {
    first_calls += "\n  " + calls[i];
  }
  EXPECT_LT(calls.size(), static_cast<std::size_t>(submissions))
      << calls.size() << " epoll_ctl calls for " << submissions
      << " submissions printed on a terminal; the first:" << first_calls;
  EXPECT_EQ(server.stderr_text(0ms), "");
}

}  // namespace
}  // namespace kestrel::testing

// A submission whose print is held up by a full standard output holds up nothing but itself:
// connections that were open before it, whichever worker thread the server gave them to (also a
// connection whose request was fetched in the same batch, and among very many workers), and
// connections made meanwhile are served while it waits, and it is answered once the pipe is read.
// A request behind it whose body arrives meanwhile is answered after it, and its connection goes
// on.
#include "blocked_print.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <ostream>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "arrival.hpp"
#include "form_requests.hpp"
#include "http_expectations.hpp"
#include "printable_bytes.hpp"
#include "raw_client.hpp"
#include "server_process.hpp"
#include "worker_counts.hpp"

namespace kestrel::testing {
namespace {

using Clock = std::chrono::steady_clock;

// Reads the 404 that `client` is waiting for, until `deadline`; whether it came.
bool missing_answered_by(RawClient& client, Clock::time_point deadline) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
  auto response = client.read_response(std::max(left, 0ms));
  EXPECT_TRUE(!response || mask_date(response->head) == not_found_head)
      << printable_bytes(response->head);
  return response.has_value();
}

// Six keep-alive connections, each served once. Each of them in turn sends a submission whose
// print blocks; meanwhile every other one and a new connection ask for a missing path, and each
// is answered within a few seconds. However the server spread the connections over its two
// workers, the blocked submission is on each worker in some round.
TEST(ConcurrencyBlockedPrint, OtherConnectionsAreServedWhileAPrintIsBlocked) {
  constexpr std::size_t connections = 6;
  ServerProcess server(
      {.environment = {{"KESTREL_WORKER_THREADS", "2"}}, .stdout_mode = StdoutMode::unread_pipe});
  ASSERT_GE(server.unread_stdout_fd(), 0);
  std::vector<RawClient> clients(connections);
  for (std::size_t i = 0; i < connections; ++i) {
    ASSERT_TRUE(clients[i].send(missing_request));
    auto response = clients[i].read_response(5s);
    ASSERT_TRUE(response) << "connection " << i << " was not served before any print";
    EXPECT_EQ(mask_date(response->head), not_found_head);
  }

  std::string printed(banner);
  for (std::size_t blocked = 0; blocked < connections; ++blocked) {
    SCOPED_TRACE("submission on connection " + std::to_string(blocked));
    const std::string name = name_longer_than_the_pipe(server, static_cast<char>('a' + blocked));
    const std::string hidden = "h" + std::to_string(blocked);
    ASSERT_TRUE(
        clients[blocked].send(Post{.body = "name=" + name + "&email=x&hidden1=" + hidden}.bytes()));
    ASSERT_FALSE(clients[blocked].read_response(500ms)) << "answered although the pipe is full";

    // Every other connection, and a new one, ask at once; all answers are due within 5 s.
    RawClient fresh;
    std::vector<RawClient*> askers;
    for (std::size_t i = 0; i < connections; ++i) {
      if (i != blocked) askers.push_back(&clients[i]);
    }
    askers.push_back(&fresh);
    for (RawClient* asker : askers) ASSERT_TRUE(asker->send(missing_request));
    const auto deadline = Clock::now() + 5s;
    std::vector<std::size_t> unanswered;  // indices into `askers`
    for (std::size_t k = 0; k < askers.size(); ++k) {
      if (!missing_answered_by(*askers[k], deadline)) unanswered.push_back(k);
    }
    auto describe = [&](std::size_t k) {
      return k + 1 == askers.size() ? std::string("the new connection")
                                    : "connection " + std::to_string(k < blocked ? k : k + 1);
    };
    for (std::size_t k : unanswered) {
      ADD_FAILURE() << describe(k) << " was not answered while the print was blocked";
    }
    EXPECT_FALSE(clients[blocked].has_input()) << "answered before the pipe was read";

    // Reading the pipe lets the print finish: the submission's two lines, then its answer.
    printed += name + "\n" + hidden + "\n";
    const std::string& output = server.stdout_text(10s, printed);
    ASSERT_TRUE(output == printed)
        << "standard output after the pipe was read: " << printable_bytes(output, 400);
    expect_accepted(clients[blocked].read_response(10s));
    // Those held up are answered now, if at all; the test cannot go on with them behind.
    for (std::size_t k : unanswered) {
      ADD_FAILURE() << describe(k)
                    << (missing_answered_by(*askers[k], Clock::now() + 5s)
                            ? " was answered only once the pipe had been read"
                            : " was not answered even once the pipe had been read");
    }
    ASSERT_TRUE(unanswered.empty());
  }
  expect_full_page();
  EXPECT_EQ(server.stderr_text(0ms), "");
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

// Reads a 404 that was due while the print was blocked, after the pipe has been read, and
// reports that it came late (or never).
void report_late_answer(RawClient& client, const std::string& what) {
  auto late = client.read_response(5s);
  ADD_FAILURE() << what
                << (late ? " was answered only once the pipe had been read"
                         : " was not answered even once the pipe had been read");
}

// Two keep-alive connections on one worker, A and B. A's earlier submission has left the pipe
// almost full; with the server stopped, A sends a submission whose print cannot fit and B asks
// for a missing path, so that the worker fetches both events in one batch when it goes on. The
// print blocks while B's event waits in the same batch: B must still be answered while the pipe
// is unread, and A once the pipe is read.
class ConcurrencyBlockedPrintSameBatch : public ::testing::TestWithParam<int> {};

TEST_P(ConcurrencyBlockedPrintSameBatch, RequestFetchedWithABlockingPrintIsAnsweredMeanwhile) {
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
  // Both requests are waiting in the server's sockets before it goes on.
  ASSERT_TRUE(sent_bytes_arrived(a->fd()) && sent_bytes_arrived(b->fd()))
      << "the requests did not reach the stopped server";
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

INSTANTIATE_TEST_SUITE_P(WorkerCounts, ConcurrencyBlockedPrintSameBatch,
                         ::testing::ValuesIn(lending_workers()), worker_count_name);

// With very many workers (120, more than the kernel lets watch one set), a blocked print still
// holds up nothing but itself: a connection on the same worker, one on another worker and a new
// connection are answered while the pipe is unread.
TEST(ConcurrencyBlockedPrint, ConnectionsAreServedWhileAPrintIsBlockedAmongManyWorkers) {
  constexpr int workers = 120;
  ServerProcess server(options_with_workers(workers, StdoutMode::unread_pipe));
  ASSERT_GE(server.unread_stdout_fd(), 0);
  // The workers take connections in turn: 0 and `workers` share one, 1 is on another.
  std::vector<RawClient> clients(workers + 1);
  for (int i = 0; i <= workers; ++i) {
    ASSERT_NO_FATAL_FAILURE(serve_missing(clients[i], "connection " + std::to_string(i)));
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
    if (!missing_answered_by(*asker.client, deadline)) {
      ADD_FAILURE() << asker.what << " was not answered while the print was blocked";
      unanswered.push_back(&asker);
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

class ConcurrencyBlockedPrintBodyArrives
    : public ::testing::TestWithParam<std::tuple<BodyDuringBlockedPrintCase, int>> {};

TEST_P(ConcurrencyBlockedPrintBodyArrives, LaterRequestIsAnsweredAndTheConnectionGoesOn) {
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
  ASSERT_TRUE(sent_bytes_arrived(client.fd())) << "the body did not reach the server";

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
    Requests, ConcurrencyBlockedPrintBodyArrives,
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
        ::testing::ValuesIn(one_and_per_cpu_workers())),
    case_and_workers_name<BodyDuringBlockedPrintCase>);

}  // namespace
}  // namespace kestrel::testing

// A client that shuts down its sending side once its request is complete is gone: whatever the
// body's framing and whenever the end of its stream is seen (also while its print is blocked),
// it gets no answer and its form is not printed. Input sent ahead of the end is still served.
#include <gtest/gtest.h>
#include <sys/socket.h>

#include <algorithm>
#include <chrono>
#include <iterator>
#include <ostream>
#include <string>
#include <thread>
#include <tuple>
#include <utility>
#include <vector>

#include "arrival.hpp"
#include "blocked_print.hpp"
#include "form_requests.hpp"
#include "http_expectations.hpp"
#include "printable_bytes.hpp"
#include "raw_client.hpp"
#include "server_process.hpp"
#include "small_tcp_buffers.hpp"
#include "worker_counts.hpp"

namespace kestrel::testing {
namespace {

const std::string chunked_type_lines[] = {form_type_line, "transfer-encoding: chunked"};

Post chunked_post(std::string_view body) {
  return Post{.body = chunked(body, 7),
              .headers = {chunked_type_lines[0], chunked_type_lines[1]},
              .with_length = false};
}

struct HalfClosed {
  std::string name;
  std::string head;  // sent first
  std::string rest;  // sent with the end of the stream; after a pause when `head` is not empty
};

// Every request is complete when the end of the stream arrives with (or right after) its last
// bytes, and nothing is sent beyond it.
const HalfClosed half_closed_requests[] = {
    {"PageGet", "", "GET / HTTP/1.1\r\n\r\n"},
    {"ChunkedPageGet", "",
     "GET / HTTP/1.1\r\ntransfer-encoding: chunked\r\n\r\n3\r\nabc\r\n0\r\n\r\n"},
    {"LengthPost", "", Post{.body = "name=a1&email=x&hidden1=h"}.bytes()},
    {"ChunkedPost", "", chunked_post("name=a2&email=x&hidden1=h").bytes()},
    {"ChunkedPostWithTrailer", "",
     Post{.body = "19\r\nname=a3&email=x&hidden1=h\r\n0\r\nx-trailer: 1\r\n\r\n",
          .headers = {chunked_type_lines[0], chunked_type_lines[1]},
          .with_length = false}
         .bytes()},
    // The body arrives after the handler has started to wait for it.
    {"LengthBodyAfterAWait", Post{.body = "name=a4&email=x&hidden1=h"}.head(),
     "name=a4&email=x&hidden1=h"},
    {"ChunkedBodyAfterAWait", chunked_post("name=a5&email=x&hidden1=h").head(),
     chunked("name=a5&email=x&hidden1=h", 7)},
    {"ContinueBodyAfterAWait",
     Post{.body = "name=a6&email=x&hidden1=h", .headers = {form_type_line, "expect: 100-continue"}}
         .head(),
     "name=a6&email=x&hidden1=h"},
};

TEST(PeerGoingAway, CompleteRequestThenEndOfStreamGetsNoAnswerWhateverTheFraming) {
  ServerProcess server;
  for (const HalfClosed& request : half_closed_requests) {
    SCOPED_TRACE(request.name);
    RawClient client;
    if (!request.head.empty()) {
      ASSERT_TRUE(client.send(request.head));
      std::this_thread::sleep_for(200ms);  // the handler is waiting for the body by now
    }
    ASSERT_TRUE(client.send_then_shutdown_write(request.rest));
    bool closed = false;
    std::string answer = client.read_until_close(5s, &closed);
    // An interim 100 Continue may have gone out before the body came; nothing else may.
    if (answer.starts_with("HTTP/1.1 100 Continue\r\n\r\n")) answer.erase(0, 25);
    EXPECT_EQ(answer, "");
    EXPECT_TRUE(closed);
  }
  EXPECT_EQ(printed_through_marker(server), "marker\nhidden value\n");
  EXPECT_EQ(server.stderr_text(0ms), "");
}

// With a second request buffered behind the first, the end of the stream is not yet reached
// when the first is handled: the first is answered (and printed), the second is not.
TEST(PeerGoingAway, RequestSentAheadOfTheEndIsAnsweredWhateverTheFraming) {
  ServerProcess server;
  const std::string second = "GET /missing HTTP/1.1\r\n\r\n";
  const std::pair<std::string, std::string> firsts[] = {
      {"LengthPost", Post{.body = "name=b1&email=x&hidden1=h1"}.bytes()},
      {"ChunkedPost", chunked_post("name=b2&email=x&hidden1=h2").bytes()},
  };
  for (const auto& [name, first] : firsts) {
    SCOPED_TRACE(name);
    RawClient client;
    ASSERT_TRUE(client.send_then_shutdown_write(first + second));
    expect_accepted(client.read_response(5s));
    bool closed = false;
    EXPECT_EQ(client.read_until_close(5s, &closed), "");
    EXPECT_TRUE(closed);
  }
  EXPECT_EQ(printed_through_marker(server), "b1\nh1\nb2\nh2\nmarker\nhidden value\n");
}

// The same with the end of the stream arriving while the first request is handled: a
// submission whose print is held up by a full standard output. The first request had the
// second behind it and may be answered; when the server comes to the second, nothing is
// buffered behind it and its peer has gone, so it is not answered (nor printed). The print that
// had started finishes once the pipe is read.
TEST(ConcurrencyPeerGoingAway, EndOfStreamWhileTheFirstPrintIsBlockedLeavesTheSecondUnanswered) {
  ServerProcess server(
      {.environment = {{"KESTREL_WORKER_THREADS", "2"}}, .stdout_mode = StdoutMode::unread_pipe});
  ASSERT_GE(server.unread_stdout_fd(), 0);
  const std::pair<std::string, std::string> seconds[] = {
      {"MissingPath", "GET /missing HTTP/1.1\r\n\r\n"},
      {"Page", "GET / HTTP/1.1\r\n\r\n"},
      {"Submission", Post{.body = "name=second&email=x&hidden1=never"}.bytes()},
  };
  const std::string accepted_head = empty_body_head(status_line(200));
  std::string printed(banner);
  for (std::size_t i = 0; i < std::size(seconds); ++i) {
    const auto& [name, second] = seconds[i];
    SCOPED_TRACE(name);
    const std::string long_name = name_longer_than_the_pipe(server, static_cast<char>('a' + i));
    const std::string hidden = "first" + std::to_string(i);
    RawClient client;
    // Both requests in one write.
    ASSERT_TRUE(client.send(
        Post{.body = "name=" + long_name + "&email=b&hidden1=" + hidden}.bytes() + second));
    EXPECT_EQ(client.read_for(500ms), "") << "answered while the print is blocked";
    client.shutdown_write();
    ASSERT_TRUE(end_of_stream_arrived(client.fd())) << "the end of the stream did not arrive";

    printed += long_name + "\n" + hidden + "\n";
    const std::string& output = server.stdout_text(10s, printed);
    EXPECT_TRUE(output.starts_with(printed))
        << "the blocked print did not finish whole; standard output holds "
        << printable_bytes(output.substr(std::min(output.size(), printed.size() - 200)), 400);

    bool closed = false;
    const std::string answer = client.read_until_close(5s, &closed);
    EXPECT_TRUE(answer.empty() || mask_date(answer) == accepted_head)
        << "more than the first request's answer:\n"
        << printable_bytes(answer, 600);
    EXPECT_TRUE(closed) << "the connection stayed open";
  }
  // The second submission was not printed.
  const std::string after = printed_through_marker(server);
  EXPECT_TRUE(after == printed.substr(banner.size()) + "marker\nhidden value\n")
      << "standard output after the banner: " << printable_bytes(after, 400);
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

class ConcurrencyPeerGoneWhilePrintBlocked
    : public ::testing::TestWithParam<std::tuple<GoneWhileBlockedCase, int>> {};

TEST_P(ConcurrencyPeerGoneWhilePrintBlocked, GetsNoAnswer) {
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
    ASSERT_NO_FATAL_FAILURE(serve_missing(client, "the connection"));
  }
  ASSERT_TRUE(client.send(post.bytes()));
  EXPECT_EQ(client.read_for(500ms), "") << "answered although the pipe is full";
  client.shutdown_write();
  ASSERT_TRUE(end_of_stream_arrived(client.fd())) << "the end of the stream did not arrive";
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
    Requests, ConcurrencyPeerGoneWhilePrintBlocked,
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
        ::testing::ValuesIn(one_and_per_cpu_workers())),
    case_and_workers_name<GoneWhileBlockedCase>);

// A client that stops reading the page and then shuts down its sending side is gone: the
// server closes the connection at once instead of waiting for it to read again.
TEST(PeerGoingAway, HalfCloseWhileThePageWriteIsBlockedClosesTheConnection) {
  SmallTcpBuffers buffers;
  ASSERT_TRUE(buffers.applied()) << "cannot shrink the TCP buffers of this network namespace";
  ServerProcess server;
  const std::size_t idle = server.open_descriptors();

  RawClient client;
  ASSERT_TRUE(client.send("GET / HTTP/1.1\r\n\r\n"));
  ASSERT_EQ(server.wait_for_descriptors(idle + 1, 2s), idle + 1);
  std::this_thread::sleep_for(300ms);  // the page fills the buffers; the write blocks
  client.shutdown_write();
  EXPECT_EQ(server.wait_for_descriptors(idle, 3s), idle) << "the half-closed connection stayed";

  // What reached the client is a cut-off page, then the end of the stream.
  bool closed = false;
  std::string received = client.read_until_close(5s, &closed);
  EXPECT_TRUE(closed);
  EXPECT_LT(received.size(), expected_page_length());
  EXPECT_TRUE(received.starts_with(status_line(200) + "\r\n"));
  expect_full_page();
}

// Input that arrives while the page write is blocked is a request sent ahead: the server stops
// watching for the end of the stream (without spinning), finishes the page and answers it.
TEST(PeerGoingAway, RequestSentWhileThePageWriteIsBlockedIsAnsweredAfterIt) {
  SmallTcpBuffers buffers;
  ASSERT_TRUE(buffers.applied()) << "cannot shrink the TCP buffers of this network namespace";
  ServerProcess server({.environment = {{"KESTREL_WORKER_THREADS", "1"}}});

  RawClient client;
  ASSERT_TRUE(client.send("GET / HTTP/1.1\r\n\r\n"));
  std::this_thread::sleep_for(300ms);
  ASSERT_TRUE(client.send("GET /missing HTTP/1.1\r\n\r\n"));
  const double cpu_before = server.cpu_seconds();
  std::this_thread::sleep_for(1s);
  EXPECT_LT(server.cpu_seconds() - cpu_before, 0.3) << "the blocked write spins";

  auto page = client.read_response(10s);
  ASSERT_TRUE(page);
  EXPECT_EQ(page->status, 200);
  EXPECT_EQ(page->body.size(), expected_page_length());
  auto missing = client.read_response(5s);
  ASSERT_TRUE(missing);
  EXPECT_EQ(mask_date(missing->head), not_found_head);
  expect_connection_goes_on(client);
}

}  // namespace
}  // namespace kestrel::testing

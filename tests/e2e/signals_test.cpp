// Termination signals end the server at once, whatever it is doing: no orderly close, nothing
// more on its streams, and every connection cut off.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <string>

#include "form_requests.hpp"
#include "http_expectations.hpp"
#include "raw_client.hpp"
#include "server_process.hpp"

namespace kestrel::testing {
namespace {

using Clock = std::chrono::steady_clock;

void expect_cut_off(RawClient& client, const char* which) {
  bool closed = false;
  EXPECT_EQ(client.read_until_close(5s, &closed), "") << which;
  EXPECT_TRUE(closed) << which << " connection still open after the server ended";
}

// Sends `number` while a submission's body is half sent, one connection is idle, one has sent
// part of a head and another is parked between requests; the process must end by that signal
// within a second.
void expect_signal_ends_the_server(int number) {
  ServerProcess server({.environment = {{"KESTREL_WORKER_THREADS", "1"}}});
  RawClient idle;  // connected, never sends
  RawClient half_head;
  ASSERT_TRUE(half_head.send("GET / HTTP/1.1\r\nhost: x\r\n"));
  RawClient parked;
  ASSERT_TRUE(parked.send("GET /missing HTTP/1.1\r\n\r\n"));
  ASSERT_TRUE(parked.read_response(5s));

  RawClient in_progress;
  ASSERT_TRUE(in_progress.send("POST / HTTP/1.1\r\n" + form_type_line +
                               "\r\ncontent-length: 100\r\n\r\nname=half&email=x&hid"));
  // The one worker takes connections in the order they were accepted, so once a later
  // connection is answered, the submission's head and first body bytes have been read.
  auto later = exchange("GET /missing HTTP/1.1\r\n\r\n");
  ASSERT_TRUE(later);
  EXPECT_EQ(mask_date(later->head), not_found_head);
  EXPECT_FALSE(in_progress.has_input());

  auto sent = Clock::now();
  server.signal(number);
  auto status = server.wait_exit(1s);
  auto took = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - sent);
  ASSERT_TRUE(status) << "still running a second after signal " << number;
  EXPECT_EQ(*status, 128 + number) << "did not end by the signal";
  EXPECT_LE(took, 1s) << took.count() << " ms";

  expect_cut_off(in_progress, "in-progress");
  expect_cut_off(parked, "parked");
  expect_cut_off(half_head, "half-head");
  expect_cut_off(idle, "idle");
  EXPECT_EQ(server.stdout_text(2s), banner);  // nothing printed, not even the half submission
  EXPECT_EQ(server.stderr_text(2s), "");      // no report: the process was simply ended
  EXPECT_FALSE(wait_for_port(300ms)) << "something still listens after the server ended";
}

TEST(Signals, SigtermEndsTheProcessAtOnceWithARequestInProgress) {
  expect_signal_ends_the_server(SIGTERM);
}

TEST(Signals, SigintEndsTheProcessAtOnceWithARequestInProgress) {
  expect_signal_ends_the_server(SIGINT);
}

TEST(Signals, SighupEndsTheProcessAtOnceWithARequestInProgress) {
  expect_signal_ends_the_server(SIGHUP);
}

// A worker blocked in a write to a full standard output does not delay the end.
TEST(Signals, SigtermEndsTheProcessWhileAWorkerIsBlockedPrinting) {
  ServerProcess server(
      {.environment = {{"KESTREL_WORKER_THREADS", "1"}}, .stdout_mode = StdoutMode::unread_pipe});
  RawClient submitter;
  // More than a pipe holds by default, and no one reads it.
  ASSERT_TRUE(submitter.send(
      Post{.body = "name=" + std::string(200'000, 'n') + "&email=x&hidden1=h"}.bytes()));
  EXPECT_FALSE(submitter.read_response(1s)) << "answered although standard output is full";

  auto sent = Clock::now();
  server.signal(SIGTERM);
  auto status = server.wait_exit(1s);
  auto took = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - sent);
  ASSERT_TRUE(status) << "still running a second after SIGTERM";
  EXPECT_EQ(*status, 128 + SIGTERM);
  EXPECT_LE(took, 1s) << took.count() << " ms";
  expect_cut_off(submitter, "submitting");
  EXPECT_EQ(server.stderr_text(2s), "");
}

}  // namespace
}  // namespace kestrel::testing

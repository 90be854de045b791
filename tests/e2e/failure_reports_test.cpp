// Failures while serving under starved resources: no memory, a standard error that takes nothing
// for a while. Each ends at most its own connection, with a whole report when one can be
// written, and the server serves again once the resource is back.
#include <gtest/gtest.h>
#include <sys/resource.h>

#include <string>
#include <thread>
#include <vector>

#include "form_requests.hpp"
#include "http_expectations.hpp"
#include "raw_client.hpp"
#include "server_process.hpp"

namespace kestrel::testing {
namespace {

std::size_t count_of(const std::string& text, const std::string& word) {
  std::size_t count = 0;
  for (std::size_t at = text.find(word); at != std::string::npos; at = text.find(word, at + 1)) {
    ++count;
  }
  return count;
}

// The address-space limit of the running server is lowered to a little above its current size
// while several large submissions arrive at once; the submissions that cannot get memory end
// alone, and once the limit is back, GET and POST are served again.
TEST(FailureReports, OutOfMemoryWhileServingEndsOnlyThoseConnections) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "the sanitizers reserve most of the address space for themselves";
#endif
  // With one malloc arena, every allocation is checked against the limit: per-thread arenas
  // reserve their address space ahead, and growing within it is never refused.
  ServerProcess server(
      {.environment = {{"KESTREL_WORKER_THREADS", "2"}, {"MALLOC_ARENA_MAX", "1"}}});
  // Every worker has served once, so its own memory is in place before the limit.
  for (int i = 0; i < 4; ++i) ASSERT_TRUE(exchange("GET /missing HTTP/1.1\r\n\r\n"));
  const unsigned long size = server.virtual_memory_bytes();
  ASSERT_GT(size, 0u);
  ASSERT_TRUE(server.set_limit(RLIMIT_AS, size + 3 * 1024 * 1024, RLIM_INFINITY));

  std::vector<RawClient> clients(6);
  for (std::size_t i = 0; i < clients.size(); ++i) {
    const std::string body = form_body_of_size(body_limit, "big" + std::to_string(i));
    clients[i].send(Post{.body = body}.bytes());  // may be cut short when the server gives up
  }
  int refused = 0;
  for (auto& client : clients) {
    std::optional<HttpResponse> answer = client.read_response(10s);
    if (!answer) ++refused;
  }
  ASSERT_TRUE(server.set_limit(RLIMIT_AS, RLIM_INFINITY, RLIM_INFINITY));

  EXPECT_FALSE(server.wait_exit(0ms)) << "the server ended: " << server.stderr_text(0ms);
  EXPECT_GT(refused, 0) << "no submission ran out of memory";
  // Served again: the page, and a submission that is printed.
  expect_full_page();
  EXPECT_TRUE(printed_through_marker(server).ends_with("marker\nhidden value\n"));
  const std::string reports = server.stderr_text(1s);
  EXPECT_EQ(reports.find("terminate called"), std::string::npos) << reports;
  EXPECT_GT(count_of(reports, "std::bad_alloc"), 0u) << "no failure was reported";
  // Every report is whole and names the worker and the step that caught the failure.
  EXPECT_EQ(count_of(reports, "thread 'kestrel-worker' failed at src/server/connection.cpp:"),
            count_of(reports, "\n") / 2)
      << reports;
  EXPECT_EQ(count_of(reports, "\nconnection task failed: std::bad_alloc\n"),
            count_of(reports, "\n") / 2)
      << reports;
}

// A non-blocking standard error pipe that fills while reports are written: every report waits
// for room and arrives whole, none mixed with another.
TEST(FailureReports, NonBlockingStandardErrorThatFillsLosesNoReport) {
  ServerProcess serving({.environment = {{"KESTREL_WORKER_THREADS", "2"}},
                         .nonblocking_stderr = true,
                         .stderr_pipe_size = 4096});
  serving.close_stdout_reader();  // every print now fails, and is reported

  constexpr int submissions = 40;
  std::vector<RawClient> clients(submissions);
  for (int i = 0; i < submissions; ++i) {
    ASSERT_TRUE(
        clients[i].send(Post{.body = "name=n" + std::to_string(i) + "&email=x&hidden1=h"}.bytes()));
  }
  // The reports fill the pipe (about 100 bytes each, 4 KiB of room) before anything reads it.
  std::this_thread::sleep_for(300ms);
  std::string reports;
  for (int round = 0; round < 50 && count_of(reports, "\n") < 2u * submissions; ++round) {
    reports = serving.stderr_text(200ms);
  }
  for (auto& client : clients) EXPECT_EQ(client.read_until_close(5s), "");
  // Whole reports only: each is its head line and its message line, never mixed.
  EXPECT_EQ(count_of(reports, "thread 'kestrel-worker' failed at src/app/form_submission.cpp:"),
            static_cast<std::size_t>(submissions))
      << reports;
  EXPECT_EQ(count_of(reports, ":\nfailed printing to stdout: Broken pipe (os error 32)\n"),
            static_cast<std::size_t>(submissions))
      << reports;
  EXPECT_EQ(count_of(reports, "\n"), static_cast<std::size_t>(2 * submissions)) << reports;
  EXPECT_FALSE(serving.wait_exit(0ms));
}

}  // namespace
}  // namespace kestrel::testing

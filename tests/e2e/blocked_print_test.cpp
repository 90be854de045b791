// A submission whose print is held up by a full standard output holds up nothing but itself:
// connections that were open before it, whichever worker thread the server gave them to, and
// connections made meanwhile are served while it waits, and it is answered once the pipe is read.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

#include "form_requests.hpp"
#include "http_expectations.hpp"
#include "printable_bytes.hpp"
#include "raw_client.hpp"
#include "server_process.hpp"

namespace kestrel::testing {
namespace {

using Clock = std::chrono::steady_clock;

const std::string missing_request = "GET /missing HTTP/1.1\r\n\r\n";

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

}  // namespace
}  // namespace kestrel::testing

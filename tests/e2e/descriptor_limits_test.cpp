// Running out of descriptors, and holding very many idle connections.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "form_requests.hpp"
#include "http_expectations.hpp"
#include "raw_client.hpp"
#include "server_process.hpp"

namespace kestrel::testing {
namespace {

using Clock = std::chrono::steady_clock;

// The indexes of the open clients among `clients` that have input waiting, after waiting up to
// `timeout` for at least one.
std::vector<std::size_t> readable(const std::vector<std::unique_ptr<RawClient>>& clients,
                                  std::chrono::milliseconds timeout) {
  std::vector<pollfd> entries;
  std::vector<std::size_t> indexes;
  for (std::size_t i = 0; i < clients.size(); ++i) {
    if (!clients[i]) continue;
    entries.push_back({clients[i]->fd(), POLLIN, 0});
    indexes.push_back(i);
  }
  std::vector<std::size_t> ready;
  if (entries.empty()) return ready;
  if (::poll(entries.data(), entries.size(), static_cast<int>(timeout.count())) <= 0) return ready;
  for (std::size_t k = 0; k < entries.size(); ++k) {
    if (entries[k].revents != 0) ready.push_back(indexes[k]);
  }
  return ready;
}

// Raises this process's own descriptor limit to `wanted` (or the hard limit) for one test.
class DescriptorLimitRaise {
 public:
  explicit DescriptorLimitRaise(rlim_t wanted) {
    ::getrlimit(RLIMIT_NOFILE, &saved_);
    rlimit raised = saved_;
    raised.rlim_cur = std::min(wanted, saved_.rlim_max);
    ::setrlimit(RLIMIT_NOFILE, &raised);
  }
  ~DescriptorLimitRaise() { ::setrlimit(RLIMIT_NOFILE, &saved_); }
  rlim_t current() const {
    rlimit now{};
    ::getrlimit(RLIMIT_NOFILE, &now);
    return now.rlim_cur;
  }

 private:
  rlimit saved_{};
};

// With too few descriptors the accept loop pauses instead of spinning; the connections it
// cannot take wait in the backlog and are served once descriptors are free again.
TEST(DescriptorLimits, ExhaustionPausesTheAcceptLoopAndWaitingConnectionsAreServedLater) {
  constexpr std::size_t connections = 60;
  ServerProcess server({.descriptor_limit = 32});
  const std::string request = "GET /missing HTTP/1.1\r\n\r\n";

  // Every connection sends a request at once; only the ones the server accepted are answered.
  std::vector<std::unique_ptr<RawClient>> waiting;
  for (std::size_t i = 0; i < connections; ++i) {
    waiting.push_back(std::make_unique<RawClient>());
    ASSERT_TRUE(waiting.back()->send(request));
  }
  std::vector<std::unique_ptr<RawClient>> held;
  auto deadline = Clock::now() + 15s;
  auto last_answer = Clock::now();
  // Settled once nothing new is answered for longer than the loop's pause between attempts.
  while (Clock::now() < deadline && Clock::now() - last_answer < 2500ms) {
    for (std::size_t i : readable(waiting, 100ms)) {
      auto response = waiting[i]->read_response(5s);
      ASSERT_TRUE(response) << "connection " << i << " closed or answered partly";
      EXPECT_EQ(mask_date(response->head), not_found_head);
      held.push_back(std::move(waiting[i]));  // persistent: keeps its descriptor in the server
      last_answer = Clock::now();
    }
  }
  std::erase(waiting, nullptr);
  ASSERT_GE(held.size(), 5u) << "hardly any connection was served";
  ASSERT_GE(waiting.size(), 20u) << "the descriptor limit did not bite: " << held.size()
                                 << " connections served";

  // Exhausted: over three seconds the server uses almost no processor time, and none of the
  // waiting connections is answered.
  double cpu_before = server.cpu_seconds();
  ASSERT_GE(cpu_before, 0);
  auto quiet_until = Clock::now() + 3s;
  for (auto now = Clock::now(); now < quiet_until; now = Clock::now()) {
    auto ready = readable(
        waiting, std::chrono::duration_cast<std::chrono::milliseconds>(quiet_until - now + 1ms));
    ASSERT_TRUE(ready.empty()) << "a waiting connection got input while descriptors were short";
  }
  double cpu_used = server.cpu_seconds() - cpu_before;
  EXPECT_LT(cpu_used, 0.3) << "the server spins while it cannot accept";
  EXPECT_GE(server.open_descriptors(), 32u) << "the server did not use up its descriptors";

  // Free the descriptors: every waiting connection is answered within a few of the loop's
  // one-second attempts. Each is closed once answered, making room for the next ones.
  held.clear();
  auto released = Clock::now();
  std::size_t answered = 0;
  std::size_t total_waiting = waiting.size();
  while (answered < total_waiting && Clock::now() - released < 10s) {
    for (std::size_t i : readable(waiting, 100ms)) {
      auto response = waiting[i]->read_response(5s);
      ASSERT_TRUE(response) << "a waiting connection was closed or answered partly";
      EXPECT_EQ(mask_date(response->head), not_found_head);
      waiting[i].reset();
      ++answered;
    }
  }
  auto took = Clock::now() - released;
  EXPECT_EQ(answered, total_waiting);
  EXPECT_LT(took, 5s) << "waiting connections took "
                      << std::chrono::duration_cast<std::chrono::milliseconds>(took).count()
                      << " ms";

  expect_full_page();
  EXPECT_EQ(server.stdout_text(100ms), banner);
  EXPECT_EQ(server.stderr_text(0ms), "");
  EXPECT_FALSE(server.wait_exit(0ms)) << "the server ended";
}

// A fresh connection made while descriptors are short is taken as soon as one is free.
TEST(DescriptorLimits, ConnectionMadeDuringExhaustionIsServedOnceADescriptorIsFree) {
  ServerProcess server({.descriptor_limit = 24});
  std::vector<std::unique_ptr<RawClient>> idle;
  // Idle connections until one is not taken: its request stays unanswered.
  std::unique_ptr<RawClient> late;
  for (int i = 0; i < 40 && !late; ++i) {
    auto client = std::make_unique<RawClient>();
    client->send("GET /missing HTTP/1.1\r\n\r\n");
    if (client->read_response(1500ms)) {
      idle.push_back(std::move(client));
    } else {
      late = std::move(client);
    }
  }
  ASSERT_TRUE(late) << "the descriptor limit did not bite";
  EXPECT_FALSE(late->has_input());

  idle.pop_back();  // one descriptor becomes free
  auto response = late->read_response(5s);
  ASSERT_TRUE(response) << "the waiting connection was not served after a descriptor was freed";
  EXPECT_EQ(mask_date(response->head), not_found_head);

  idle.clear();
  late.reset();
  expect_full_page();
  EXPECT_EQ(server.stdout_text(100ms), banner);
  EXPECT_EQ(server.stderr_text(0ms), "");
}

// Thousands of idle connections cost no worker time: other clients are answered promptly, and
// every idle connection stays open and usable.
TEST(ConcurrencyManyConnections, TwoThousandIdleConnectionsDoNotSlowOtherClients) {
  constexpr std::size_t silent_count = 1000;  // never send a byte
  constexpr std::size_t parked_count = 1000;  // one request, then idle
  DescriptorLimitRaise limit(8192);
  ASSERT_GE(limit.current(), silent_count + parked_count + 64) << "hard descriptor limit too low";
  ServerProcess server(
      {.environment = {{"KESTREL_WORKER_THREADS", "2"}}, .descriptor_limit = 5000});

  std::vector<RawClient> silent;
  silent.reserve(silent_count);
  for (std::size_t i = 0; i < silent_count; ++i) silent.emplace_back();
  // The accept queue is first in, first out: once the last of these has its answer, every
  // connection before it has been accepted too.
  std::vector<RawClient> parked;
  parked.reserve(parked_count);
  for (std::size_t i = 0; i < parked_count; ++i) {
    parked.emplace_back();
    ASSERT_TRUE(parked.back().send("GET /missing HTTP/1.1\r\n\r\n"));
    auto response = parked.back().read_response(10s);
    ASSERT_TRUE(response) << "idle connection " << i << " was not answered";
    ASSERT_EQ(response->status, 404);
  }
  EXPECT_GE(server.open_descriptors(), silent_count + parked_count);

  // Requests on new connections are answered promptly.
  auto started = Clock::now();
  expect_full_page();
  expect_accepted(exchange(Post{.body = "name=among+many&email=x&hidden1=idle"}.bytes()));
  auto not_allowed = exchange("DELETE / HTTP/1.1\r\n\r\n");
  ASSERT_TRUE(not_allowed);
  EXPECT_EQ(mask_date(not_allowed->head), method_not_allowed_head);
  auto took = Clock::now() - started;
  EXPECT_LT(took, 5s) << std::chrono::duration_cast<std::chrono::milliseconds>(took).count()
                      << " ms for three requests";
  EXPECT_EQ(server.stdout_lines(3, 5s), std::string(banner) + "among many\nidle\n");

  // No idle connection was closed or written to ...
  std::size_t disturbed = 0;
  for (auto& client : silent) disturbed += client.has_input();
  for (auto& client : parked) disturbed += client.has_input();
  EXPECT_EQ(disturbed, 0u) << "idle connections that received bytes or were closed";

  // ... and each still serves a request, the silent ones their first.
  for (std::size_t i : {std::size_t{0}, silent_count / 2, silent_count - 1}) {
    ASSERT_TRUE(silent[i].send("HEAD / HTTP/1.1\r\n\r\n"));
    auto response = silent[i].read_response(5s, true);
    ASSERT_TRUE(response) << "silent connection " << i;
    EXPECT_EQ(mask_date(response->head), page_head()) << "silent connection " << i;
    ASSERT_TRUE(parked[i].send("GET /missing HTTP/1.1\r\n\r\n"));
    response = parked[i].read_response(5s);
    ASSERT_TRUE(response) << "parked connection " << i;
    EXPECT_EQ(mask_date(response->head), not_found_head) << "parked connection " << i;
  }
  EXPECT_EQ(server.stderr_text(0ms), "");
  EXPECT_FALSE(server.wait_exit(0ms)) << "the server ended";
}

}  // namespace
}  // namespace kestrel::testing

// Clients that misbehave: they reset, half-close, trickle, or never send the body they announced.
// The server serves everyone else and goes on.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "form_requests.hpp"
#include "http_expectations.hpp"
#include "raw_client.hpp"
#include "server_process.hpp"

namespace kestrel::testing {
namespace {

// Sends `bytes` one at a time, each in a segment of its own, with a pause after each.
void trickle(RawClient& client, std::string_view bytes, std::chrono::milliseconds pause) {
  client.set_no_delay();
  for (char byte : bytes) {
    ASSERT_TRUE(client.send(std::string_view(&byte, 1)));
    std::this_thread::sleep_for(pause);
  }
}

// Resets while the page is being written, and at other moments, end only their own connection.
TEST(MisbehavingClients, ResetWhileThePageIsBeingWritten) {
  ServerProcess server;
  RawClient bystander;  // connected before the resets, served after them
  for (int i = 0; i < 40; ++i) {
    RawClient client;
    ASSERT_TRUE(client.send("GET / HTTP/1.1\r\n\r\n"));
    std::string start = client.read_exactly(4096, 5s);
    ASSERT_EQ(start.size(), 4096u) << "round " << i;
    ASSERT_TRUE(start.starts_with(status_line(200) + "\r\n")) << start.substr(0, 40);
    client.reset();
  }
  // Resets at other moments: right after the request, and in the middle of a head.
  for (int i = 0; i < 20; ++i) {
    RawClient early;
    early.send("GET / HTTP/1.1\r\n\r\n");
    early.reset();
    RawClient partial;
    partial.send("GET / HTTP/1.1\r\nhost: 127.0");
    partial.reset();
  }
  // A reset while the server still has pages to write: more than the socket buffers hold.
  {
    RawClient doomed;
    std::string requests;
    for (int i = 0; i < 16; ++i) requests += "GET / HTTP/1.1\r\n\r\n";
    ASSERT_TRUE(doomed.send(requests));
    ASSERT_EQ(doomed.read_exactly(100'000).size(), 100'000u) << "the page did not start";
    doomed.reset();
  }
  expect_server_unharmed(server);
  expect_connection_goes_on(bystander);
  EXPECT_EQ(server.stdout_text(0ms), banner);
}

// A client that sends a complete request and shuts down its sending side with it gets no
// answer, and its submission is not printed.
TEST(MisbehavingClients, HalfCloseAfterACompleteRequestGetsNoResponse) {
  ServerProcess server;
  for (int i = 0; i < 5; ++i) {
    RawClient page_client;
    ASSERT_TRUE(page_client.send_then_shutdown_write("GET / HTTP/1.1\r\n\r\n"));
    bool closed = false;
    EXPECT_EQ(page_client.read_until_close(5s, &closed), "") << "round " << i;
    EXPECT_TRUE(closed) << "round " << i;

    RawClient form_client;
    ASSERT_TRUE(form_client.send_then_shutdown_write(
        Post{.body = "name=half" + std::to_string(i) + "&email=x&hidden1=closed"}.bytes()));
    closed = false;
    EXPECT_EQ(form_client.read_until_close(5s, &closed), "") << "round " << i;
    EXPECT_TRUE(closed) << "round " << i;
  }
  // Only the marker's lines were printed: none of the half-closed submissions.
  EXPECT_EQ(printed_through_marker(server), "marker\nhidden value\n");
  expect_server_unharmed(server);
}

// A head (and a body) sent one byte at a time is answered; with one worker, other clients are
// served in the meantime.
TEST(MisbehavingClients, RequestSentOneByteAtATimeIsAnswered) {
  ServerProcess server({.environment = {{"KESTREL_WORKER_THREADS", "1"}}});
  RawClient slow;
  std::string head = "GET / HTTP/1.1\r\nhost: 127.0.0.1:3000\r\naccept: */*\r\n\r\n";
  std::size_t half = head.size() / 2;
  trickle(slow, head.substr(0, half), 10ms);

  auto other = exchange("GET /missing HTTP/1.1\r\n\r\n");
  ASSERT_TRUE(other) << "another client was not served while a head trickled in";
  EXPECT_EQ(mask_date(other->head), not_found_head);
  EXPECT_FALSE(slow.has_input()) << "answered before the head was complete";

  trickle(slow, head.substr(half), 10ms);
  auto page = slow.read_response(10s);
  ASSERT_TRUE(page) << "the trickled request got no complete answer";
  EXPECT_EQ(mask_date(page->head), page_head());
  EXPECT_EQ(page->body.size(), expected_page_length());

  // A submission trickled in, head and body, on the same connection.
  trickle(slow, Post{.body = "name=slow&email=x&hidden1=trickled"}.bytes(), 5ms);
  expect_accepted(slow.read_response(5s));
  EXPECT_EQ(server.stdout_lines(3, 5s), std::string(banner) + "slow\ntrickled\n");

  expect_server_unharmed(server);
}

// A submission whose announced body never comes waits for ever without holding up anyone else;
// when its client gives up, the server goes on.
TEST(MisbehavingClients, AnnouncedBodyThatNeverArrivesOnlyHoldsItsOwnConnection) {
  ServerProcess server({.environment = {{"KESTREL_WORKER_THREADS", "1"}}});
  RawClient stuck;
  ASSERT_TRUE(stuck.send("POST / HTTP/1.1\r\n" + form_type_line +
                         "\r\ncontent-length: 100\r\n\r\nname=stuck&email=x&hid"));

  // Others are served while it waits: the page, a submission, a refusal.
  expect_full_page();
  EXPECT_EQ(printed_through_marker(server, "during"), "during\nhidden value\n");
  expect_refusal(exchange(Post{.body = "name=a"}.bytes()), status_422,
                 undecodable_text("missing field `email`"));

  // No timeout closes it: after all that, still no byte and no end of stream.
  EXPECT_FALSE(stuck.peer_closed(1s));
  EXPECT_FALSE(stuck.has_input());

  // The client gives up by closing; the abandoned submission is never printed.
  { RawClient gone = std::move(stuck); }
  EXPECT_EQ(printed_through_marker(server, "after"), "during\nhidden value\nafter\nhidden value\n");
  expect_server_unharmed(server);

  // The same with an announced body and nothing of it at all, ended by a reset.
  RawClient empty_handed;
  ASSERT_TRUE(empty_handed.send("POST / HTTP/1.1\r\n" + form_type_line +
                                "\r\ncontent-length: 100\r\n\r\n"));
  EXPECT_FALSE(empty_handed.peer_closed(500ms));
  expect_full_page();
  empty_handed.reset();
  expect_server_unharmed(server);
}

// Several clients reset their page downloads at the same time while others fetch whole pages.
TEST(ConcurrencyMisbehavingClients, ParallelResetsDuringPageWrites) {
  constexpr int resetters = 4;
  constexpr int rounds = 15;
  ServerProcess server({.environment = {{"KESTREL_WORKER_THREADS", "2"}}});
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < resetters; ++t) {
    threads.emplace_back([&, t] {
      try {
        for (int i = 0; i < rounds; ++i) {
          RawClient client;
          client.send("GET / HTTP/1.1\r\n\r\n");
          // Stop after a different amount each time, some of it mid-head.
          std::size_t keep = static_cast<std::size_t>((t * 7919 + i * 104729) % 200'000) + 1;
          if (client.read_exactly(keep, 10s).size() != keep) ++failures;
          client.reset();
        }
      } catch (const std::exception&) {
        ++failures;
      }
    });
  }
  std::thread fetcher([&] {
    try {
      for (int i = 0; i < 5; ++i) {
        auto page = fetch_page(20s);
        if (!page || page->status != 200 || page->body.size() != expected_page_length()) {
          ++failures;
        }
      }
    } catch (const std::exception&) {
      ++failures;
    }
  });
  for (auto& thread : threads) thread.join();
  fetcher.join();
  EXPECT_EQ(failures.load(), 0);
  expect_server_unharmed(server);
  EXPECT_EQ(server.stdout_text(0ms), banner);
}

}  // namespace
}  // namespace kestrel::testing

// Where accepted submissions go: standard output closed, broken, full, and shared by many
// submissions at once.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "form_requests.hpp"
#include "raw_client.hpp"
#include "server_process.hpp"

namespace kestrel::testing {
namespace {

std::size_t occurrences(const std::string& text, std::string_view part) {
  std::size_t count = 0;
  for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++count;
  return count;
}

TEST(FormOutput, ClosedStandardOutputStillAcceptsSubmissions) {
  ServerProcess server({.stdout_mode = StdoutMode::closed});
  for (int i = 0; i < 3; ++i) expect_accepted(exchange(Post{.body = ann_body}.bytes()));
  EXPECT_EQ(server.stderr_text(100ms), "");
  EXPECT_FALSE(server.wait_exit(0ms));
}

TEST(FormOutput, BrokenPipeAbandonsTheSubmissionAndTheServerGoesOn) {
  ServerProcess server({.stdout_mode = StdoutMode::unread_pipe});
  server.close_stdout_reader();  // the banner was written; now the reader is gone

  {
    RawClient client;
    client.send(Post{.body = ann_body}.bytes());
    bool closed = false;
    EXPECT_EQ(client.read_until_close(5s, &closed), "");  // not a single response byte
    EXPECT_TRUE(closed);
  }
  std::string report = server.stderr_text(5s, "os error 32");
  EXPECT_NE(report.find("failed printing to stdout: "), std::string::npos) << report;
  EXPECT_NE(report.find("os error 32"), std::string::npos) << report;
  EXPECT_NE(report.find("kestrel-worker"), std::string::npos) << report;
  EXPECT_EQ(occurrences(report, "failed printing to stdout: "), 1u) << report;

  auto page = exchange("GET / HTTP/1.1\r\n\r\n");
  ASSERT_TRUE(page);
  EXPECT_EQ(page->status_line, "HTTP/1.1 200 OK");

  // A refusal prints nothing, so it is still answered.
  expect_refusal(exchange(Post{.body = "name=a"}.bytes()), status_422,
                 undecodable_text("missing field `email`"));

  // A later submission fails the same way, with its own report.
  {
    RawClient client;
    client.send(Post{.body = ann_body}.bytes());
    bool closed = false;
    EXPECT_EQ(client.read_until_close(5s, &closed), "");
    EXPECT_TRUE(closed);
  }
  for (auto deadline = std::chrono::steady_clock::now() + 5s;
       occurrences(report, "os error 32") < 2 && std::chrono::steady_clock::now() < deadline;) {
    report = server.stderr_text(100ms);
  }
  EXPECT_EQ(occurrences(report, "failed printing to stdout: "), 2u) << report;
  EXPECT_FALSE(server.wait_exit(0ms)) << "the server ended";
}

TEST(FormOutput, BrokenPipeClosesOnlyTheSubmittingConnection) {
  ServerProcess server({.environment = {{"KESTREL_WORKER_THREADS", "1"}},
                        .stdout_mode = StdoutMode::unread_pipe});
  RawClient bystander;  // persistent, opened before the failure
  bystander.send("GET /nowhere HTTP/1.1\r\n\r\n");
  auto before = bystander.read_response();
  ASSERT_TRUE(before);
  EXPECT_EQ(before->status, 404);

  server.close_stdout_reader();
  RawClient submitter;
  submitter.send(Post{.body = ann_body}.bytes());
  EXPECT_TRUE(submitter.peer_closed(5s));

  bystander.send("GET /nowhere HTTP/1.1\r\n\r\n");
  auto after = bystander.read_response();
  ASSERT_TRUE(after);
  EXPECT_EQ(after->status, 404);
}

// While a full pipe blocks the write, the submission waits; reading the pipe lets it finish.
TEST(FormOutput, FullPipeHoldsTheSubmissionUntilTheReaderCatchesUp) {
  ServerProcess server({.environment = {{"KESTREL_WORKER_THREADS", "2"}},
                        .stdout_mode = StdoutMode::unread_pipe});
  std::string long_name(100'000, 'n');  // more than a pipe holds by default
  RawClient client;
  client.send(Post{.body = "name=" + long_name + "&email=x&hidden1=hidden+value"}.bytes());
  EXPECT_EQ(client.read_for(300ms), "");

  // The other worker still serves requests that do not print.
  auto page = exchange("GET /nowhere HTTP/1.1\r\n\r\n");
  ASSERT_TRUE(page);
  EXPECT_EQ(page->status, 404);

  std::string expected = std::string(banner) + long_name + "\nhidden value\n";
  EXPECT_EQ(server.stdout_text(5s, expected), expected);
  expect_accepted(client.read_response());
}

// Many submissions at once: lines stay whole and each submission's lines keep their order.
TEST(FormOutput, ConcurrentSubmissionsKeepEveryLineWhole) {
  constexpr int clients = 8;
  constexpr int per_client = 50;
  ServerProcess server({.environment = {{"KESTREL_WORKER_THREADS", "4"}}});

  auto name_of = [](int c, int i) {
    // Some names are longer than one write call carries, so a line can span several writes.
    return "c" + std::to_string(c) + "-n" + std::to_string(i) + "-" +
           std::string(static_cast<std::size_t>((c * 977 + i * 131) % 3000),
                       static_cast<char>('a' + c));
  };
  auto hidden_of = [](int c, int i) {
    return "c" + std::to_string(c) + "-h" + std::to_string(i);
  };

  std::vector<std::string> failures(clients);
  std::vector<std::thread> threads;
  for (int c = 0; c < clients; ++c) {
    threads.emplace_back([&, c] {
      try {
        // Half the clients keep one connection; the others open one per submission.
        std::optional<RawClient> persistent;
        if (c % 2 == 0) persistent.emplace();
        for (int i = 0; i < per_client; ++i) {
          std::string request =
              Post{.body = "name=" + name_of(c, i) + "&email=secret&hidden1=" + hidden_of(c, i)}
                  .bytes();
          std::optional<HttpResponse> response;
          if (persistent) {
            persistent->send(request);
            response = persistent->read_response(20s);
          } else {
            RawClient once;
            once.send(request);
            response = once.read_response(20s);
          }
          if (!response || response->status_line != "HTTP/1.1 200 OK") {
            failures[c] = "submission " + std::to_string(i) + " not accepted";
            return;
          }
        }
      } catch (const std::exception& error) {
        failures[c] = error.what();
      }
    });
  }
  // Standard output is read while the clients run, so the pipe never stays full.
  std::string output = server.stdout_lines(1 + 2 * clients * per_client, 60s);
  for (auto& thread : threads) thread.join();
  for (int c = 0; c < clients; ++c) EXPECT_EQ(failures[c], "") << "client " << c;

  ASSERT_TRUE(output.starts_with(banner));
  std::map<std::string, std::size_t> position;
  std::istringstream lines(output.substr(banner.size()));
  std::size_t index = 0;
  for (std::string line; std::getline(lines, line); ++index) {
    EXPECT_TRUE(position.emplace(line, index).second) << "line printed twice: " << line.substr(0, 40);
  }
  EXPECT_EQ(index, static_cast<std::size_t>(2 * clients * per_client));
  EXPECT_TRUE(output.ends_with("\n"));
  EXPECT_EQ(output.find("secret"), std::string::npos);
  for (int c = 0; c < clients; ++c) {
    std::size_t previous_hidden = 0;
    for (int i = 0; i < per_client; ++i) {
      auto name = position.find(name_of(c, i));
      auto hidden = position.find(hidden_of(c, i));
      ASSERT_NE(name, position.end()) << "missing or broken line " << c << "/" << i;
      ASSERT_NE(hidden, position.end()) << "missing or broken line " << hidden_of(c, i);
      EXPECT_LT(name->second, hidden->second) << hidden_of(c, i);
      // A client submits only after its previous submission was answered, that is printed.
      if (i > 0) {
        EXPECT_LT(previous_hidden, name->second) << hidden_of(c, i);
      }
      previous_hidden = hidden->second;
    }
  }
}

}  // namespace
}  // namespace kestrel::testing

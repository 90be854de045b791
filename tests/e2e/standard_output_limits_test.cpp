// Standard output at the edges the operating system sets: a file that reaches the file-size
// limit, and a descriptor inherited non-blocking. A failed print ends only its own submission,
// a print that would block waits, and every accepted submission's lines stay whole.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "form_requests.hpp"
#include "http_expectations.hpp"
#include "raw_client.hpp"
#include "server_process.hpp"

namespace kestrel::testing {
namespace {

// A fresh file for the server's standard output, removed at the end of the test.
class OutputFile {
 public:
  OutputFile() {
    char name[] = "/tmp/kestrel-stdout-XXXXXX";
    int fd = ::mkstemp(name);
    if (fd >= 0) ::close(fd);
    path_ = name;
  }
  ~OutputFile() { ::unlink(path_.c_str()); }
  const std::string& path() const { return path_; }
  std::string text() const {
    std::ifstream file(path_);
    return {std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
  }
  // Waits until the file holds `wanted` at its end.
  std::string text_ending_with(const std::string& wanted) const {
    std::string now = text();
    for (auto deadline = std::chrono::steady_clock::now() + 5s;
         !now.ends_with(wanted) && std::chrono::steady_clock::now() < deadline;) {
      std::this_thread::sleep_for(10ms);
      now = text();
    }
    return now;
  }

 private:
  std::string path_;
};

// Submits a form whose print must fail: the connection is closed without a byte.
void expect_submission_dropped(const std::string& body) {
  RawClient client;
  ASSERT_TRUE(client.send(Post{.body = body}.bytes()));
  bool closed = false;
  EXPECT_EQ(client.read_until_close(5s, &closed), "") << "a response to a failed submission";
  EXPECT_TRUE(closed) << "the failed submission's connection stayed open";
}

// Waits for a failed-print report with `os_error` on standard error and returns all of it.
std::string wait_for_report(ServerProcess& server, const std::string& os_error) {
  return server.stderr_text(5s, "(os error " + os_error + ")\n");
}

void expect_one_report(const std::string& text, const std::string& description) {
  EXPECT_TRUE(text.starts_with("thread 'kestrel-worker' failed at ")) << text;
  EXPECT_TRUE(text.ends_with(":\nfailed printing to stdout: " + description + "\n")) << text;
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 2) << text;
}

// A line past the file-size limit fails with EFBIG like any failed print: only that submission
// is dropped, and the process serves on.
TEST(StandardOutputLimits, LinePastTheFileSizeLimitFailsOnlyItsSubmission) {
  OutputFile output;
  ServerProcess server(
      {.stdout_mode = StdoutMode::file, .file_size_limit = 200, .stdout_file = output.path()});
  ASSERT_EQ(output.text(), banner);

  expect_submission_dropped("name=" + std::string(500, 'A') + "&email=x&hidden1=h");
  expect_one_report(wait_for_report(server, "27"), "File too large (os error 27)");
  EXPECT_FALSE(server.wait_exit(200ms)) << "the server ended";
  expect_full_page();
  auto missing = exchange("GET /missing HTTP/1.1\r\n\r\n");
  ASSERT_TRUE(missing);
  EXPECT_EQ(mask_date(missing->head), not_found_head);
}

// A print that fails part-way leaves its line unfinished; once output works again, the next
// accepted submission's lines start on a line of their own.
TEST(StandardOutputLimits, LineCutShortByAFailureIsEndedBeforeTheNextLine) {
  constexpr rlim_t limit = 4096;
  OutputFile output;
  ServerProcess server({.environment = {{"KESTREL_WORKER_THREADS", "1"}},
                        .stdout_mode = StdoutMode::file,
                        .file_size_limit = limit,
                        .stdout_file = output.path()});
  ASSERT_EQ(output.text(), banner);

  // The name fills the file up to the limit; the rest of its line fails.
  expect_submission_dropped("name=" + std::string(20'000, 'A') + "&email=x&hidden1=h");
  expect_one_report(wait_for_report(server, "27"), "File too large (os error 27)");
  const std::string fragment(limit - banner.size(), 'A');
  ASSERT_EQ(output.text(), std::string(banner) + fragment);

  // Room again: the server's limit is lifted.
  rlimit unlimited{RLIM_INFINITY, RLIM_INFINITY};
  ASSERT_EQ(::prlimit(server.pid(), RLIMIT_FSIZE, &unlimited, nullptr), 0);
  expect_accepted(exchange(Post{.body = "name=Bob&email=x&hidden1=hidden+value"}.bytes()));
  expect_accepted(exchange(Post{.body = "name=Cy&email=x&hidden1=h2"}.bytes()));
  EXPECT_EQ(output.text_ending_with("h2\n"),
            std::string(banner) + fragment + "\nBob\nhidden value\nCy\nh2\n");
}

// Standard output inherited non-blocking: a full pipe makes the print wait (asleep) instead of
// failing, and every line arrives whole once the pipe is read.
TEST(StandardOutputLimits, NonBlockingPipeThatIsFullMakesThePrintWait) {
  ServerProcess server({.environment = {{"KESTREL_WORKER_THREADS", "2"}},
                        .stdout_mode = StdoutMode::unread_pipe,
                        .nonblocking_stdout = true});
  const int pipe_fd = server.unread_stdout_fd();
  ASSERT_GE(pipe_fd, 0);
  const int capacity = ::fcntl(pipe_fd, F_GETPIPE_SZ);
  ASSERT_GT(capacity, 0);
  const std::size_t name_size = static_cast<std::size_t>(capacity) / 3;

  // Four names of a third of the pipe each: the third or fourth cannot go in.
  std::vector<RawClient> clients(4);
  std::vector<bool> answered(clients.size(), false);
  for (std::size_t i = 0; i < clients.size(); ++i) {
    std::string name(name_size, static_cast<char>('a' + i));
    ASSERT_TRUE(clients[i].send(
        Post{.body = "name=" + name + "&email=x&hidden1=h" + std::to_string(i)}.bytes()));
    if (auto response = clients[i].read_response(500ms)) {
      expect_accepted(response);
      answered[i] = true;
    }
  }
  EXPECT_FALSE(answered.back()) << "the pipe never filled";
  const double cpu_before = server.cpu_seconds();
  std::this_thread::sleep_for(1s);
  EXPECT_LT(server.cpu_seconds() - cpu_before, 0.3) << "the waiting print spins";
  EXPECT_EQ(server.stderr_text(0ms), "") << "a print failed instead of waiting";

  // Reading the pipe lets every print finish; every submission is answered.
  std::string output = server.stdout_lines(1 + 2 * clients.size(), 10s);
  for (std::size_t i = 0; i < clients.size(); ++i) {
    if (!answered[i]) expect_accepted(clients[i].read_response(5s));
  }
  // Every line whole; submissions that waited together may interleave their lines, but each
  // name comes before its hidden value.
  ASSERT_TRUE(output.starts_with(banner)) << output.substr(0, 100);
  std::vector<std::string> lines;
  for (std::size_t at = banner.size(); at < output.size();) {
    const std::size_t end = output.find('\n', at);
    ASSERT_NE(end, std::string::npos) << "an unfinished line";
    lines.push_back(output.substr(at, end - at));
    at = end + 1;
  }
  ASSERT_EQ(lines.size(), 2 * clients.size());
  for (std::size_t i = 0; i < clients.size(); ++i) {
    const auto name =
        std::find(lines.begin(), lines.end(), std::string(name_size, static_cast<char>('a' + i)));
    const auto hidden = std::find(lines.begin(), lines.end(), "h" + std::to_string(i));
    ASSERT_NE(name, lines.end()) << "the name of submission " << i << " is lost or broken";
    ASSERT_NE(hidden, lines.end()) << "the hidden value of submission " << i << " is lost";
    EXPECT_LT(name, hidden) << "submission " << i;
  }
  EXPECT_EQ(server.stderr_text(0ms), "");
}

}  // namespace
}  // namespace kestrel::testing

// Where accepted submissions go: a standard output that is closed, that blocks, or whose reader
// has gone, one shared by many submissions at once, and a terminal. Submissions wait or fail, and
// the rest of the server goes on.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "form_requests.hpp"
#include "http_expectations.hpp"
#include "raw_client.hpp"
#include "server_process.hpp"
#include "worker_counts.hpp"

namespace kestrel::testing {
namespace {

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream stream(text);
  for (std::string line; std::getline(stream, line);) lines.push_back(line);
  return lines;
}

std::size_t occurrences(const std::string& text, std::string_view part) {
  std::size_t count = 0;
  for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++count;
  return count;
}

// The worker threads still running. (A sanitizer may add a thread of its own, so only the
// workers are counted.)
std::size_t worker_threads(const ServerProcess& server) {
  auto names = server.thread_names();
  return static_cast<std::size_t>(std::count(names.begin(), names.end(), "kestrel-worker"));
}

// Waits until standard error holds `count` failed-print reports; returns all of it.
std::string wait_for_reports(ServerProcess& server, std::size_t count) {
  std::string text = server.stderr_text(0ms);
  for (auto deadline = std::chrono::steady_clock::now() + 10s;
       occurrences(text, "os error 32") < count && std::chrono::steady_clock::now() < deadline;) {
    text = server.stderr_text(100ms);
  }
  return text;
}

// Each report is whole: the line naming the worker thread and the source position, then the
// message with the system's description of the broken pipe.
void expect_broken_pipe_reports(const std::string& text, std::size_t count) {
  auto lines = lines_of(text);
  ASSERT_EQ(lines.size(), 2 * count) << text;
  EXPECT_TRUE(text.ends_with("\n"));
  for (std::size_t i = 0; i < lines.size(); i += 2) {
    EXPECT_TRUE(lines[i].starts_with("thread 'kestrel-worker' failed at ")) << lines[i];
    EXPECT_TRUE(lines[i].ends_with(":")) << lines[i];
    EXPECT_TRUE(lines[i + 1].starts_with("failed printing to stdout: ")) << lines[i + 1];
    EXPECT_TRUE(lines[i + 1].ends_with(" (os error 32)")) << lines[i + 1];
  }
}

// Submits a form whose print must fail; expects the connection closed without a byte.
void expect_submission_dropped(std::string_view body) {
  RawClient client;
  ASSERT_TRUE(client.send(Post{.body = std::string(body)}.bytes()));
  bool closed = false;
  EXPECT_EQ(client.read_until_close(5s, &closed), "") << "a response to a failed submission";
  EXPECT_TRUE(closed) << "the failed submission's connection stayed open";
}

// Descriptor 1 closed at start: the page is served and submissions are accepted, their lines
// going nowhere, with nothing on standard error.
TEST(StandardOutput, ClosedStandardOutputStillServesAndAcceptsSubmissions) {
  ServerProcess server({.stdout_mode = StdoutMode::closed});
  auto page = exchange("GET / HTTP/1.1\r\n\r\n");
  ASSERT_TRUE(page);
  EXPECT_EQ(page->status, 200);
  for (int i = 0; i < 3; ++i) expect_accepted(exchange(Post{.body = ann_body}.bytes()));
  EXPECT_EQ(server.stderr_text(100ms), "");
  EXPECT_FALSE(server.wait_exit(0ms));
}

// Standard output whose reader has gone: every submission fails with its own report and a
// dropped connection, and the process serves on; no worker thread is lost.
TEST(StandardOutput, ReaderGoneFailsEverySubmissionAndTheServerGoesOn) {
  constexpr std::size_t failures = 20;
  ServerProcess server(
      {.environment = {{"KESTREL_WORKER_THREADS", "2"}}, .stdout_mode = StdoutMode::unread_pipe});
  // Persistent, across all the failures: served once before the reader goes, then parked.
  RawClient bystander;
  ASSERT_TRUE(bystander.send("GET /missing HTTP/1.1\r\n\r\n"));
  auto before = bystander.read_response(5s);
  ASSERT_TRUE(before) << "the bystander was not served before the reader went";
  EXPECT_EQ(mask_date(before->head), not_found_head);
  server.close_stdout_reader();

  for (std::size_t i = 0; i < failures; ++i) {
    expect_submission_dropped("name=n" + std::to_string(i) + "&email=x&hidden1=h");
    ASSERT_TRUE(bystander.send("GET /missing HTTP/1.1\r\n\r\n"));
    auto response = bystander.read_response(5s);
    ASSERT_TRUE(response) << "the bystander was not served after failure " << i;
    EXPECT_EQ(mask_date(response->head), not_found_head);
  }
  std::string reports = wait_for_reports(server, failures);
  expect_broken_pipe_reports(reports, failures);

  // Still serving: the page, answers that print nothing, and the same worker threads.
  expect_full_page();
  expect_refusal(exchange(Post{.body = "name=a"}.bytes()), status_422,
                 undecodable_text("missing field `email`"));
  auto head = exchange("HEAD / HTTP/1.1\r\n\r\n", true);
  ASSERT_TRUE(head);
  EXPECT_EQ(mask_date(head->head), page_head());
  EXPECT_EQ(worker_threads(server), 2u);
  EXPECT_FALSE(server.wait_exit(0ms)) << "the server ended";
  // Nothing was reported for the requests that did not print.
  EXPECT_EQ(server.stderr_text(200ms), reports);
}

// The same failure on several connections at once: each one reported whole, the server goes on.
TEST(ConcurrencyStandardOutput, ReaderGoneDuringParallelSubmissions) {
  constexpr int clients = 4;
  constexpr int per_client = 5;
  ServerProcess server(
      {.environment = {{"KESTREL_WORKER_THREADS", "2"}}, .stdout_mode = StdoutMode::unread_pipe});
  server.close_stdout_reader();
  std::atomic<int> problems{0};
  std::vector<std::thread> threads;
  for (int c = 0; c < clients; ++c) {
    threads.emplace_back([&, c] {
      try {
        for (int i = 0; i < per_client; ++i) {
          RawClient client;
          client.send(Post{.body = "name=c" + std::to_string(c) + "n" + std::to_string(i) +
                                   "&email=x&hidden1=h"}
                          .bytes());
          bool closed = false;
          if (client.read_until_close(10s, &closed) != "" || !closed) ++problems;
        }
      } catch (const std::exception&) {
        ++problems;
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(problems.load(), 0) << "failed submissions that were answered or left open";
  expect_broken_pipe_reports(wait_for_reports(server, clients * per_client), clients * per_client);
  expect_full_page();
  EXPECT_EQ(worker_threads(server), 2u);
}

// A full pipe blocks the worker that prints, holding the output lock; the other worker serves
// on. Once the pipe is read, every blocked submission finishes and no line is lost or mixed.
TEST(ConcurrencyStandardOutput, FullPipeBlocksOnlyThePrintingWorker) {
  ServerProcess server(
      {.environment = {{"KESTREL_WORKER_THREADS", "2"}}, .stdout_mode = StdoutMode::unread_pipe});
  const int pipe_fd = server.unread_stdout_fd();
  ASSERT_GE(pipe_fd, 0);
  const int capacity = ::fcntl(pipe_fd, F_GETPIPE_SZ);
  ASSERT_GT(capacity, 0);

  // Names of seven eighths of the pipe (57,344 bytes for the usual 64 KiB): the first
  // submission fits, the second cannot.
  const std::size_t name_size = static_cast<std::size_t>(capacity) / 8 * 7;
  auto name_of = [&](int i) {
    return "s" + std::to_string(i) + "-" + std::string(name_size, static_cast<char>('a' + i % 26));
  };
  auto hidden_of = [](int i) { return "h" + std::to_string(i); };
  auto submission = [&](int i) {
    return Post{.body = "name=" + name_of(i) + "&email=x&hidden1=" + hidden_of(i)}.bytes();
  };

  // Submit one after another until one is not answered within a second: its print blocks.
  std::vector<RawClient> submitters;
  submitters.reserve(16);
  int blocked = -1;
  for (int i = 0; i < 8 && blocked < 0; ++i) {
    submitters.emplace_back();
    ASSERT_TRUE(submitters.back().send(submission(i)));
    auto response = submitters.back().read_response(1s);
    if (response) {
      expect_accepted(response);
    } else {
      blocked = i;
    }
  }
  ASSERT_GE(blocked, 1) << "not even one submission fitted into the pipe";
  int queued = 0;
  ASSERT_EQ(::ioctl(pipe_fd, FIONREAD, &queued), 0);
  EXPECT_GT(queued, capacity / 2) << "a submission stalled although the pipe is not full";

  // The other worker is free: the page and the answers that print nothing still come.
  expect_full_page();
  auto missing = exchange("GET /missing HTTP/1.1\r\n\r\n");
  ASSERT_TRUE(missing);
  EXPECT_EQ(mask_date(missing->head), not_found_head);
  EXPECT_FALSE(submitters[blocked].has_input());

  // One more submission waits for the output lock, on the second worker.
  const int late = blocked + 1;
  submitters.emplace_back();
  ASSERT_TRUE(submitters.back().send(submission(late)));
  EXPECT_FALSE(submitters.back().read_response(500ms)) << "printed past a blocked print";

  // Read the pipe: both waiting submissions finish.
  const std::size_t submissions = static_cast<std::size_t>(late) + 1;
  std::string output = server.stdout_lines(1 + 2 * submissions, 15s);
  expect_accepted(submitters[blocked].read_response(10s));
  expect_accepted(submitters[late].read_response(10s));

  auto lines = lines_of(output);
  ASSERT_EQ(lines.size(), 1 + 2 * submissions);
  ASSERT_TRUE(output.ends_with("\n"));
  EXPECT_EQ(lines[0] + "\n", banner);
  // The answered ones came out strictly one after the other.
  for (int i = 0; i < blocked; ++i) {
    EXPECT_EQ(lines[1 + 2 * i], name_of(i)) << "line " << 1 + 2 * i;
    EXPECT_EQ(lines[2 + 2 * i], hidden_of(i)) << "line " << 2 + 2 * i;
  }
  // The blocked name first, since its print held the lock; then the two submissions' other
  // lines, each submission's name before its hidden value.
  std::map<std::string, std::size_t> position;
  for (std::size_t k = 1 + 2 * static_cast<std::size_t>(blocked); k < lines.size(); ++k) {
    EXPECT_TRUE(position.emplace(lines[k], k).second) << "line printed twice";
  }
  for (int i : {blocked, late}) {
    ASSERT_TRUE(position.contains(name_of(i)))
        << "name line of submission " << i << " lost or broken";
    ASSERT_TRUE(position.contains(hidden_of(i))) << "hidden line of submission " << i;
    EXPECT_LT(position[name_of(i)], position[hidden_of(i)]) << "submission " << i;
  }
  EXPECT_EQ(position[name_of(blocked)], 1 + 2 * static_cast<std::size_t>(blocked));

  // Afterwards everything runs as before.
  std::string after = std::string(banner);
  for (std::size_t k = 1; k < lines.size(); ++k) after += lines[k] + "\n";
  after += "after\nhidden value\n";
  expect_accepted(exchange(Post{.body = "name=after&email=x&hidden1=hidden+value"}.bytes()));
  EXPECT_EQ(server.stdout_text(5s, after), after);
  expect_full_page();
  EXPECT_EQ(server.stderr_text(0ms), "");
  EXPECT_EQ(worker_threads(server), 2u);
}

// Many submissions at once: lines stay whole and each submission's lines keep their order.
TEST(StandardOutput, ConcurrentSubmissionsKeepEveryLineWhole) {
  constexpr int clients = 8;
  constexpr int per_client = 50;
  ServerProcess server({.environment = {{"KESTREL_WORKER_THREADS", "4"}}});

  auto name_of = [](int c, int i) {
    // Some names are longer than one write call carries, so a line can span several writes.
    return "c" + std::to_string(c) + "-n" + std::to_string(i) + "-" +
           std::string(static_cast<std::size_t>((c * 977 + i * 131) % 3000),
                       static_cast<char>('a' + c));
  };
  auto hidden_of = [](int c, int i) { return "c" + std::to_string(c) + "-h" + std::to_string(i); };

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
          if (!response || response->status_line != status_line(200)) {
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
    EXPECT_TRUE(position.emplace(line, index).second)
        << "line printed twice: " << line.substr(0, 40);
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

// Standard output on a terminal: a print goes out on the worker's own thread, whose loop is
// never lent for it.

std::string numbered_submission(int i) {
  return Post{.body = "name=t" + std::to_string(i) + "&email=x&hidden1=h" + std::to_string(i)}
      .bytes();
}
std::string numbered_lines(int i) {
  return "t" + std::to_string(i) + "\nh" + std::to_string(i) + "\n";
}

TEST(ConcurrencyStandardOutput, SubmissionsArePrintedOnTheTerminal) {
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
    for (auto deadline = std::chrono::steady_clock::now() + timeout;
         std::chrono::steady_clock::now() < deadline;) {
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
TEST(ConcurrencyStandardOutput, PrintsToATerminalCostNoEpollCtl) {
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

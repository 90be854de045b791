// A print held up by a full standard output (StdoutMode::unread_pipe), and connections that share
// the worker it blocks: for the end-to-end tests of what the server does meanwhile.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/ioctl.h>
#include <sys/syscall.h>

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "affinity_scope.hpp"
#include "form_requests.hpp"
#include "http_expectations.hpp"
#include "raw_client.hpp"
#include "server_process.hpp"

namespace kestrel::testing {

inline const std::string missing_request = "GET /missing HTTP/1.1\r\n\r\n";

// A submission whose print is its two lines: `name`, then `hidden`.
inline std::string submission(std::string_view name, std::string_view hidden) {
  return Post{.body = "name=" + std::string(name) + "&email=x&hidden1=" + std::string(hidden)}
      .bytes();
}

// Sends GET /missing and expects its 404; `what` names the connection in a failure.
inline void serve_missing(RawClient& client, const std::string& what) {
  ASSERT_TRUE(client.send(missing_request)) << what;
  auto response = client.read_response(5s);
  ASSERT_TRUE(response) << what << " was not served";
  EXPECT_EQ(mask_date(response->head), not_found_head) << what;
}

// Whether a thread of `pid` is blocked writing to its standard output (in writev on descriptor
// 1, from /proc/<pid>/task/*/syscall); nothing when that cannot be read.
inline std::optional<bool> blocked_on_standard_output(pid_t pid) {
  const std::string wanted = std::to_string(SYS_writev) + " 0x1 ";
  std::error_code error;
  bool readable = false;
  for (const auto& task :
       std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task", error)) {
    std::ifstream file(task.path() / "syscall");
    std::string line;
    if (!std::getline(file, line)) continue;
    readable = true;
    if (line.starts_with(wanted)) return true;
  }
  return readable ? std::optional<bool>(false) : std::nullopt;
}

// Waits until a print blocks on the unread pipe: a worker blocked in writev on descriptor 1, or,
// where /proc does not tell, a pipe with at most a page free.
inline bool wait_until_print_blocks(ServerProcess& server, std::chrono::milliseconds timeout = 5s) {
  const int capacity = ::fcntl(server.unread_stdout_fd(), F_GETPIPE_SZ);
  for (const auto deadline = std::chrono::steady_clock::now() + timeout;
       std::chrono::steady_clock::now() < deadline;) {
    if (const std::optional<bool> blocked = blocked_on_standard_output(server.pid())) {
      if (*blocked) return true;
    } else {
      int queued = 0;
      ::ioctl(server.unread_stdout_fd(), FIONREAD, &queued);
      if (queued >= capacity - 4096) return true;
    }
    std::this_thread::sleep_for(2ms);
  }
  return false;
}

// Connections A and B that one worker serves, those made between them to that end, and the
// client thread kept on one CPU meanwhile, so that its connections are not moved apart.
struct SharedWorker {
  std::optional<AffinityScope> pinned;
  std::vector<RawClient> between;
  std::optional<RawClient> a;
  std::optional<RawClient> b;
};

// Opens A, lets `first_on_a` make its first exchange (which places it; a 404 when it is empty),
// then opens B on A's worker; a fatal failure in it means the pair could not be made.
inline void open_on_one_worker(int workers, SharedWorker& pair,
                               const std::function<void(RawClient&)>& first_on_a = {}) {
  // Pinned workers (one per CPU) place connections by their client's CPU: connected from one
  // CPU, the first is served beside the client, and every later one on the same other worker
  // (or, without balancing, beside the client too), so A and B come after a first one.
  // Otherwise the workers take connections in turn, and connections 0 and `workers` (each
  // served before the next is made) share a worker.
  const std::vector<int> cpus = allowed_cpus();
  ASSERT_FALSE(cpus.empty());
  const bool pinned_workers =
      KESTREL_LOCALITY && workers > 1 && static_cast<std::size_t>(workers) == cpus.size();
  pair.pinned.emplace(std::vector<int>{cpus.front()});
  ASSERT_TRUE(pair.pinned->applied()) << "cannot run the client thread on CPU " << cpus.front();
  if (pinned_workers) {
    pair.between.emplace_back();
    ASSERT_NO_FATAL_FAILURE(serve_missing(pair.between.back(), "the first connection"));
  }
  pair.a.emplace();
  if (first_on_a) {
    ASSERT_NO_FATAL_FAILURE(first_on_a(*pair.a));
  } else {
    ASSERT_NO_FATAL_FAILURE(serve_missing(*pair.a, "connection A"));
  }
  for (int i = 1; i < workers && !pinned_workers; ++i) {
    pair.between.emplace_back();
    ASSERT_NO_FATAL_FAILURE(
        serve_missing(pair.between.back(), "connection " + std::to_string(i) + " after A"));
  }
  pair.b.emplace();
  ASSERT_NO_FATAL_FAILURE(serve_missing(*pair.b, "connection B"));
}

}  // namespace kestrel::testing

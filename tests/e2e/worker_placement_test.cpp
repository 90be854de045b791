// Where the workers run: pinned one to a CPU only when there is one worker for each CPU the
// process may use, and connections served by the worker of the CPU where their packets arrive,
// also once a move has been refused while a print blocked.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <ostream>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "affinity_scope.hpp"
#include "form_requests.hpp"
#include "http_expectations.hpp"
#include "raw_client.hpp"
#include "server_process.hpp"

namespace kestrel::testing {
namespace {

// "0-1,3" as in /proc's Cpus_allowed_list.
std::vector<int> parse_cpu_list(const std::string& text) {
  std::vector<int> cpus;
  std::stringstream ranges(text);
  std::string range;
  while (std::getline(ranges, range, ',')) {
    if (range.empty()) continue;
    const auto dash = range.find('-');
    const int first = std::stoi(range.substr(0, dash));
    const int last = dash == std::string::npos ? first : std::stoi(range.substr(dash + 1));
    for (int cpu = first; cpu <= last; ++cpu) cpus.push_back(cpu);
  }
  return cpus;
}

struct ServerThread {
  std::string name;
  std::vector<int> cpus;  // where it may run
  long switches = 0;      // how often it left its CPU (slept or was preempted)
};

// The server's threads by thread id, from /proc/<pid>/task/<tid>/{comm,status}.
std::map<int, ServerThread> server_threads(const ServerProcess& server) {
  std::map<int, ServerThread> threads;
  const std::filesystem::path task = "/proc/" + std::to_string(server.pid()) + "/task";
  std::error_code error;
  for (const auto& entry : std::filesystem::directory_iterator(task, error)) {
    ServerThread thread;
    std::ifstream comm(entry.path() / "comm");
    std::getline(comm, thread.name);
    std::ifstream status(entry.path() / "status");
    std::string line;
    while (std::getline(status, line)) {
      if (line.rfind("Cpus_allowed_list:", 0) == 0) {
        thread.cpus = parse_cpu_list(line.substr(line.find(':') + 1));
      } else if (line.find("voluntary_ctxt_switches:") != std::string::npos) {
        thread.switches += std::stol(line.substr(line.find(':') + 1));
      }
    }
    threads[std::stoi(entry.path().filename().string())] = thread;
  }
  return threads;
}

std::vector<ServerThread> workers_of(const ServerProcess& server) {
  std::vector<ServerThread> workers;
  for (const auto& [tid, thread] : server_threads(server)) {
    if (thread.name == "kestrel-worker") workers.push_back(thread);
  }
  return workers;
}

void expect_serves(const std::string& context) {
  for (int i = 0; i < 4; ++i) {
    auto missing = exchange("GET /missing HTTP/1.1\r\n\r\n");
    ASSERT_TRUE(missing) << context;
    EXPECT_EQ(missing->status, 404) << context;
  }
  auto page = exchange("GET / HTTP/1.1\r\n\r\n");
  ASSERT_TRUE(page) << context;
  EXPECT_EQ(page->status, 200) << context;
}

struct PlacementCase {
  const char* name;
  std::size_t mask_cpus;    // the last this many allowed CPUs; 0: all of them
  int workers_beyond_mask;  // the worker setting minus the mask's CPU count; none: unset
  bool setting;
  bool pinned;  // one worker on each CPU of the mask
};

void PrintTo(const PlacementCase& c, std::ostream* out) {
  *out << c.name;
}

class WorkerPlacement : public ::testing::TestWithParam<PlacementCase> {};

TEST_P(WorkerPlacement, PinsOnlyOneWorkerPerAllowedCpuAndServes) {
  const PlacementCase& c = GetParam();
  std::vector<int> all = allowed_cpus();
  ASSERT_FALSE(all.empty());
  std::vector<int> mask = all;
  if (c.mask_cpus != 0) {
    if (all.size() < c.mask_cpus) GTEST_SKIP() << "needs " << c.mask_cpus << " CPUs";
    mask.assign(all.end() - static_cast<std::ptrdiff_t>(c.mask_cpus), all.end());
  }
  AffinityScope scope(mask);
  ASSERT_TRUE(scope.applied());
  ServerOptions options;
  const long workers = static_cast<long>(mask.size()) + c.workers_beyond_mask;
  if (c.setting) options.environment["KESTREL_WORKER_THREADS"] = std::to_string(workers);
  ServerProcess server(options);
  expect_serves(c.name);

  auto threads = server_threads(server);
  std::size_t worker_count = 0;
  std::set<int> pinned_to;
  for (const auto& [tid, thread] : threads) {
    if (thread.name != "kestrel-worker") {
      EXPECT_EQ(thread.cpus, mask) << thread.name << " may run on every allowed CPU";
      continue;
    }
    ++worker_count;
    const bool expect_pinned = c.pinned && mask.size() > 1;
    if (expect_pinned) {
      ASSERT_EQ(thread.cpus.size(), 1u) << "worker " << tid << " is pinned to one CPU";
      EXPECT_TRUE(std::count(mask.begin(), mask.end(), thread.cpus[0]) == 1)
          << "worker " << tid << " runs on CPU " << thread.cpus[0] << ", outside the mask";
      pinned_to.insert(thread.cpus[0]);
    } else {
      EXPECT_EQ(thread.cpus, mask) << "worker " << tid << " is not pinned";
    }
  }
  EXPECT_EQ(worker_count, c.setting ? static_cast<std::size_t>(workers) : mask.size());
  if (c.pinned && mask.size() > 1) {
    EXPECT_EQ(pinned_to.size(), mask.size());
  }
}

#if KESTREL_LOCALITY
constexpr bool pinning_built = true;
#else
constexpr bool pinning_built = false;
#endif

INSTANTIATE_TEST_SUITE_P(
    Cases, WorkerPlacement,
    ::testing::Values(PlacementCase{"OneCpuOfTheMaskDefaultCount", 1, 0, false, false},
                      PlacementCase{"TwoCpusOfTheMaskDefaultCount", 2, 0, false, pinning_built},
                      PlacementCase{"AllCpusOneWorkerEach", 0, 0, true, pinning_built},
                      PlacementCase{"AllCpusOneWorkerMore", 0, 1, true, false},
                      PlacementCase{"TwoCpusOfTheMaskOneWorkerFewer", 2, -1, true, false}),
    [](const ::testing::TestParamInfo<PlacementCase>& param) {
      return std::string(param.param.name);
    });

// A client thread that changes CPU takes its connection along: after the move, the worker of
// the new CPU answers it, and every answer still comes whole and in order.
TEST(WorkerPlacementMoves, ConnectionFollowsItsClientToAnotherCpu) {
  if (!pinning_built) GTEST_SKIP() << "built without pinning";
  std::vector<int> all = allowed_cpus();
  if (all.size() < 2) GTEST_SKIP() << "needs 2 CPUs";
  const std::vector<int> mask(all.end() - 2, all.end());
  std::optional<AffinityScope> server_mask(std::in_place, mask);
  ServerProcess server;
  server_mask.reset();

  auto worker_on = [&](int cpu) -> std::optional<ServerThread> {
    for (const auto& worker : workers_of(server)) {
      if (worker.cpus == std::vector<int>{cpu}) return worker;
    }
    return std::nullopt;
  };
  ASSERT_TRUE(worker_on(mask[0]) && worker_on(mask[1])) << "each worker pinned to a CPU";

  auto serve_requests = [](RawClient& client, int count, const std::string& phase) {
    for (int i = 0; i < count; ++i) {
      // Every fifth time two requests go in one write: pipelined answers stay in order.
      const bool pair = i % 5 == 0;
      std::string requests = "GET /missing HTTP/1.1\r\n\r\n";
      if (pair) requests += "HEAD / HTTP/1.1\r\n\r\n";
      ASSERT_TRUE(client.send(requests)) << phase << " request " << i;
      auto first = client.read_response();
      ASSERT_TRUE(first) << phase << " request " << i;
      ASSERT_EQ(first->status, 404) << phase << " request " << i;
      if (pair) {
        auto second = client.read_response(5s, true);
        ASSERT_TRUE(second) << phase << " request " << i;
        ASSERT_EQ(second->status, 200) << phase << " request " << i;
      }
    }
  };

  RawClient client;
  ASSERT_GE(client.fd(), 0);
  {
    AffinityScope on_first(std::vector<int>{mask[0]});
    ASSERT_TRUE(on_first.applied());
    serve_requests(client, 100, "on the first CPU");
  }
  {
    AffinityScope on_second(std::vector<int>{mask[1]});
    ASSERT_TRUE(on_second.applied());
    // Long enough for the connection to notice and move.
    serve_requests(client, 200, "moving");
    const long first_before = worker_on(mask[0])->switches;
    const long second_before = worker_on(mask[1])->switches;
    serve_requests(client, 200, "moved");
    const long first_woken = worker_on(mask[0])->switches - first_before;
    const long second_woken = worker_on(mask[1])->switches - second_before;
    EXPECT_GE(second_woken, 100) << "the second CPU's worker serves the connection now";
    EXPECT_LT(first_woken, 20) << "the first CPU's worker has let it go";
  }
  EXPECT_EQ(server.stderr_text(0ms), "");
}

// One client thread fetching the page over one connection keeps its CPU busy reading it: the
// connection is served by the other CPU's worker, so that the server's copy of the page into the
// socket and the client's copy out of it run side by side. Small answers bring it back beside
// its client.
TEST(WorkerPlacementMoves, PagesOfOneClientThreadAreServedFromTheOtherCpu) {
  if (!pinning_built) GTEST_SKIP() << "built without pinning";
  std::vector<int> all = allowed_cpus();
  if (all.size() < 2) GTEST_SKIP() << "needs 2 CPUs";
  const std::vector<int> mask(all.end() - 2, all.end());
  std::optional<AffinityScope> server_mask(std::in_place, mask);
  ServerProcess server;
  server_mask.reset();

  auto switches_on = [&](int cpu) -> long {
    for (const auto& worker : workers_of(server)) {
      if (worker.cpus == std::vector<int>{cpu}) return worker.switches;
    }
    return -1;
  };
  ASSERT_GE(switches_on(mask[0]), 0);
  ASSERT_GE(switches_on(mask[1]), 0);

  // Connected from the first CPU: the connection is seated beside its client.
  AffinityScope on_first(std::vector<int>{mask[0]});
  ASSERT_TRUE(on_first.applied());
  RawClient client;
  ASSERT_GE(client.fd(), 0);
  auto fetch = [&](const std::string& target, int count, const std::string& phase) {
    for (int i = 0; i < count; ++i) {
      ASSERT_TRUE(client.send("GET " + target + " HTTP/1.1\r\n\r\n")) << phase << " " << i;
      auto response = client.read_response(10s);
      ASSERT_TRUE(response) << phase << " " << i;
      ASSERT_EQ(response->status, target == "/" ? 200 : 404) << phase << " " << i;
      if (target == "/") {
        ASSERT_EQ(response->body.size(), expected_page_length()) << phase << " " << i;
      }
    }
  };
  // Served beside the client at first; after a page, the connection looks where its client runs
  // when each request arrives, and moves at the second look.
  fetch("/", 4, "pages, moving");
  struct Woken {
    long first;
    long second;
  };
  auto woken_by = [&](const std::string& target, int count, const std::string& phase) {
    const long first_before = switches_on(mask[0]);
    const long second_before = switches_on(mask[1]);
    fetch(target, count, phase);
    return Woken{switches_on(mask[0]) - first_before, switches_on(mask[1]) - second_before};
  };
  const Woken pages = woken_by("/", 20, "pages, moved");
  EXPECT_GE(pages.second, 20) << "the second CPU's worker serves the pages";
  EXPECT_LE(pages.first, 2) << "the client's CPU's worker has let the connection go";

  // Small answers: at the next two looks (32 turns apart) it goes back beside its client.
  fetch("/missing", 100, "small answers, moving back");
  const Woken small = woken_by("/missing", 100, "small answers, moved back");
  EXPECT_GE(small.first, 100) << "the client's CPU's worker serves the small answers";
  EXPECT_LE(small.second, 2);
  EXPECT_EQ(server.stderr_text(0ms), "");
}

// A connection's way through the server's two pinned workers, seen from /proc: each worker's
// thread, how often it has gone to sleep, and whether it sleeps waiting for events.
class TwoWorkers {
 public:
  TwoWorkers(const ServerProcess& server, const std::vector<int>& cpus) : pid_(server.pid()) {
    for (const auto& [tid, thread] : server_threads(server)) {
      if (thread.name != "kestrel-worker" || thread.cpus.size() != 1) continue;
      for (std::size_t i = 0; i < 2; ++i) {
        if (thread.cpus[0] == cpus[i]) tids_[i] = tid;
      }
    }
  }

  bool found() const { return tids_[0] > 0 && tids_[1] > 0; }

  // Whether /proc tells in which call a sleeping thread waits.
  bool calls_visible() const { return !syscall_line(tids_[0]).empty(); }

  struct Sleeps {
    long of[2] = {0, 0};
  };
  Sleeps sleeps() const { return {{voluntary_switches(tids_[0]), voluntary_switches(tids_[1])}}; }

  // Waits until both workers sleep in epoll_wait.
  bool wait_until_idle() const {
    for (const auto deadline = std::chrono::steady_clock::now() + 5s;
         std::chrono::steady_clock::now() < deadline;) {
      if (waits_for_events(tids_[0]) && waits_for_events(tids_[1])) return true;
      std::this_thread::sleep_for(1ms);
    }
    return false;
  }

  // Waits until a worker blocks writing to standard output (in writev on descriptor 1).
  bool wait_until_print_blocks() const {
    const std::string wanted = std::to_string(SYS_writev) + " 0x1 ";
    for (const auto deadline = std::chrono::steady_clock::now() + 5s;
         std::chrono::steady_clock::now() < deadline;) {
      for (int tid : tids_) {
        if (syscall_line(tid).starts_with(wanted)) return true;
      }
      std::this_thread::sleep_for(1ms);
    }
    return false;
  }

  // Waits until everything given to the server has been served: both workers sleep in
  // epoll_wait, and one at least has been woken since `before`. Returns which were woken (bit 0
  // the first CPU's worker, bit 1 the second's); 0 if that did not happen within the timeout.
  int wait_until_served(const Sleeps& before) const {
    for (const auto deadline = std::chrono::steady_clock::now() + 5s;
         std::chrono::steady_clock::now() < deadline;) {
      // A worker that sleeps in epoll_wait has finished whatever it was woken for, and a worker
      // woken by the other one (a connection moved to it) is running until it has served that.
      if (waits_for_events(tids_[0]) && waits_for_events(tids_[1])) {
        const Sleeps now = sleeps();
        const int woken = (now.of[0] > before.of[0] ? 1 : 0) | (now.of[1] > before.of[1] ? 2 : 0);
        if (woken != 0) return woken;
      }
      std::this_thread::sleep_for(1ms);
    }
    return 0;
  }

 private:
  std::string syscall_line(int tid) const {
    std::ifstream file("/proc/" + std::to_string(pid_) + "/task/" + std::to_string(tid) +
                       "/syscall");
    std::string line;
    std::getline(file, line);
    return line;
  }

  // /proc/<pid>/task/<tid>/syscall names the call only while the thread is off its CPU: a thread
  // that has been woken reads "running".
  bool waits_for_events(int tid) const {
    const std::string line = syscall_line(tid);
    if (line.empty() || line[0] < '0' || line[0] > '9') return false;
    const long call = std::stol(line);
    return call == SYS_epoll_wait || call == SYS_epoll_pwait
#ifdef SYS_epoll_pwait2
           || call == SYS_epoll_pwait2
#endif
        ;
  }

  long voluntary_switches(int tid) const {
    std::ifstream status("/proc/" + std::to_string(pid_) + "/task/" + std::to_string(tid) +
                         "/status");
    for (std::string line; std::getline(status, line);) {
      if (line.rfind("voluntary_ctxt_switches:", 0) == 0) {
        return std::stol(line.substr(line.find(':') + 1));
      }
    }
    return -1;
  }

  pid_t pid_;
  int tids_[2] = {0, 0};
};

// A move that the connection asks for on the turn where its worker blocked in a print is not
// made; the connection keeps asking, and moves on a later turn. A connection looks at the CPU
// of its packets every 32 turns between requests and moves after two looks in a row that find
// a better seat, so the turns are counted: the connection's first turn is its registration,
// each request is one more (the test waits until the server has served each before it sends
// the next), and the submission whose print blocks comes on turn 64, the second look after the
// client went to the other CPU. That submission is short, so that it arrives in one segment
// sent from the client's CPU: the segments of a long one would be sent, as the server's
// acknowledgements come in, from the server's CPU, and the look would find the seat right.
TEST(WorkerPlacementMoves, MoveRefusedDuringABlockedPrintIsMadeLater) {
  if (!pinning_built) GTEST_SKIP() << "built without pinning";
  std::vector<int> all = allowed_cpus();
  if (all.size() < 2) GTEST_SKIP() << "needs 2 CPUs";
  const std::vector<int> mask(all.end() - 2, all.end());
  std::optional<AffinityScope> server_mask(std::in_place, mask);
  ServerProcess server(
      {.environment = {{"KESTREL_WORKER_THREADS", "2"}}, .stdout_mode = StdoutMode::unread_pipe});
  server_mask.reset();
  ASSERT_GE(server.unread_stdout_fd(), 0);
  const TwoWorkers workers(server, mask);
  ASSERT_TRUE(workers.found()) << "each worker pinned to a CPU";
  if (!workers.calls_visible()) GTEST_SKIP() << "/proc does not show where a thread waits";

  constexpr int first_worker = 1;
  constexpr int second_worker = 2;
  auto serve_get = [&](RawClient& client, const std::string& what) {
    const TwoWorkers::Sleeps before = workers.sleeps();
    EXPECT_TRUE(client.send("GET /missing HTTP/1.1\r\n\r\n")) << what;
    auto response = client.read_response();
    EXPECT_TRUE(response && response->status == 404) << what << " got no 404";
    return workers.wait_until_served(before);
  };

  // A submission on a connection of its own leaves three pages of the pipe free (the banner's
  // bytes and the hidden line in them), so that the submission of turn 64 needs only a short
  // name to block. That connection is closed, and let go, before the one under test is made.
  const int capacity = ::fcntl(server.unread_stdout_fd(), F_GETPIPE_SZ);
  ASSERT_GE(capacity, 32'768);
  const std::string filler_name(static_cast<std::size_t>(capacity) - 3 * 4096 - 1, 'f');
  {
    const std::size_t descriptors = server.open_descriptors();
    {
      RawClient filler;
      ASSERT_TRUE(
          filler.send(Post{.body = "name=" + filler_name + "&email=x&hidden1=fill"}.bytes()));
      expect_accepted(filler.read_response(5s));
    }
    for (auto deadline = std::chrono::steady_clock::now() + 5s;
         server.open_descriptors() != descriptors && std::chrono::steady_clock::now() < deadline;) {
      std::this_thread::sleep_for(2ms);
    }
    ASSERT_EQ(server.open_descriptors(), descriptors) << "the filling connection was not let go";
    ASSERT_TRUE(workers.wait_until_idle());
  }

  // Turn 1: the connection, made from the first CPU, is registered with that CPU's worker.
  std::optional<RawClient> client;
  {
    AffinityScope on_first(std::vector<int>{mask[0]});
    ASSERT_TRUE(on_first.applied());
    const TwoWorkers::Sleeps before = workers.sleeps();
    client.emplace();
    ASSERT_EQ(workers.wait_until_served(before), first_worker)
        << "the first CPU's worker takes the new connection";
  }

  AffinityScope on_second(std::vector<int>{mask[1]});
  ASSERT_TRUE(on_second.applied());
  // Turns 2 to 63: the look on turn 32 finds a better seat; the connection stays until the next.
  for (int i = 0; i < 62; ++i) {
    ASSERT_EQ(serve_get(*client, "GET " + std::to_string(i)), first_worker)
        << "GET " << i << " of the client on the second CPU, before the second look";
  }

  // Turn 64: a submission whose print blocks until the test reads the pipe; the move that the
  // second look asks for on this turn is refused.
  const std::string name(20'000, 'm');  // more than is left
  const TwoWorkers::Sleeps before_print = workers.sleeps();
  ASSERT_TRUE(client->send(Post{.body = "name=" + name + "&email=x&hidden1=refused"}.bytes()));
  ASSERT_TRUE(workers.wait_until_print_blocks()) << "the print did not block";
  EXPECT_FALSE(client->has_input()) << "answered before the pipe was read";
  const std::string expected =
      std::string(banner) + filler_name + "\nfill\n" + name + "\nrefused\n";
  ASSERT_EQ(server.stdout_text(10s, expected), expected);
  expect_accepted(client->read_response(10s));
  ASSERT_NE(workers.wait_until_served(before_print), 0);

  // Turns 65 to 194: two more looks find the better seat again, on turns 96 and 128.
  std::vector<int> served_by;
  for (int i = 0; i < 130; ++i) {
    served_by.push_back(serve_get(*client, "GET " + std::to_string(i) + " after the print"));
  }
  int moves = 0;
  int moved_after = -1;  // the GET on whose turn the connection moved
  int serving = first_worker;
  for (int i = 0; i < static_cast<int>(served_by.size()); ++i) {
    if ((served_by[i] & second_worker) != 0 && serving == first_worker) {
      ++moves;
      moved_after = i;
      serving = second_worker;
    } else if (served_by[i] == first_worker && serving == second_worker) {
      ++moves;
      serving = first_worker;
    }
  }
  ASSERT_EQ(moves, 1) << "the connection moved " << moves
                      << " times in the 130 GETs after the refused move; it should have moved "
                         "once, to its client's CPU";
  EXPECT_GE(moved_after, 31) << "moved right after the submission: the move was not refused on "
                                "the submission's turn, which this test counts on";
  EXPECT_EQ(served_by.back(), second_worker) << "the second CPU's worker serves the connection";
  EXPECT_EQ(server.stderr_text(0ms), "");
}

}  // namespace
}  // namespace kestrel::testing

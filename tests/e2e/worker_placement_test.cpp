// Where the workers run: pinned one to a CPU only when there is one worker for each CPU the
// process may use, and connections served by the worker of the CPU where their packets arrive.
#include <gtest/gtest.h>
#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "affinity_scope.hpp"
#include "raw_client.hpp"
#include "server_process.hpp"

namespace kestrel::testing {
namespace {

std::vector<int> cpus_of(const cpu_set_t& set) {
  std::vector<int> cpus;
  for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
    if (CPU_ISSET(cpu, &set)) cpus.push_back(cpu);
  }
  return cpus;
}

std::vector<int> allowed_cpus() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (::sched_getaffinity(0, sizeof set, &set) != 0) return {};
  return cpus_of(set);
}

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

}  // namespace
}  // namespace kestrel::testing

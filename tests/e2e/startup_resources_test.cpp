// Start-up against the system's limits: whatever the descriptors or the thread count allow, the
// process either reports why it cannot start (exit status 101) or serves; it never lives on
// without serving, and it never spins.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>

#include "http_expectations.hpp"
#include "raw_client.hpp"
#include "server_process.hpp"

namespace kestrel::testing {
namespace {

// The processor time the server uses over `period`, in seconds.
double cpu_used_over(const ServerProcess& server, std::chrono::milliseconds period) {
  const double before = server.cpu_seconds();
  std::this_thread::sleep_for(period);
  return server.cpu_seconds() - before;
}

// Every descriptor limit around what start-up needs: too few end the process with a report
// before the banner; with the banner printed, the server sleeps while it cannot accept and
// serves as soon as it can.
TEST(StartupResources, EveryDescriptorLimitEndsWithAReportOrServes) {
  int reported = 0;
  int served = 0;
  for (unsigned long limit = 4; limit <= 16; ++limit) {
    SCOPED_TRACE("descriptor limit " + std::to_string(limit));
    ServerProcess server({.environment = {{"KESTREL_WORKER_THREADS", "1"}},
                          .descriptor_limit = limit,
                          .wait_for_banner = false});
    const std::string out = server.stdout_text(5s, "\n");
    if (std::optional<int> status = server.wait_exit(out.empty() ? 5s : 300ms)) {
      EXPECT_EQ(*status, 101);
      EXPECT_EQ(out, "");
      const std::string report = server.stderr_text(1s);
      EXPECT_TRUE(report.starts_with("thread 'main' failed at ")) << report;
      EXPECT_NE(report.find("too many open files"), std::string::npos) << report;
      ++reported;
      continue;
    }
    ASSERT_EQ(out, "listening on 127.0.0.1:3000\n");
    RawClient client;
    ASSERT_TRUE(client.send("GET /missing HTTP/1.1\r\n\r\n"));
    if (auto response = client.read_response(2500ms)) {
      EXPECT_EQ(mask_date(response->head), not_found_head);
      ++served;
    }
    // Served or waiting for a descriptor, the process sleeps between events.
    EXPECT_LT(cpu_used_over(server, 1s), 0.3) << "the server spins";
    EXPECT_FALSE(server.wait_exit(0ms)) << "the server ended";
    EXPECT_EQ(server.stderr_text(0ms), "");
  }
  EXPECT_GT(reported, 0) << "no limit was too small to start";
  EXPECT_GT(served, 0) << "no limit was large enough to serve";
}

class UnstartableWorkerCount : public ::testing::TestWithParam<std::string> {};

// A count of workers the system cannot start is refused at once with the report of a thread
// that cannot be spawned, not by running out of memory part-way.
TEST_P(UnstartableWorkerCount, IsReportedAtOnceWithStatus101) {
  ServerProcess server(
      {.environment = {{"KESTREL_WORKER_THREADS", GetParam()}}, .wait_for_banner = false});
  EXPECT_EQ(server.wait_exit(5s), 101);
  EXPECT_EQ(server.stdout_text(0ms), "");
  const std::string report = server.stderr_text(1s);
  EXPECT_TRUE(report.starts_with("thread 'main' failed at ")) << report;
  EXPECT_NE(report.find("\nOS can't spawn worker thread: "), std::string::npos) << report;
}

INSTANTIATE_TEST_SUITE_P(Counts, UnstartableWorkerCount,
                         ::testing::Values("100000000000", "18446744073709551615", "2147483648",
                                           "4294967297"));

}  // namespace
}  // namespace kestrel::testing

// Start-up and process-level behaviour of the real binary.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <set>
#include <string>

#include "raw_client.hpp"
#include "server_process.hpp"

namespace kestrel::testing {
namespace {

// A multiset, so that comparisons ignore the order of the threads but still count the workers,
// which share one name.
std::multiset<std::string> thread_names(const ServerProcess& server) {
  auto names = server.thread_names();
  return {names.begin(), names.end()};
}

TEST(Startup, PrintsTheBannerOnceAndNothingOnStandardError) {
  ServerProcess server;
  // The whole text is compared, so a second banner or any other output fails the test as surely as
  // a missing one.
  EXPECT_EQ(server.stdout_text(200ms), "listening on 127.0.0.1:3000\n");
  EXPECT_EQ(server.stderr_text(0ms), "");
  auto response = exchange("GET /missing HTTP/1.1\r\n\r\n");
  ASSERT_TRUE(response);
  EXPECT_EQ(response->status, 404);
}

// The main thread keeps the executable's name in the kernel: it is the process's name, which
// ps -C, pgrep and top show. Only the reports call the main thread "main".
TEST(Startup, RunsExactlyTheMainThreadAndTheConfiguredWorkers) {
  ServerProcess server({.environment = {{"KESTREL_WORKER_THREADS", "4"}}});
  // Serve a few connections first, so that any lazily started thread would exist by now.
  for (int i = 0; i < 8; ++i) ASSERT_TRUE(exchange("GET / HTTP/1.1\r\n\r\n"));
  // One main thread and the four workers of the setting: a helper thread or a missing worker makes
  // the multisets differ.
  std::multiset<std::string> expected = {"kestrel_demo", "kestrel-worker", "kestrel-worker",
                                         "kestrel-worker", "kestrel-worker"};
  EXPECT_EQ(thread_names(server), expected);
  EXPECT_EQ(server.process_name(), "kestrel_demo");
}

TEST(Startup, DefaultWorkerCountFollowsTheAvailableCpus) {
  ServerProcess server;
  long cpus = ::sysconf(_SC_NPROCESSORS_ONLN);
  auto names = thread_names(server);
  EXPECT_EQ(names.count("kestrel_demo"), 1u);
  EXPECT_GE(names.count("kestrel-worker"), 1u);
  // A bound, not an equality: an affinity mask can leave the process fewer CPUs than are online.
  EXPECT_LE(names.count("kestrel-worker"), static_cast<std::size_t>(cpus));
  // The main thread and the workers must account for the total, so a thread of any other name
  // fails here.
  EXPECT_EQ(names.size(), 1 + names.count("kestrel-worker"));
}

TEST(Startup, AddressInUseIsAFatalErrorNamingError98) {
  int blocker = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(3000);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(blocker, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  // On Linux, SO_REUSEADDR does not let a second socket bind where another listens, so the
  // server's bind fails with or without that option.
  ASSERT_EQ(::listen(blocker, 1), 0);

  ServerProcess server({.wait_for_banner = false});
  EXPECT_EQ(server.wait_exit(), 101);
  EXPECT_EQ(server.stdout_text(1s), "");
  std::string report = server.stderr_text(1s);
  // 98 is EADDRINUSE on Linux.
  EXPECT_NE(report.find("os error 98"), std::string::npos) << report;
  EXPECT_NE(report.find("'main'"), std::string::npos) << report;
  EXPECT_NE(report.find("main.cpp:"), std::string::npos) << report;
  ::close(blocker);
}

TEST(Startup, RestartsWhileOldConnectionsLingerInTimeWait) {
  {
    ServerProcess first;
    for (int i = 0; i < 5; ++i) {
      RawClient client;
      // HTTP/1.0 without keep-alive has the server close first, and the side that closes first
      // keeps the connection in TIME_WAIT, here on port 3000.
      client.send("GET / HTTP/1.0\r\n\r\n");
      client.read_until_close();
    }
  }
  // The first server is gone with its scope, so only the lingering connections could still hinder
  // this bind.
  ServerProcess second;
  EXPECT_EQ(second.stdout_text(), "listening on 127.0.0.1:3000\n");
}

class BadWorkerCount : public ::testing::TestWithParam<std::string> {};

TEST_P(BadWorkerCount, IsAFatalErrorWithStatus101) {
  ServerProcess server(
      {.environment = {{"KESTREL_WORKER_THREADS", GetParam()}}, .wait_for_banner = false});
  EXPECT_EQ(server.wait_exit(), 101);
  EXPECT_EQ(server.stdout_text(1s), "");
  std::string report = server.stderr_text(1s);
  EXPECT_NE(report.find("\"KESTREL_WORKER_THREADS\""), std::string::npos) << report;
}

// Several of these would slip through a lenient parser: strtoul reads "4 " and "+4" as 4 and wraps
// "-1" to its largest value. The long number exceeds 64 bits, and the last value is not valid
// UTF-8.
INSTANTIATE_TEST_SUITE_P(Values, BadWorkerCount,
                         ::testing::Values("0", "-1", "", "four", "4 ", "+4", "0x4",
                                           "99999999999999999999999", "\xff\xfe"));

TEST(Startup, StandardOutputWithoutReaderIsAFatalError) {
  ServerProcess server({.stdout_mode = StdoutMode::reader_gone, .wait_for_banner = false});
  EXPECT_EQ(server.wait_exit(), 101);
  std::string report = server.stderr_text(1s);
  EXPECT_NE(report.find("failed printing to stdout: "), std::string::npos) << report;
  // 32 is EPIPE on Linux. The write can only return it if SIGPIPE does not end the process first,
  // which would also leave no report and no status 101.
  EXPECT_NE(report.find("os error 32"), std::string::npos) << report;
}

}  // namespace
}  // namespace kestrel::testing

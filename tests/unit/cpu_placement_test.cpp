// Where connections are served by the CPU of their client: beside it while the clients keep the
// CPUs evenly busy, away from it when they do not.
#include "runtime/cpu_placement.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "runtime/event_loop.hpp"

namespace kestrel {
namespace {

using Seat = CpuPlacement::Seat;

// Two workers pinned to CPUs 3 and 5 (the numbers need not start at 0 or follow each other).
struct TwoCpus {
  explicit TwoCpus(bool balance)
      : loops{std::make_shared<EventLoop>(), std::make_shared<EventLoop>()},
        placement({3, 5}, {loops[0].get(), loops[1].get()}, balance) {}

  // Seats connections whose clients run on the given CPUs, in order; how many each worker got.
  std::vector<int> seat_all(const std::vector<int>& client_cpus) {
    std::vector<int> served(2, 0);
    for (int cpu : client_cpus) {
      Seat seat;
      EventLoop* loop = placement.seat(cpu, seat);
      if (loop) ++served[loop == loops[0].get() ? 0 : 1];
      seats.push_back(seat);
    }
    return served;
  }

  std::vector<std::shared_ptr<EventLoop>> loops;
  CpuPlacement placement;
  std::vector<Seat> seats;
};

struct SeatingCase {
  std::string name;
  bool balance;
  std::vector<int> client_cpus;
  std::vector<int> served;  // by the worker of CPU 3 and of CPU 5
};

class CpuPlacementSeating : public ::testing::TestWithParam<SeatingCase> {};

TEST_P(CpuPlacementSeating, SpreadsTheServingAsTheClientsAreSpread) {
  const SeatingCase& c = GetParam();
  TwoCpus cpus(c.balance);
  EXPECT_EQ(cpus.seat_all(c.client_cpus), c.served);
  // Seated so, nobody finds a better seat: the placement does not send connections back and
  // forth.
  for (std::size_t i = 0; i < cpus.seats.size(); ++i) {
    const Seat best = cpus.placement.reconsider(c.client_cpus[i], cpus.seats[i]);
    EXPECT_EQ(best.worker, cpus.seats[i].worker) << "connection " << i;
  }
}

std::vector<int> repeated(std::vector<int> pattern, std::size_t times) {
  std::vector<int> all;
  for (std::size_t i = 0; i < times; ++i) all.insert(all.end(), pattern.begin(), pattern.end());
  return all;
}

INSTANTIATE_TEST_SUITE_P(
    Clients, CpuPlacementSeating,
    ::testing::Values(
        // One client thread per CPU: every connection beside its client.
        SeatingCase{"ClientsOnEveryCpu", true, repeated({3, 5}, 8), {8, 8}},
        // One client thread, one connection: beside it (a request and its answer take turns).
        SeatingCase{"OneClientOneConnection", true, {3}, {1, 0}},
        // One client thread with many connections: its CPU also runs the client, so most are
        // served by the other CPU's worker.
        SeatingCase{"OneClientThread", true, repeated({3}, 16), {1, 15}},
        SeatingCase{"OneClientThreadOnTheOtherCpu", true, repeated({5}, 16), {15, 1}},
        // Without balancing: always beside the client.
        SeatingCase{"OneClientThreadWithoutBalance", false, repeated({3}, 16), {16, 0}},
        // A CPU no worker runs on: the accept loop places the connection in turn instead.
        SeatingCase{"UnknownCpu", true, {4, -1}, {0, 0}}),
    [](const ::testing::TestParamInfo<SeatingCase>& param) { return param.param.name; });

TEST(CpuPlacement, AConnectionWhoseClientMovesIsJudgedAnew) {
  TwoCpus cpus(true);
  cpus.seat_all(repeated({3}, 4));  // 1 beside the client on CPU 3, 3 on CPU 5
  Seat& first = cpus.seats[0];
  ASSERT_EQ(first.worker, 0);
  // Its client moves to CPU 5: without it, each CPU carries 3, so it goes beside its client.
  const Seat best = cpus.placement.reconsider(5, first);
  EXPECT_EQ(best.client, 1);
  EXPECT_EQ(best.worker, 1);
  EXPECT_EQ(cpus.placement.take(first, best), cpus.loops[1].get());
  // CPU 3 now carries 3 clients and CPU 5 one client and 4 served: another whose client stayed
  // on CPU 3 is better served beside it.
  EXPECT_EQ(cpus.placement.reconsider(3, cpus.seats[1]).worker, 0);
}

TEST(CpuPlacement, LeavingASeatFreesItsWeight) {
  TwoCpus cpus(true);
  cpus.seat_all(repeated({3}, 4));
  for (Seat& seat : cpus.seats) cpus.placement.leave(seat);
  // As if nobody had been seated: the next one sits beside its client.
  Seat seat;
  EXPECT_EQ(cpus.placement.seat(3, seat), cpus.loops[0].get());
}

}  // namespace
}  // namespace kestrel

// Where connections are served by the CPU of their client: beside it while the clients keep the
// CPUs evenly busy, away from it when they do not.
#include "runtime/cpu_placement.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "runtime/event_loop.hpp"

namespace kestrel {
namespace {

using Seat = CpuPlacement::Seat;

// Workers pinned to the given CPUs (the numbers need not start at 0 or follow each other).
struct PinnedWorkers {
  explicit PinnedWorkers(const std::vector<int>& cpu_numbers)
      : loops(make_loops(cpu_numbers.size())), placement(cpu_numbers, raw(loops)) {}

  // Seats connections whose clients run on the given CPUs, in order; how many each worker got.
  std::vector<int> seat_all(const std::vector<int>& client_cpus) {
    std::vector<int> served(loops.size(), 0);
    for (int cpu : client_cpus) {
      Seat seat;
      EventLoop* loop = placement.seat(cpu, seat);
      for (std::size_t i = 0; i < loops.size(); ++i) served[i] += loop == loops[i].get();
      seats.push_back(seat);
    }
    return served;
  }

  static std::vector<std::shared_ptr<EventLoop>> make_loops(std::size_t count) {
    std::vector<std::shared_ptr<EventLoop>> made;
    for (std::size_t i = 0; i < count; ++i) made.push_back(std::make_shared<EventLoop>());
    return made;
  }
  static std::vector<EventLoop*> raw(const std::vector<std::shared_ptr<EventLoop>>& loops) {
    std::vector<EventLoop*> pointers;
    for (const auto& loop : loops) pointers.push_back(loop.get());
    return pointers;
  }

  std::vector<std::shared_ptr<EventLoop>> loops;
  CpuPlacement placement;
  std::vector<Seat> seats;
};

// Two workers, on CPUs 3 and 5.
struct TwoCpus : PinnedWorkers {
  TwoCpus() : PinnedWorkers({3, 5}) {}
};

struct SeatingCase {
  std::string name;
  std::vector<int> client_cpus;
  std::vector<int> served;  // by the worker of CPU 3 and of CPU 5
};

void PrintTo(const SeatingCase& c, std::ostream* out) {
  *out << c.name;
}

class CpuPlacementSeating : public ::testing::TestWithParam<SeatingCase> {};

TEST_P(CpuPlacementSeating, SpreadsTheServingAsTheClientsAreSpread) {
  const SeatingCase& c = GetParam();
  TwoCpus cpus;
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
        SeatingCase{"ClientsOnEveryCpu", repeated({3, 5}, 8), {8, 8}},
        // One client thread, one connection: beside it (a request and its answer take turns).
        SeatingCase{"OneClientOneConnection", {3}, {1, 0}},
        // One client thread with many connections: its CPU also runs the client, so most are
        // served by the other CPU's worker.
        SeatingCase{"OneClientThread", repeated({3}, 16), {1, 15}},
        SeatingCase{"OneClientThreadOnTheOtherCpu", repeated({5}, 16), {15, 1}},
        // A CPU no worker runs on: the accept loop places the connection in turn instead.
        SeatingCase{"UnknownCpu", {4, -1}, {0, 0}}),
    [](const ::testing::TestParamInfo<SeatingCase>& param) { return param.param.name; });

TEST(CpuPlacement, AConnectionWhoseClientMovesIsJudgedAnew) {
  TwoCpus cpus;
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
  TwoCpus cpus;
  cpus.seat_all(repeated({3}, 4));
  for (Seat& seat : cpus.seats) cpus.placement.leave(seat);
  // As if nobody had been seated: the next one sits beside its client.
  Seat seat;
  EXPECT_EQ(cpus.placement.seat(3, seat), cpus.loops[0].get());
}

// With three CPUs a connection served away from its client may find another worker away from
// it as light as its own once its own weight is left out. It stays: moving would only carry
// that weight across, and the next connection would find it the other way round.
TEST(CpuPlacement, AwayFromItsClientAConnectionMovesOnlyForAClearGain) {
  PinnedWorkers cpus({0, 1, 2});
  // Four clients on CPU 0 are served by the workers of CPUs 0, 1, 2 and 1; then a client on
  // CPU 2 beside it. Loads (clients + served): CPU 0 carries 5, CPU 1 2, CPU 2 3.
  ASSERT_EQ(cpus.seat_all({0, 0, 0, 0, 2}), (std::vector<int>{1, 2, 2}));
  const Seat& third = cpus.seats[2];
  ASSERT_EQ(third.worker, 2);
  // Without its weight, CPUs 1 and 2 carry 2 each: it stays on CPU 2.
  EXPECT_EQ(cpus.placement.reconsider(0, third).worker, 2);
  // One of CPU 1's connections closes: CPU 1 carries 1, CPU 2 2 without it. It moves.
  cpus.placement.leave(cpus.seats[1]);
  EXPECT_EQ(cpus.placement.reconsider(0, third).worker, 1);
}

// Large answers keep the client's CPU busy reading them. A connection that gets them goes to a
// CPU no client runs on where the two carry the same, and stays there; with clients on every
// CPU, or once its answers are small again, it is judged as any other.
TEST(CpuPlacementBulk, OneConnectionOfLargeAnswersIsServedAwayFromItsClient) {
  TwoCpus cpus;
  ASSERT_EQ(cpus.seat_all({3}), (std::vector<int>{1, 0}));
  Seat& seat = cpus.seats[0];
  EXPECT_EQ(cpus.placement.reconsider(3, seat, false).worker, 0) << "small answers stay beside";
  const Seat away = cpus.placement.reconsider(3, seat, true);
  EXPECT_EQ(away.client, 0);
  EXPECT_EQ(away.worker, 1);
  cpus.placement.take(seat, away);
  EXPECT_EQ(cpus.placement.reconsider(3, seat, true).worker, 1) << "it stays away";
  // Its client moves to the CPU of its worker: it goes away again, to the first CPU.
  EXPECT_EQ(cpus.placement.reconsider(5, seat, true).worker, 0);
  // Its answers are small again: beside its client.
  EXPECT_EQ(cpus.placement.reconsider(3, seat, false).worker, 0);
}

TEST(CpuPlacementBulk, ClientsOnEveryCpuKeepLargeAnswersBesideThem) {
  TwoCpus cpus;
  ASSERT_EQ(cpus.seat_all(repeated({3, 5}, 8)), (std::vector<int>{8, 8}));
  for (std::size_t i = 0; i < cpus.seats.size(); ++i) {
    const int client_cpu = i % 2 == 0 ? 3 : 5;
    EXPECT_EQ(cpus.placement.reconsider(client_cpu, cpus.seats[i], true).worker,
              cpus.seats[i].worker)
        << "connection " << i;
  }
}

TEST(CpuPlacementBulk, OneClientThreadWithManyConnectionsIsServedAwayFromIt) {
  TwoCpus cpus;
  ASSERT_EQ(cpus.seat_all(repeated({3}, 16)), (std::vector<int>{1, 15}));
  // The one seated beside the client: the two CPUs carry 16 and 15 without it.
  EXPECT_EQ(cpus.placement.reconsider(3, cpus.seats[0], true).worker, 1);
  // Those served away stay away.
  for (std::size_t i = 1; i < cpus.seats.size(); ++i) {
    EXPECT_EQ(cpus.placement.reconsider(3, cpus.seats[i], true).worker, 1) << "connection " << i;
  }
}

}  // namespace
}  // namespace kestrel

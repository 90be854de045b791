#include "runtime/cpu_placement.hpp"

#include <algorithm>

namespace kestrel {

namespace {

std::atomic<CpuPlacement*> workers_placement{nullptr};

}  // namespace

CpuPlacement* CpuPlacement::of_workers() noexcept {
  return workers_placement.load(std::memory_order_acquire);
}

void CpuPlacement::install_for_workers(CpuPlacement* placement) noexcept {
  workers_placement.store(placement, std::memory_order_release);
}

CpuPlacement::CpuPlacement(const std::vector<int>& cpus, const std::vector<EventLoop*>& loops) {
  const std::size_t count = std::min({cpus.size(), loops.size(), std::size_t{Seat::none}});
  for (std::size_t i = 0; i < count; ++i) {
    const auto cpu = static_cast<std::size_t>(cpus[i]);
    if (by_cpu_.size() <= cpu) by_cpu_.resize(cpu + 1, Seat::none);
    by_cpu_[cpu] = static_cast<std::uint16_t>(i);
    loops_.push_back(loops[i]);
  }
  clients_ = std::make_unique<std::atomic<int>[]>(loops_.size());
  served_ = std::make_unique<std::atomic<int>[]>(loops_.size());
}

int CpuPlacement::load(std::size_t index, const Seat& self) const noexcept {
  return clients_[index].load(std::memory_order_relaxed) +
         served_[index].load(std::memory_order_relaxed) - (self.client == index ? 1 : 0) -
         (self.worker == index ? 1 : 0);
}

void CpuPlacement::count(const Seat& seat, int delta) noexcept {
  if (seat.client != Seat::none) clients_[seat.client].fetch_add(delta, std::memory_order_relaxed);
  if (seat.worker != Seat::none) served_[seat.worker].fetch_add(delta, std::memory_order_relaxed);
}

bool CpuPlacement::without_clients(std::size_t index, const Seat& self) const noexcept {
  return clients_[index].load(std::memory_order_relaxed) - (self.client == index ? 1 : 0) == 0;
}

std::uint16_t CpuPlacement::choose(std::uint16_t client, const Seat& self,
                                   bool bulk) const noexcept {
  std::uint16_t other = Seat::none;
  int other_load = 0;
  for (std::size_t i = 0; i < loops_.size(); ++i) {
    if (i == client) continue;
    const int candidate = load(i, self);
    if (other == Seat::none || candidate < other_load) {
      other = static_cast<std::uint16_t>(i);
      other_load = candidate;
    }
  }
  if (other == Seat::none) return client;
  // Beside the client while its CPU carries no more than the least loaded other one; large
  // answers go to a CPU without clients when the two carry the same.
  const int client_load = load(client, self);
  if (client_load < other_load) return client;
  if (client_load == other_load && !(bulk && without_clients(other, self))) return client;
  return other;
}

EventLoop* CpuPlacement::seat(int cpu, Seat& seat) noexcept {
  const std::uint16_t client = index_of(cpu);
  if (client == Seat::none) return nullptr;
  seat.client = client;
  seat.worker = choose(client, Seat{}, false);
  count(seat, 1);
  return loops_[seat.worker];
}

CpuPlacement::Seat CpuPlacement::reconsider(int cpu, const Seat& seat, bool bulk) const noexcept {
  const std::uint16_t client = index_of(cpu);
  if (client == Seat::none || seat.worker == Seat::none) return seat;
  Seat best{client, choose(client, seat, bulk)};
  if (best.worker != seat.worker && best.worker != client &&
      load(seat.worker, seat) + 1 - load(best.worker, seat) < 2 &&
      !(bulk && seat.worker == client && without_clients(best.worker, seat))) {
    // Away from the client only for a clear gain: moving for a difference that this very
    // connection makes would send connections back and forth. Large answers served beside
    // their client, moving to a CPU that no client runs on, are such a gain.
    best.worker = seat.worker;
  }
  return best;
}

EventLoop* CpuPlacement::take(Seat& seat, Seat to) noexcept {
  count(seat, -1);
  seat = to;
  count(seat, 1);
  return loops_[seat.worker];
}

void CpuPlacement::leave(Seat& seat) noexcept {
  count(seat, -1);
  seat = Seat{};
}

std::uint16_t CpuPlacement::worker_of(const EventLoop* loop) const noexcept {
  for (std::size_t i = 0; i < loops_.size(); ++i) {
    if (loops_[i] == loop) return static_cast<std::uint16_t>(i);
  }
  return Seat::none;
}

}  // namespace kestrel

#include "runtime/cpu_placement.hpp"

#include <pthread.h>
#include <sched.h>
#include <sys/socket.h>

#include <algorithm>

namespace kestrel {

CpuPlacement::CpuPlacement(const std::vector<int>& cpus, const std::vector<EventLoop*>& loops,
                           bool balance)
    : balance_(balance) {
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

std::uint16_t CpuPlacement::choose(std::uint16_t client, const Seat& self) const noexcept {
  if (!balance_) return client;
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
  // Beside the client while its CPU carries no more than the least loaded other one.
  if (load(client, self) <= other_load) return client;
  return other;
}

EventLoop* CpuPlacement::seat(int cpu, Seat& seat) noexcept {
  const std::uint16_t client = index_of(cpu);
  if (client == Seat::none) return nullptr;
  seat.client = client;
  seat.worker = choose(client, Seat{});
  count(seat, 1);
  return loops_[seat.worker];
}

CpuPlacement::Seat CpuPlacement::reconsider(int cpu, const Seat& seat) const noexcept {
  const std::uint16_t client = index_of(cpu);
  if (client == Seat::none || seat.worker == Seat::none) return seat;
  Seat best{client, choose(client, seat)};
  if (best.worker != seat.worker && best.worker != client && balance_ &&
      load(seat.worker, seat) + 1 - load(best.worker, seat) < 2) {
    // Away from the client only for a clear gain: moving for a difference that this very
    // connection makes would send connections back and forth.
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

std::vector<int> allowed_cpu_list() {
  std::vector<int> cpus;
  cpu_set_t set;
  CPU_ZERO(&set);
  if (::sched_getaffinity(0, sizeof set, &set) != 0) return cpus;
  for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
    if (CPU_ISSET(cpu, &set)) cpus.push_back(cpu);
  }
  return cpus;
}

int pin_thread(unsigned long thread, int cpu) noexcept {
  cpu_set_t set;
  CPU_ZERO(&set);
  CPU_SET(cpu, &set);
  return ::pthread_setaffinity_np(static_cast<pthread_t>(thread), sizeof set, &set);
}

void unpin_thread(unsigned long thread, const std::vector<int>& cpus) noexcept {
  cpu_set_t set;
  CPU_ZERO(&set);
  for (int cpu : cpus) CPU_SET(cpu, &set);
  ::pthread_setaffinity_np(static_cast<pthread_t>(thread), sizeof set, &set);
}

int incoming_cpu(int fd) noexcept {
  int cpu = -1;
  socklen_t length = sizeof cpu;
  if (::getsockopt(fd, SOL_SOCKET, SO_INCOMING_CPU, &cpu, &length) != 0) return -1;
  return cpu;
}

}  // namespace kestrel

// Which worker serves the connections whose packets arrive on each CPU.
//
// The clients of this server share its machine: the kernel processes a connection's packets
// on the CPU of the client thread that sent them. With one worker pinned to each CPU the
// process may run on, a connection served by the worker of the CPU where its packets arrive
// never crosses CPUs: the request wakes a worker on the CPU that received it, and the answer
// wakes the client there too. That pays for small answers when the clients keep every CPU
// about as busy as the others (one client thread per CPU).
//
// It does not when the clients are not spread: a client with one thread (a browser, a script,
// ab) sends every connection's packets from one CPU, and serving all of them there leaves the
// other CPUs idle while the client's CPU runs both sides (and, for a large answer, both copies
// of it: the server's into the socket and the client's out of it). So each CPU counts the
// connections whose client runs there and those its worker serves, and a connection is served
// beside its client only while that CPU carries no more than the others; otherwise by the worker of
// the least loaded other CPU.
//
// A connection whose answers are large (the page) keeps its client's CPU busy copying them out of
// the socket, whoever serves it. Where the two CPUs carry the same, it is served by the worker of
// a CPU that no client runs on, if there is one: the worker's copy into the socket and the
// client's copy out of it then run side by side instead of taking turns on one CPU. Clients on
// every CPU (one client thread per CPU) leave no such CPU, and nothing changes for them.
//
// The accept loop seats each new connection by the CPU of its handshake; a seated connection
// asks now and then whether another seat suits it better (see Connection).
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

namespace kestrel {

class EventLoop;

class CpuPlacement {
 public:
  // Places loops[i] on cpus[i]; both lists have the same length.
  CpuPlacement(const std::vector<int>& cpus, const std::vector<EventLoop*>& loops);

  // The placement of the process's workers, which the connections they serve consult; none
  // when the workers are not pinned. Installed once the workers are (WorkerPool).
  static CpuPlacement* of_workers() noexcept;
  static void install_for_workers(CpuPlacement* placement) noexcept;

  // Where a connection sits: the index of its client's CPU and of its worker, or `none`.
  struct Seat {
    static constexpr std::uint16_t none = 0xffff;
    std::uint16_t client = none;
    std::uint16_t worker = none;
  };

  // The loop of the worker pinned to `cpu`; none for a CPU no worker runs on (or -1).
  EventLoop* loop_for(int cpu) const noexcept {
    const std::size_t index = index_of(cpu);
    return index == Seat::none ? nullptr : loops_[index];
  }

  // Seats a new connection whose packets arrive on `cpu`: its loop, and `seat` filled (and
  // counted); none, with `seat` left empty, for an unknown CPU.
  EventLoop* seat(int cpu, Seat& seat) noexcept;
  // For a seated connection whose packets now arrive on `cpu`, the seat that suits it best,
  // judged without its own weight; its worker is `seat`'s to stay. An unknown CPU keeps the
  // seat. `bulk`: its answers are large.
  Seat reconsider(int cpu, const Seat& seat, bool bulk = false) const noexcept;
  // Moves the connection's count from `seat` to `to`; returns the loop of `to`.
  EventLoop* take(Seat& seat, Seat to) noexcept;
  // A seat is given up (the connection closes).
  void leave(Seat& seat) noexcept;
  // The index of the worker that runs `loop`; none for a loop that is not placed.
  std::uint16_t worker_of(const EventLoop* loop) const noexcept;

 private:
  std::uint16_t index_of(int cpu) const noexcept {
    if (cpu < 0 || static_cast<std::size_t>(cpu) >= by_cpu_.size()) return Seat::none;
    return by_cpu_[static_cast<std::size_t>(cpu)];
  }
  // The best worker for a client on CPU index `client`, leaving out the weight of `self`.
  std::uint16_t choose(std::uint16_t client, const Seat& self, bool bulk) const noexcept;
  // Whether no client runs on the CPU of index `index`, leaving out `self`.
  bool without_clients(std::size_t index, const Seat& self) const noexcept;
  int load(std::size_t index, const Seat& self) const noexcept;
  void count(const Seat& seat, int delta) noexcept;

  std::vector<std::uint16_t> by_cpu_;  // CPU number to index, or none
  std::vector<EventLoop*> loops_;      // by index
  // By index: connections whose client runs on that CPU, and connections its worker serves.
  std::unique_ptr<std::atomic<int>[]> clients_;
  std::unique_ptr<std::atomic<int>[]> served_;
};

}  // namespace kestrel

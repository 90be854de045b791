// Which worker serves the connections whose packets arrive on each CPU.
//
// The clients of this server share its machine: the kernel processes a connection's packets
// on the CPU of the client thread that sent them. With one worker pinned to each CPU the
// process may run on, a connection served by the worker of the CPU where its packets arrive
// never crosses CPUs: the request wakes a worker on the CPU that received it, and the answer
// wakes the client there too. The accept loop places each new connection by the CPU of its
// handshake; a connection whose packets keep arriving on another CPU moves to that CPU's
// worker (see Connection).
#pragma once

#include <cstddef>
#include <vector>

namespace kestrel {

class EventLoop;

class CpuPlacement {
 public:
  // Places loops[i] on cpus[i]; both lists have the same length.
  CpuPlacement(const std::vector<int>& cpus, const std::vector<EventLoop*>& loops);

  // The loop of the worker pinned to `cpu`; none for a CPU no worker runs on (or -1).
  EventLoop* loop_for(int cpu) const noexcept {
    if (cpu < 0 || static_cast<std::size_t>(cpu) >= by_cpu_.size()) return nullptr;
    return by_cpu_[static_cast<std::size_t>(cpu)];
  }

 private:
  std::vector<EventLoop*> by_cpu_;
};

// The CPUs in this process's affinity mask, in increasing order; empty when it cannot be read.
std::vector<int> allowed_cpu_list();

// Pins the thread to one CPU. Returns 0 or the error number.
int pin_thread(unsigned long thread, int cpu) noexcept;
// Lets the thread run on any of `cpus` again.
void unpin_thread(unsigned long thread, const std::vector<int>& cpus) noexcept;

// The CPU that processed the latest packet received on the socket; -1 when unknown.
int incoming_cpu(int fd) noexcept;

}  // namespace kestrel

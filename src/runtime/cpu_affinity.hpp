// The system calls behind the placement of workers and connections: which CPUs the process may
// run on, pinning a thread to one of them, and the CPU that received a socket's packets.
#pragma once

#include <vector>

namespace kestrel {

// The CPUs in this process's affinity mask, in increasing order; empty when it cannot be read.
std::vector<int> allowed_cpu_list();

// Pins the thread to one CPU. Returns 0 or the error number.
int pin_thread(unsigned long thread, int cpu) noexcept;
// Lets the thread run on any of `cpus` again.
void unpin_thread(unsigned long thread, const std::vector<int>& cpus) noexcept;

// The CPU that processed the latest packet received on the socket; -1 when unknown.
int incoming_cpu(int fd) noexcept;

}  // namespace kestrel

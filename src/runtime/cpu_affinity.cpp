/*
 * Wraps the Linux affinity and socket calls; a failure shows as an empty list, an error number or
 * -1, and unpin_thread ignores it.
 */
#include "runtime/cpu_affinity.hpp"

#include <pthread.h>
#include <sched.h>
#include <sys/socket.h>

namespace kestrel {

std::vector<int> allowed_cpu_list() {
  std::vector<int> cpus;
  cpu_set_t set;
  CPU_ZERO(&set);
  // Pid 0 is the calling thread: once pinned, it would get only its own CPU here.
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
  // An empty list leaves an empty mask, which the kernel rejects, so the thread stays pinned.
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

// The CPUs a test may run on, and a scope that runs the calling thread on some of them.
#pragma once

#include <sched.h>

#include <vector>

namespace kestrel::testing {

// The CPUs the calling thread may run on, in order; empty if they cannot be read.
inline std::vector<int> allowed_cpus() {
  cpu_set_t set;
  CPU_ZERO(&set);
  std::vector<int> cpus;
  if (::sched_getaffinity(0, sizeof set, &set) != 0) return cpus;
  for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
    if (CPU_ISSET(cpu, &set)) cpus.push_back(cpu);
  }
  return cpus;
}

// Runs the calling thread on some CPUs until destroyed; a server started meanwhile inherits them.
class AffinityScope {
 public:
  explicit AffinityScope(const std::vector<int>& cpus) {
    CPU_ZERO(&saved_);
    ::sched_getaffinity(0, sizeof saved_, &saved_);
    cpu_set_t set;
    CPU_ZERO(&set);
    for (int cpu : cpus) CPU_SET(cpu, &set);
    applied_ = ::sched_setaffinity(0, sizeof set, &set) == 0;
  }
  ~AffinityScope() { ::sched_setaffinity(0, sizeof saved_, &saved_); }
  AffinityScope(const AffinityScope&) = delete;
  AffinityScope& operator=(const AffinityScope&) = delete;
  bool applied() const { return applied_; }

 private:
  cpu_set_t saved_;
  bool applied_ = false;
};

}  // namespace kestrel::testing
